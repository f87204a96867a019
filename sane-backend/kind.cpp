/*
 * What differs between USB and network scanners, as a table of the few
 * calls that differ: how a job starts and its abort is prepared (lock and
 * start on the device handle, or one start naming the scanner's address),
 * how the feeder is asked, and the layout of the record replies (which the
 * client library reads). The page handling is the same for both.
 */
#include <algorithm>
#include <cstring>

#include "backend.h"
#include "zarvvariant.h"

namespace zarv::sane {

namespace {

using zarv::client::describe;

constexpr uint8_t kSourceFlatbed = SCAN_SOURCES_FLATBED, kSourceFeeder = SCAN_SOURCES_FEEDER,
                  kSourceDuplex = SCAN_SOURCES_DUPLEX;
constexpr double kMmPerInch = 25.4;
// What a scanner can claim and still be believed: a bed of a metre, and
// resolutions SANE front ends keep in a word.
constexpr double kMaxBedMm = 1000.0;
constexpr unsigned kMaxSaneResolution = 100000;

// Prepares the job's abort command, so that sane_cancel only has to send it.
template <class Req> void prepareAbort(Scanner& s, uint32_t code, const Req& req)
{
    static_assert(sizeof code + sizeof req <= sizeof s.abortCmd);
    std::memcpy(s.abortCmd, &code, sizeof code);
    std::memcpy(s.abortCmd + sizeof code, &req, sizeof req);
    s.abortLen = sizeof code + sizeof req;
}

// Starts the daemon's job on a USB scanner: lock with the settings, then
// start. GOOD: base holds the job's name and the abort is prepared.
SANE_Status startUsb(Scanner& s, const SettingInfo& info, std::string& base)
{
    Client& c = *s.client;
    auto l = c.lock(s.devfd, info);
    if (!l) {
        dbg(1, "lock: %s", describe(l.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (*l != SANE_STATUS_GOOD) {
        dbg(1, "lock: %s", sane_strstatus(toSane(*l)));
        return toSane(*l);
    }
    s.job.locked = true;
    if (s.cancelPending)
        return SANE_STATUS_CANCELLED; // before the scanner starts: the lock is all there is to undo
    auto st = c.startScan(s.devfd);
    if (!st) {
        dbg(1, "scan start: %s", describe(st.error()).c_str());
        unlockIfLocked(s);
        return SANE_STATUS_IO_ERROR;
    }
    base = zarv::client::fieldText(st->fileName, sizeof st->fileName);
    dbg(2, "scan start: %s, job %s", sane_strstatus(toSane(st->result)), base.c_str());
    if (st->result != SANE_STATUS_GOOD) {
        unlockIfLocked(s);
        return toSane(st->result);
    }
    USBScanAbortReq req;
    std::memset(&req, 0, sizeof req);
    req.devfd = s.devfd;
    zarv::client::copyText(req.fileName, base);
    prepareAbort(s, USB_SCAN_ABORT, req);
    return SANE_STATUS_GOOD;
}

// Starts the daemon's job on a network scanner: one start with the
// settings, naming the data connection of the handle's previous job so the
// daemon closes it; the abort names the new job's data connection. The
// start's reply is awaited for the client library's bound of a network
// start, which covers the daemon's longest exchange with the scanner; a
// shorter one here would give up on a job the daemon then starts.
SANE_Status startNetwork(Scanner& s, const SettingInfo& info, std::string& base)
{
    auto st = s.client->startNetworkScan(zarv::client::scannerSocket(s.netAddress, s.netDataFd), info);
    if (!st) {
        dbg(1, "scan start: %s", describe(st.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    s.netDataFd = -1; // the daemon has closed it
    base = zarv::client::fieldText(st->fileName, sizeof st->fileName);
    dbg(2, "scan start: %s, job %s, data connection %d", sane_strstatus(toSane(st->result)), base.c_str(),
        st->socketDataFd);
    if (st->result != SANE_STATUS_GOOD)
        return toSane(st->result);
    s.netDataFd = st->socketDataFd;
    TCPScanAbortReq req;
    std::memset(&req, 0, sizeof req);
    req.socket = zarv::client::scannerSocket(s.netAddress, s.netDataFd);
    zarv::client::copyText(req.fileName, base);
    prepareAbort(s, TCP_SCAN_ABORT, req);
    return SANE_STATUS_GOOD;
}

template <class Reply> SANE_Status feederOf(const zarv::client::Result<Reply>& f, ADFStatus& state)
{
    if (!f) {
        dbg(1, "feeder status: %s", describe(f.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    state = f->st;
    return toSane(f->result);
}

SANE_Status usbFeeder(Scanner& s, ADFStatus& state)
{
    return feederOf(s.client->feederStatus(s.devfd), state);
}

SANE_Status networkFeeder(Scanner& s, ADFStatus& state)
{
    return feederOf(s.client->networkFeederStatus(zarv::client::scannerSocket(s.netAddress)), state);
}

} // namespace

Features networkFeatures(const ScannerCapabilities& caps)
{
    Features f;
    f.colour = caps.color;
    if (caps.minres > 0 && caps.maxres >= caps.minres && caps.maxres <= kMaxSaneResolution) {
        f.minResolution = static_cast<int>(caps.minres);
        f.maxResolution = static_cast<int>(caps.maxres);
    }
    // The bed is given in pixels at the scanner's basic resolution.
    if (caps.basicres > 0 && caps.maxWidth > 0 && caps.maxHeight > 0) {
        f.widthMm = std::min(caps.maxWidth * kMmPerInch / caps.basicres, kMaxBedMm);
        f.heightMm = std::min(caps.maxHeight * kMmPerInch / caps.basicres, kMaxBedMm);
    }
    f.duplex = caps.duplex;
    return f;
}

Features usbFeatures(const ResScanDeviceProperties& props)
{
    Features f;
    if ((props.sources & (kSourceFlatbed | kSourceFeeder)) == 0)
        return f; // it names no source: what every scanner of the kind has
    f.flatbed = props.sources & kSourceFlatbed;
    f.feeder = props.sources & kSourceFeeder;
    // The daemon asks for both sides, except on the KW variant.
    f.duplex = f.feeder && (props.sources & kSourceDuplex) && !CheckIsKW();
    return f;
}

const ScannerKind kUsbScanner = {startUsb, usbFeeder, zarv::client::JobKind::Usb};
const ScannerKind kNetworkScanner = {startNetwork, networkFeeder, zarv::client::JobKind::Network};

} // namespace zarv::sane
