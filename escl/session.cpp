#include "session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "zarvclient.h"
#include "zarvvariant.h"

namespace zarv::escl {

namespace {

using zarv::client::Client;
constexpr milliseconds kConnectWait{5000};
constexpr size_t kRecordSize = sizeof(USBScanRecordRes);
// readRecord() cuts the stream into pieces of one size for both kinds of scanner, so both record
// types must have that size.
static_assert(sizeof(TCPRecordRes) == kRecordSize, "record replies differ in size");

std::unique_ptr<Client> connectDaemon()
{
    auto c = Client::connect(kConnectWait);
    if (!c)
        return nullptr;
    return std::make_unique<Client>(std::move(c).value());
}

// Finds the USB scanner `s` on connection `c`: its handle, -1 when it is not there.
int findUsb(Client& c, const ScannerId& s)
{
    auto found = c.findDevices(s.vid, s.pid, true);
    if (!found)
        return -1;
    // The caller owns the one handle returned and must close it. All others are closed here, also
    // a second device with the same serial.
    int fd = -1;
    for (const auto& d : found->devices) {
        if (fd < 0 && d.serial == s.serial)
            fd = d.fd;
        else
            (void)c.closeDevice(d.fd);
    }
    return fd;
}

// Whether the feeder of the USB scanner at `fd` scans both sides: what its
// properties say, when the daemon asks for both sides (it never does on the
// KW variant). Nothing when the scanner did not answer (another client holds it).
std::optional<bool> usbDuplex(Client& c, int fd)
{
    auto p = c.deviceProperties(fd);
    if (!p || p->result != kGood)
        return std::nullopt;
    unsigned char sources = p->st.sources;
    return (sources & SCAN_SOURCES_FEEDER) && (sources & SCAN_SOURCES_DUPLEX) && !CheckIsKW();
}

// Whether the network scanner at `address` scans both sides (it always does
// when it can); nothing when it did not answer.
std::optional<bool> netDuplex(Client& c, const std::string& address)
{
    auto caps = c.networkCapabilities(zarv::client::scannerSocket(address));
    if (!caps || caps->result != kGood)
        return std::nullopt;
    return caps->devPro.duplex;
}

void noteDuplex(ScannerId& s, std::optional<bool> duplex)
{
    s.duplexKnown = duplex.has_value();
    s.duplex = duplex.value_or(s.duplex);
}

// Opens the USB scanner `s` on `c`: its handle, or -1.
int openUsb(Client& c, const ScannerId& s, int& status)
{
    // Set first, so that a scanner that is not found also leaves a failure status behind.
    status = kIoError;
    int fd = findUsb(c, s);
    if (fd < 0)
        return -1;
    auto o = c.openDevice(fd);
    if (!o || *o != kGood) {
        // A refusal keeps the daemon's own status, which startJob() turns into its answer (kBusy
        // becomes a 503); no reply at all counts as kIoError.
        status = o ? *o : kIoError;
        (void)c.closeDevice(fd);
        return -1;
    }
    status = kGood;
    return fd;
}

} // namespace

// The registry uses this as map key, root path and source of the uuid, so it must stay the same
// for the same scanner. Vendor 0x1234, product 0xab and serial "A/1" give "usb-1234-00ab-A_1".
std::string ScannerId::key() const
{
    if (!usb)
        return "net-" + address;
    char b[32];
    std::snprintf(b, sizeof b, "usb-%04x-%04x-", vid & 0xffff, pid & 0xffff);
    std::string k = b;
    // Only characters that are safe in a URL path and a service name.
    for (char ch : serial)
        k += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' ? ch : '_';
    return k;
}

std::vector<ScannerId> findScanners(const zarv::sane::Config& config, bool& reachable,
                                    const std::set<std::string>& known)
{
    std::vector<ScannerId> out;
    reachable = false;
    auto c = connectDaemon();
    if (!c)
        return out;
    reachable = true;
    for (const auto& e : config.usb) {
        auto found = c->findDevices(e.vid, e.pid, e.matchPid);
        if (!found) {
            reachable = false;
            continue;
        }
        for (const auto& d : found->devices) {
            ScannerId s;
            s.vid = d.vid;
            s.pid = d.pid;
            s.serial = d.serial;
            s.make = d.manufacturer.empty() ? "Kelmot" : d.manufacturer;
            s.model = d.product.empty() ? "USB scanner" : d.product;
            bool seen =
                std::any_of(out.begin(), out.end(), [&](const ScannerId& x) { return x.key() == s.key(); });
            if (!seen) {
                if (!known.count(s.key()))
                    noteDuplex(s, usbDuplex(*c, d.fd));
                out.push_back(s);
            }
            (void)c->closeDevice(d.fd);
        }
    }
    for (const auto& ip : config.net) {
        auto duplex = netDuplex(*c, ip);
        if (!duplex)
            continue;
        ScannerId s;
        s.usb = false;
        s.address = ip;
        s.make = "Kelmot";
        s.model = "network scanner";
        noteDuplex(s, duplex);
        out.push_back(s);
    }
    return out;
}

ScannerId withDuplexAsked(ScannerId s)
{
    s.duplexKnown = false;
    auto c = connectDaemon();
    if (!c)
        return s;
    if (!s.usb) {
        noteDuplex(s, netDuplex(*c, s.address));
        return s;
    }
    int fd = findUsb(*c, s);
    if (fd >= 0) {
        noteDuplex(s, usbDuplex(*c, fd));
        (void)c->closeDevice(fd);
    }
    return s;
}

// Any failure on the way gives Unknown. claim() refuses a start only for Empty and Jammed, so an
// unknown feeder does not stop a scan.
Feeder feederState(const ScannerId& s)
{
    auto c = connectDaemon();
    if (!c)
        return Feeder::Unknown;
    int result = kIoError;
    int st = 0;
    if (s.usb) {
        int fd = findUsb(*c, s);
        if (fd < 0)
            return Feeder::Unknown;
        auto f = c->feederStatus(fd);
        if (f) {
            result = f->result;
            st = f->st;
        }
        (void)c->closeDevice(fd);
    } else {
        auto f = c->networkFeederStatus(zarv::client::scannerSocket(s.address));
        if (f) {
            result = f->result;
            st = f->st;
        }
    }
    if (result != kGood)
        return Feeder::Unknown;
    switch (st) {
    case ADF_STATUS_EMPTY:
        return Feeder::Empty;
    case ADF_STATUS_LOADED:
        return Feeder::Loaded;
    case ADF_STATUS_PAPER_JAM:
        return Feeder::Jammed;
    default:
        return Feeder::Unknown;
    }
}

struct DaemonJob::Impl {
    ScannerId scanner;
    std::unique_ptr<Client> client;
    int devfd = -1;
    bool locked = false;
    int netData = -1;
    std::string base;
    bool twoSided = false;
    std::mutex sendMu; // deletes from other threads against the abort
    uint8_t rec[kRecordSize]{};
    // Bytes of the current record received so far; kept between calls, so a time-out in mid-record
    // loses nothing.
    size_t have = 0;
    // Set by an End, a failed read or an abort. From then on next() gives Failed without reading
    // and abort() sends nothing.
    bool ended = false;
};

DaemonJob::DaemonJob(std::unique_ptr<Impl> d) : d_(std::move(d)) {}

std::variant<std::unique_ptr<DaemonJob>, int> DaemonJob::start(const ScannerId& s, const JobSettings& js)
{
    auto d = std::make_unique<Impl>();
    d->scanner = s;
    d->client = connectDaemon();
    if (!d->client)
        return kIoError;
    zarv::client::ScanSettings st;
    st.bitDepth = static_cast<unsigned char>(js.bitDepth);
    st.compression = js.jpeg && js.bitDepth != 1 ? COMPRESSION_JPEG : COMPRESSION_NONE;
    st.width = js.width;
    st.height = js.height;
    st.xStart = js.x;
    st.yStart = js.y;
    st.xResolution = st.yResolution = static_cast<unsigned short>(js.resolution);
    st.feeder = js.feeder;
    st.multiPage = true; // the whole stack in one job
    SettingInfo info = zarv::client::toSettingInfo(st);
    Client& c = *d->client;
    if (s.usb) {
        int status = kIoError;
        d->devfd = openUsb(c, s, status);
        if (d->devfd < 0)
            return status;
        d->twoSided = js.feeder && usbDuplex(c, d->devfd).value_or(s.duplex);
        auto l = c.lock(d->devfd, info);
        if (!l || *l != kGood) {
            (void)c.closeDevice(d->devfd);
            return l ? *l : kIoError;
        }
        d->locked = true;
        auto r = c.startScan(d->devfd);
        if (!r || r->result != kGood) {
            (void)c.unlock(d->devfd);
            (void)c.closeDevice(d->devfd);
            return r ? r->result : kIoError;
        }
        d->base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
    } else {
        d->twoSided = js.feeder && netDuplex(c, s.address).value_or(s.duplex);
        auto r = c.startNetworkScan(zarv::client::scannerSocket(s.address), info);
        if (!r || r->result != kGood)
            return r ? r->result : kIoError;
        d->netData = r->socketDataFd;
        d->base = zarv::client::fieldText(r->fileName, sizeof r->fileName);
    }
    return std::unique_ptr<DaemonJob>(new DaemonJob(std::move(d)));
}

DaemonJob::~DaemonJob()
{
    release();
}

void DaemonJob::release()
{
    // Unlocks before closing, as the unlock needs the open handle. The fields are reset so that a
    // second call, such as the destructor's, sends nothing.
    std::lock_guard<std::mutex> lock(d_->sendMu);
    Client& c = *d_->client;
    if (d_->locked)
        (void)c.unlock(d_->devfd);
    if (d_->devfd >= 0)
        (void)c.closeDevice(d_->devfd);
    d_->locked = false;
    d_->devfd = -1;
}

bool DaemonJob::twoSided() const
{
    return d_->twoSided;
}

std::string DaemonJob::spoolPath(int page) const
{
    return d_->base + "_" + std::to_string(page) + ".tmp";
}

namespace {

// The meaning of one record reply of a running job.
JobEvent eventOf(const USBScanRecordRes& r)
{
    JobEvent ev;
    bool fellShort = zarv::client::recordFellShort(r);
    // Tested first, because a record that ends the job carries a result and belongs to no page.
    if (zarv::client::recordEndsJob(r)) {
        ev.kind = JobEvent::End;
        ev.result = r.result;
        return ev;
    }
    if (r.st == SCAN_STATUS_BEGIN_OF_PAGE) {
        // A network job's page begin may carry the page's first data.
        ev.kind = fellShort ? JobEvent::Shortfall : JobEvent::PageBegin;
        ev.page = r.fileIndex;
        ev.bytes = fellShort ? 0 : std::max(r.dataSize, 0);
        return ev;
    }
    // A page that begins with fileIndex 0 has data records with fileIndex 1, and 1 - 1 leads back
    // to page 0.
    ev.page = r.fileIndex - 1; // data records count the page they belong to as opened
    if (fellShort) {
        ev.kind = JobEvent::Shortfall;
    } else {
        ev.kind = r.st == SCAN_STATUS_END_OF_PAGE ? JobEvent::PageEnd : JobEvent::Data;
        ev.bytes = std::max(r.dataSize, 0);
    }
    return ev;
}

} // namespace

// Reads until a whole record is in: 1, 0 on a time-out, -1 when the
// connection failed. A record may come in pieces; what has come stays in
// the job between calls.
int DaemonJob::readRecord(milliseconds wait)
{
    int fd = d_->client->socket();
    while (d_->have < kRecordSize) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh for every piece and after a signal, so a record that trickles in
        // can take longer than `wait` in total.
        int w = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            return 0;
        // Asks only for the bytes still lacking, so the start of the next record stays in the
        // socket. MSG_DONTWAIT keeps a false wake-up from blocking; EAGAIN goes back to poll.
        ssize_t n = w < 0 ? -1 : ::recv(fd, d_->rec + d_->have, kRecordSize - d_->have, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return -1;
        d_->have += static_cast<size_t>(n);
    }
    // Only the count is reset; next() decodes `rec` before another read overwrites it.
    d_->have = 0;
    return 1;
}

JobEvent DaemonJob::next(milliseconds wait)
{
    JobEvent ev; // a time-out
    int got = d_->ended ? -1 : readRecord(wait);
    if (got < 0) {
        d_->ended = true;
        ev.kind = JobEvent::Failed;
    }
    if (got <= 0)
        return ev;
    USBScanRecordRes r{};
    if (d_->scanner.usb) {
        std::memcpy(&r, d_->rec, sizeof r);
    } else {
        TCPRecordRes t;
        std::memcpy(&t, d_->rec, sizeof t);
        // A network record is put into the USB form, with bufferLen as the data size, so that
        // eventOf() serves both.
        r.st = t.st;
        r.fileIndex = t.fileIndex;
        r.dataSize = t.bufferLen;
        r.result = t.result;
    }
    ev = eventOf(r);
    if (ev.kind == JobEvent::End)
        d_->ended = true;
    return ev;
}

void DaemonJob::abort()
{
    // Sends at most one abort, and none once the job has ended. The USB handle stays open and
    // locked until release().
    std::lock_guard<std::mutex> lock(d_->sendMu);
    if (d_->ended)
        return;
    Client& c = *d_->client;
    if (d_->scanner.usb)
        (void)c.abortScan(d_->devfd, d_->base);
    else
        (void)c.abortNetworkScan(zarv::client::scannerSocket(d_->scanner.address, d_->netData), d_->base);
    d_->ended = true;
}

void DaemonJob::deleteFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(d_->sendMu);
    (void)d_->client->deleteFile(path);
}

} // namespace zarv::escl
