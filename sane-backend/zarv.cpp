/*
 * zarv: a SANE backend for the scanners of the Zarv scan daemon.
 *
 * The backend is a client of the daemon on 127.0.0.1:55200. Every open
 * handle has a connection of its own. A scan is a daemon job: lock the
 * scanner with the settings, start, and follow the record replies. The
 * daemon spools each page into a file of its own and says with every record
 * reply how many bytes went to which page; the backend reads those bytes from
 * the spool file as they are announced, turns them into raw lines (decoding
 * JPEG pages on the way) and hands them to the front end. From the feeder
 * each sane_start asks for a single page, after a look at the feeder (NO_DOCS
 * when it is empty); a job that brings more pages than that keeps them for
 * the following starts, so no sheet the scanner fed is lost.
 *
 * USB and network scanners differ only in how a job starts and is aborted
 * (lock and start on the device handle, or one start naming the scanner's
 * address) and in the field order of the record replies, which are read
 * into one form; the page handling is the same. A network job's page begin
 * may carry the page's first data.
 *
 * sane_cancel may run in a signal handler (scanimage calls it on SIGINT), so
 * all it does is send a prepared abort command and set flags; the rest
 * (reading the abort's reply, unlocking) happens in the next backend call:
 * the read that is blocked (it looks at the flag between short waits), the
 * next read, start or close.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sane/sane.h>
#include <sane/saneopts.h>

#include "jpegstream.h"
#include "zarvclient.h"
#include "zarvconf.h"

#define ZARV_EXPORT extern "C" __attribute__((visibility("default")))

using zarv::client::Client;
using zarv::client::describe;
using zarv::sane::Config;
using zarv::sane::JpegStream;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The package version, as the build number of the SANE version code (MMmmpp).
constexpr int kBuild = ZARV_SANE_BUILD;
constexpr const char* kConfigFile = "zarv.conf";
// The dll backend puts "zarv:" in front of the names the backend gives, so
// front ends see zarv:usb:VVVV:PPPP:SERIAL; loaded on its own the backend
// also takes its names with that prefix.
constexpr const char* kBackendPrefix = "zarv:";
constexpr const char* kNetPrefix = "net:";
constexpr milliseconds kConnectWait{5000};
constexpr milliseconds kPollSlice{100};   // a blocked read looks at the cancel flag this often
constexpr milliseconds kAbortQuiet{300};  // quiet that ends the abort's reply stream
constexpr milliseconds kAbortWait{40000}; // the scanner's own abort exchange is part of it

// Scan area of the scanner, in mm (A4 width of a letter-wide bed).
constexpr double kMaxWidthMm = 215.9;
constexpr double kMaxHeightMm = 297.0;
constexpr double kMmPerInch = 25.4;

// A record reply of a USB job and of a network job: the same size, the
// fields in another order.
constexpr size_t kRecordSize = sizeof(USBScanRecordRes);
static_assert(sizeof(TCPRecordRes) == kRecordSize, "record replies differ in size");

// ---- debug output: SANE_DEBUG_ZARV=N ----

int g_debug = 0;

__attribute__((format(printf, 2, 3))) void dbg(int level, const char* fmt, ...)
{
    if (level > g_debug)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[zarv] %s\n", line);
}

// ---- status mapping ----

// A daemon result is a SANE_Status already; anything outside the set is a
// fault of the exchange.
SANE_Status toSane(int daemonStatus)
{
    if (daemonStatus >= SANE_STATUS_GOOD && daemonStatus <= SANE_STATUS_ACCESS_DENIED)
        return static_cast<SANE_Status>(daemonStatus);
    return SANE_STATUS_IO_ERROR;
}

// ---- options ----

enum Option {
    OPT_NUM_OPTS = 0,
    OPT_MODE_GROUP,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_SOURCE,
    OPT_GEOMETRY_GROUP,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_ENHANCEMENT_GROUP,
    OPT_BRIGHTNESS,
    OPT_CONTRAST,
    NUM_OPTIONS
};

enum Mode { MODE_LINEART = 0, MODE_GRAY, MODE_COLOR };
enum Source { SOURCE_FLATBED = 0, SOURCE_ADF };

SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_LINEART, SANE_VALUE_SCAN_MODE_GRAY,
                              SANE_VALUE_SCAN_MODE_COLOR, nullptr};
SANE_String_Const kSources[] = {"Flatbed", "ADF", nullptr};
// Word lists start with their length. The feeder scans at most 600 dpi.
SANE_Word kResolutionsFlatbed[] = {7, 75, 100, 150, 200, 300, 600, 1200};
SANE_Word kResolutionsFeeder[] = {6, 75, 100, 150, 200, 300, 600};
const SANE_Range kRangeX = {0, SANE_FIX(kMaxWidthMm), 0};
const SANE_Range kRangeY = {0, SANE_FIX(kMaxHeightMm), 0};
const SANE_Range kRangeLevel = {0, 100, 1};

constexpr int kDefaultResolution = 300;
constexpr int kDefaultLevel = 50;

struct Values {
    int mode = MODE_COLOR;
    int resolution = kDefaultResolution;
    int source = SOURCE_FLATBED;
    SANE_Fixed tlx = 0, tly = 0, brx = SANE_FIX(kMaxWidthMm), bry = SANE_FIX(kMaxHeightMm);
    int brightness = kDefaultLevel, contrast = kDefaultLevel;
};

// What a scan with given values is: the daemon's settings and the front end's parameters.
struct ScanShape {
    SettingInfo info{};
    SANE_Parameters params{};
};

int toPixels(SANE_Fixed mm, int dpi)
{
    return static_cast<int>(std::lround(SANE_UNFIX(mm) * dpi / kMmPerInch));
}

ScanShape shapeOf(const Values& v)
{
    ScanShape s;
    int x0 = toPixels(std::min(v.tlx, v.brx), v.resolution);
    int x1 = toPixels(std::max(v.tlx, v.brx), v.resolution);
    int y0 = toPixels(std::min(v.tly, v.bry), v.resolution);
    int y1 = toPixels(std::max(v.tly, v.bry), v.resolution);
    int width = std::max(x1 - x0, 1), height = std::max(y1 - y0, 1);

    zarv::client::ScanSettings st;
    st.bitDepth = v.mode == MODE_LINEART ? 1 : v.mode == MODE_GRAY ? 8 : 24;
    // Black and white goes uncompressed; grey and colour as JPEG, which the
    // backend decodes. Whatever the scanner sends is taken by its content.
    st.compression = v.mode == MODE_LINEART ? COMPRESSION_NONE : COMPRESSION_JPEG;
    st.width = static_cast<unsigned>(width);
    st.height = static_cast<unsigned>(height);
    st.xStart = static_cast<unsigned>(x0);
    st.yStart = static_cast<unsigned>(y0);
    st.xResolution = st.yResolution = static_cast<unsigned short>(v.resolution);
    st.feeder = v.source == SOURCE_ADF;
    st.multiPage = false; // one sheet per start: a front end asks page by page
    st.brightness = static_cast<unsigned char>(v.brightness);
    st.contrast = static_cast<unsigned char>(v.mode == MODE_LINEART ? kDefaultLevel : v.contrast);
    s.info = zarv::client::toSettingInfo(st);

    SANE_Parameters& p = s.params;
    p.format = v.mode == MODE_COLOR ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = v.mode == MODE_LINEART ? 1 : 8;
    p.pixels_per_line = width;
    p.lines = height;
    p.bytes_per_line = v.mode == MODE_LINEART ? (width + 7) / 8 : v.mode == MODE_GRAY ? width : width * 3;
    return s;
}

bool sameSettings(const SettingInfo& a, const SettingInfo& b)
{
    return a.bitDepth == b.bitDepth && a.compType == b.compType && a.width == b.width &&
           a.height == b.height && a.xStart == b.xStart && a.yStart == b.yStart &&
           a.xResolution == b.xResolution && a.yResolution == b.yResolution &&
           a.feederEnabled == b.feederEnabled && a.BrightnessParam == b.BrightnessParam &&
           a.ContrastParam == b.ContrastParam && a.isClient == b.isClient;
}

// ---- devices ----

struct UsbName {
    int vid = 0, pid = 0;
    std::string serial;
};

std::string hex4(int v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xffff);
    return b;
}

std::string usbName(int vid, int pid, const std::string& serial)
{
    return "usb:" + hex4(vid) + ":" + hex4(pid) + ":" + serial;
}

std::string withoutBackendPrefix(std::string name)
{
    if (name.compare(0, std::strlen(kBackendPrefix), kBackendPrefix) == 0)
        name.erase(0, std::strlen(kBackendPrefix));
    return name;
}

bool parseUsbName(std::string name, UsbName& out)
{
    name = withoutBackendPrefix(name);
    const std::string prefix = "usb:";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = name.substr(prefix.size());
    if (rest.size() < 10 || rest[4] != ':' || rest[9] != ':')
        return false;
    char* end = nullptr;
    std::string v = rest.substr(0, 4), p = rest.substr(5, 4);
    out.vid = static_cast<int>(std::strtol(v.c_str(), &end, 16));
    if (*end)
        return false;
    out.pid = static_cast<int>(std::strtol(p.c_str(), &end, 16));
    if (*end)
        return false;
    out.serial = rest.substr(10);
    return true;
}

struct DeviceEntry {
    std::string name, vendor, model, type;
};

Config g_config;
std::vector<DeviceEntry> g_entries;
std::vector<SANE_Device> g_devices;
std::vector<const SANE_Device*> g_deviceList;

void loadConfig()
{
    g_config = Config{};
    for (const auto& dir : zarv::sane::configDirs(std::getenv("SANE_CONFIG_DIR"))) {
        std::string path = dir + "/" + kConfigFile;
        std::ifstream in(path);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        g_config = zarv::sane::parseConfig(text.str());
        dbg(2, "config %s: %zu USB entries, %zu network scanners", path.c_str(), g_config.usb.size(),
            g_config.net.size());
        for (const auto& p : g_config.problems)
            dbg(1, "config %s: %s: skipped", path.c_str(), p.c_str());
        return;
    }
    dbg(1, "no %s found; no scanners are configured", kConfigFile);
}

Client* connectDaemon(std::unique_ptr<Client>& holder)
{
    auto c = Client::connect(kConnectWait);
    if (!c) {
        dbg(1, "cannot reach the scan daemon on 127.0.0.1:55200: %s", describe(c.error()).c_str());
        return nullptr;
    }
    holder = std::make_unique<Client>(std::move(c).value());
    return holder.get();
}

// ---- the scanner handle ----

struct Page {
    int index = -1;             // spool file number within the job
    std::string path;           // its spool file
    int fd = -1;                // open for reading, -1 before the first data
    long long announced = 0;    // bytes the record replies said reached the file
    long long taken = 0;        // bytes read from it
    bool ended = false;         // no more data records for this page
    enum Kind { Unknown, Raw, Jpeg } kind = Unknown;
    std::vector<uint8_t> head;  // first bytes, until the kind is known
    std::unique_ptr<JpegStream> jpeg;
    long long rawDelivered = 0; // raw bytes passed on (at most the page's size)
    int linesOut = 0;           // decoded lines passed on
};

struct Job {
    bool active = false;  // started in the daemon and not cleaned up
    bool running = false; // record replies still to come
    bool locked = false;
    bool feeder = false;
    std::string base;     // job base name
    SettingInfo info{};
    SANE_Parameters params{};
    int pendingBegin = -1; // a page-begin record read ahead: its fileIndex
    int pendingBytes = 0;  // data the page begin carried (network jobs)
    bool pendingShort = false; // and that data fell short
    int endResult = SANE_STATUS_EOF; // result of the record that ended the job
    int pagesGiven = 0;              // pages handed to the front end
    std::vector<std::string> spools; // spool files begun and not deleted
};

struct Scanner {
    std::string name;
    std::string netAddress; // a network scanner: its address; empty for USB
    int netDataFd = -1;     // data connection of this handle's last network job, -1: none
    std::unique_ptr<Client> client;
    int devfd = -1;
    Values values;
    SANE_Option_Descriptor desc[NUM_OPTIONS]{};

    Job job;
    Page page;
    bool inPage = false;     // sane_start gave a page that is being read
    bool cancelled = false;  // sane_read answers CANCELLED until the next start
    SANE_Status pageStatus = SANE_STATUS_GOOD;

    // Filled at each job start so that sane_cancel can send it from a signal handler.
    uint8_t abortCmd[sizeof(uint32_t) + std::max(sizeof(USBScanAbortReq), sizeof(TCPScanAbortReq))]{};
    size_t abortLen = 0;
    volatile sig_atomic_t abortSent = 0;
    volatile sig_atomic_t cancelPending = 0; // sane_cancel ran; the rest of it is still to do

    // Bytes of the record reply being read.
    uint8_t rec[kRecordSize]{};
    size_t recHave = 0;

    std::vector<uint8_t> out; // lines ready for the front end
    size_t outPos = 0;
};

void initOptions(Scanner& s)
{
    for (auto& d : s.desc) {
        d.size = sizeof(SANE_Word);
        d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    }
    auto group = [&](int i, const char* title) {
        auto& d = s.desc[i];
        d.name = "";
        d.title = title;
        d.desc = "";
        d.type = SANE_TYPE_GROUP;
        d.size = 0;
        d.cap = 0;
        d.constraint_type = SANE_CONSTRAINT_NONE;
    };
    auto& n = s.desc[OPT_NUM_OPTS];
    n.name = SANE_NAME_NUM_OPTIONS;
    n.title = SANE_TITLE_NUM_OPTIONS;
    n.desc = SANE_DESC_NUM_OPTIONS;
    n.type = SANE_TYPE_INT;
    n.cap = SANE_CAP_SOFT_DETECT;
    n.constraint_type = SANE_CONSTRAINT_NONE;

    group(OPT_MODE_GROUP, SANE_I18N("Scan mode"));
    auto& m = s.desc[OPT_MODE];
    m.name = SANE_NAME_SCAN_MODE;
    m.title = SANE_TITLE_SCAN_MODE;
    m.desc = SANE_DESC_SCAN_MODE;
    m.type = SANE_TYPE_STRING;
    m.size = 0;
    for (const char* const* p = kModes; *p; ++p)
        m.size = std::max<SANE_Int>(m.size, static_cast<SANE_Int>(std::strlen(*p) + 1));
    m.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    m.constraint.string_list = kModes;

    auto& r = s.desc[OPT_RESOLUTION];
    r.name = SANE_NAME_SCAN_RESOLUTION;
    r.title = SANE_TITLE_SCAN_RESOLUTION;
    r.desc = SANE_DESC_SCAN_RESOLUTION;
    r.type = SANE_TYPE_INT;
    r.unit = SANE_UNIT_DPI;
    r.constraint_type = SANE_CONSTRAINT_WORD_LIST;
    r.constraint.word_list = kResolutionsFlatbed;

    auto& src = s.desc[OPT_SOURCE];
    src.name = SANE_NAME_SCAN_SOURCE;
    src.title = SANE_TITLE_SCAN_SOURCE;
    src.desc = SANE_DESC_SCAN_SOURCE;
    src.type = SANE_TYPE_STRING;
    src.size = 0;
    for (const char* const* p = kSources; *p; ++p)
        src.size = std::max<SANE_Int>(src.size, static_cast<SANE_Int>(std::strlen(*p) + 1));
    src.constraint_type = SANE_CONSTRAINT_STRING_LIST;
    src.constraint.string_list = kSources;

    group(OPT_GEOMETRY_GROUP, SANE_I18N("Geometry"));
    struct Geo {
        int opt;
        const char *name, *title, *desc;
        const SANE_Range* range;
    } geo[] = {
        {OPT_TL_X, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, &kRangeX},
        {OPT_TL_Y, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, &kRangeY},
        {OPT_BR_X, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, &kRangeX},
        {OPT_BR_Y, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, &kRangeY},
    };
    for (const auto& g : geo) {
        auto& d = s.desc[g.opt];
        d.name = g.name;
        d.title = g.title;
        d.desc = g.desc;
        d.type = SANE_TYPE_FIXED;
        d.unit = SANE_UNIT_MM;
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = g.range;
    }

    group(OPT_ENHANCEMENT_GROUP, SANE_I18N("Enhancement"));
    auto& b = s.desc[OPT_BRIGHTNESS];
    b.name = SANE_NAME_BRIGHTNESS;
    b.title = SANE_TITLE_BRIGHTNESS;
    b.desc = SANE_DESC_BRIGHTNESS;
    b.type = SANE_TYPE_INT;
    b.constraint_type = SANE_CONSTRAINT_RANGE;
    b.constraint.range = &kRangeLevel;
    auto& c = s.desc[OPT_CONTRAST];
    c.name = SANE_NAME_CONTRAST;
    c.title = SANE_TITLE_CONTRAST;
    c.desc = SANE_DESC_CONTRAST;
    c.type = SANE_TYPE_INT;
    c.constraint_type = SANE_CONSTRAINT_RANGE;
    c.constraint.range = &kRangeLevel;
}

// Option states that follow from the values: contrast means nothing for
// black and white, and the feeder's resolutions stop at 600 dpi.
void refreshOptions(Scanner& s)
{
    if (s.values.mode == MODE_LINEART)
        s.desc[OPT_CONTRAST].cap |= SANE_CAP_INACTIVE;
    else
        s.desc[OPT_CONTRAST].cap &= ~SANE_CAP_INACTIVE;
    s.desc[OPT_RESOLUTION].constraint.word_list =
        s.values.source == SOURCE_ADF ? kResolutionsFeeder : kResolutionsFlatbed;
}

// ---- record replies ----

enum class Read { Record, Cancelled, Failed };

// Reads the next record reply of the running job, looking at the cancel
// flag between short waits, for at most the client's record wait.
Read readRecord(Scanner& s, USBScanRecordRes& out)
{
    int fd = s.client->socket();
    auto deadline = Clock::now() + s.client->timeouts().record;
    while (s.recHave < sizeof s.rec) {
        if (s.abortSent)
            return Read::Cancelled;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            dbg(1, "no record reply within %lld ms", static_cast<long long>(s.client->timeouts().record.count()));
            return Read::Failed;
        }
        pollfd p{fd, POLLIN, 0};
        int w = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        if (w < 0 && errno != EINTR)
            return Read::Failed;
        if (w <= 0)
            continue;
        ssize_t n = ::recv(fd, s.rec + s.recHave, sizeof s.rec - s.recHave, MSG_DONTWAIT);
        if (n == 0) {
            dbg(1, "the daemon closed the connection during the job");
            return Read::Failed;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return Read::Failed;
        }
        s.recHave += static_cast<size_t>(n);
    }
    if (s.netAddress.empty()) {
        std::memcpy(&out, s.rec, sizeof out);
    } else {
        // A network job's record in the layout the rest of the backend reads.
        TCPRecordRes t;
        std::memcpy(&t, s.rec, sizeof t);
        out.st = t.st;
        out.fileIndex = t.fileIndex;
        out.dataSize = t.bufferLen;
        out.result = t.result;
    }
    s.recHave = 0;
    dbg(4, "record st %d fileIndex %d dataSize %d result %d", out.st, out.fileIndex, out.dataSize, out.result);
    return Read::Record;
}

// ---- job clean-up ----

void deleteSpools(Scanner& s)
{
    for (const auto& path : s.job.spools) {
        dbg(3, "delete %s", path.c_str());
        (void)s.client->deleteFile(path);
    }
    s.job.spools.clear();
}

void forgetSpool(Scanner& s, const std::string& path)
{
    auto& v = s.job.spools;
    v.erase(std::remove(v.begin(), v.end(), path), v.end());
}

void closePage(Scanner& s)
{
    if (s.page.fd >= 0)
        ::close(s.page.fd);
    s.page = Page{};
    s.inPage = false;
    s.out.clear();
    s.outPos = 0;
}

void unlockIfLocked(Scanner& s)
{
    if (!s.job.locked)
        return;
    auto r = s.client->unlock(s.devfd);
    if (!r)
        dbg(1, "unlock: %s", describe(r.error()).c_str());
    else if (*r != SANE_STATUS_GOOD)
        dbg(1, "unlock: %s", sane_strstatus(toSane(*r)));
    s.job.locked = false;
}

// The job's record stream has ended: delete what is left of it, unlock.
void endJob(Scanner& s)
{
    if (s.page.fd >= 0) {
        ::close(s.page.fd);
        s.page.fd = -1;
    }
    deleteSpools(s);
    unlockIfLocked(s);
    s.job = Job{};
}

// Reads the abort's reply: the record replies still in flight, then the
// 4-byte result, told apart by the byte count and a quiet window.
void drainAbort(Scanner& s)
{
    int fd = s.client->socket();
    size_t have = s.recHave; // a record reply begun before the abort
    int result = -1;
    uint8_t tail[sizeof(int)]{};
    auto deadline = Clock::now() + kAbortWait;
    for (;;) {
        bool complete = have >= sizeof(int) && (have - sizeof(int)) % kRecordSize == 0;
        auto now = Clock::now();
        if (now >= deadline)
            break;
        auto until = complete ? std::min(now + kAbortQuiet, deadline) : deadline;
        pollfd p{fd, POLLIN, 0};
        int w = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(until - now).count()));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (complete || w < 0)
                break;
            continue;
        }
        uint8_t chunk[512];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            break;
        }
        // Keep the last four bytes: once the count fits, they are the result.
        for (ssize_t i = 0; i < n; ++i) {
            std::memmove(tail, tail + 1, sizeof tail - 1);
            tail[sizeof tail - 1] = chunk[i];
        }
        have += static_cast<size_t>(n);
        if (have >= sizeof(int) && (have - sizeof(int)) % kRecordSize == 0)
            std::memcpy(&result, tail, sizeof result);
    }
    s.recHave = 0;
    dbg(2, "abort: %s", result >= 0 ? sane_strstatus(toSane(result)) : "no complete reply");
}

// Completes a cancel: the abort has been sent (the daemon kills the job's
// data process and deletes its spool files); read its reply, unlock.
void finishCancel(Scanner& s)
{
    s.cancelPending = 0;
    if (s.abortSent) {
        drainAbort(s);
        s.abortSent = 0;
    }
    closePage(s);
    s.job.running = false;
    endJob(s);
}

bool sendAbort(Scanner& s)
{
    // One send of a prepared buffer: safe in a signal handler.
    ssize_t n = ::send(s.client->socket(), s.abortCmd, s.abortLen, MSG_NOSIGNAL | MSG_DONTWAIT);
    return s.abortLen > 0 && n == static_cast<ssize_t>(s.abortLen);
}

// Aborts a job whose records may still be coming, synchronously.
void abortJob(Scanner& s)
{
    if (!s.job.active)
        return;
    if (!s.abortSent && !sendAbort(s))
        dbg(1, "abort could not be sent");
    else
        s.abortSent = 1;
    finishCancel(s);
}

// ---- pages ----

// Handles one record reply of the running job that is not a page begin for
// the page being read. Returns false when it ended the job.
bool takeRecord(Scanner& s, const USBScanRecordRes& r)
{
    bool fellShort = zarv::client::recordFellShort(r);
    if (zarv::client::recordEndsJob(r) && !fellShort) {
        s.job.running = false;
        s.job.endResult = r.result;
        s.page.ended = true;
        dbg(2, "job ends: %s", sane_strstatus(toSane(r.result)));
        return false;
    }
    if (r.st == SCAN_STATUS_BEGIN_OF_PAGE) {
        // A network job's page begin may carry the page's first data.
        s.job.pendingBegin = r.fileIndex;
        s.job.pendingBytes = fellShort ? 0 : std::max(r.dataSize, 0);
        s.job.pendingShort = fellShort;
        s.job.spools.push_back(s.job.base + "_" + std::to_string(r.fileIndex) + ".tmp");
        s.page.ended = true;
        if (fellShort)
            dbg(1, "page %d lost data: the daemon could not write its spool file", r.fileIndex);
        return true;
    }
    if (fellShort) {
        // Part of this record's data did not reach the spool file: the page
        // cannot be put together.
        dbg(1, "page %d lost data: the daemon could not write its spool file", r.fileIndex - 1);
        s.pageStatus = SANE_STATUS_IO_ERROR;
        return true;
    }
    if (r.st == SCAN_STATUS_END_OF_PAGE) {
        s.page.ended = true;
        return true;
    }
    if (r.dataSize > 0 && s.inPage && r.fileIndex == s.page.index + 1)
        s.page.announced += r.dataSize;
    return true;
}

// Makes page `index` of the job the one being read.
void beginPage(Scanner& s, int index)
{
    closePage(s);
    s.page.index = index;
    s.page.path = s.job.base + "_" + std::to_string(index) + ".tmp";
    s.page.announced = s.job.pendingBytes;
    s.inPage = true;
    s.pageStatus = s.job.pendingShort ? SANE_STATUS_IO_ERROR : SANE_STATUS_GOOD;
    s.job.pendingBytes = 0;
    s.job.pendingShort = false;
    dbg(2, "page %d: %s", index, s.page.path.c_str());
}

// Reads record replies up to the next page begin. GOOD: a page is there;
// otherwise why there is none.
SANE_Status nextPage(Scanner& s)
{
    for (;;) {
        if (s.job.pendingBegin >= 0) {
            int index = s.job.pendingBegin;
            s.job.pendingBegin = -1;
            beginPage(s, index);
            ++s.job.pagesGiven;
            return SANE_STATUS_GOOD;
        }
        if (!s.job.running) {
            // A job that ends before a page has none to give: the feeder
            // had no sheet after all.
            SANE_Status st = s.job.endResult == SANE_STATUS_EOF
                                 ? (s.job.feeder ? SANE_STATUS_NO_DOCS : SANE_STATUS_IO_ERROR)
                                 : toSane(s.job.endResult);
            endJob(s);
            return st;
        }
        USBScanRecordRes r;
        Read got = readRecord(s, r);
        if (got == Read::Cancelled) {
            finishCancel(s);
            return SANE_STATUS_CANCELLED;
        }
        if (got == Read::Failed) {
            abortJob(s);
            return SANE_STATUS_IO_ERROR;
        }
        takeRecord(s, r);
    }
}

// Reads what the record replies announced and the page's file holds.
// Returns the bytes read (0: nothing new), -1 on a read error.
long long pullSpool(Scanner& s, std::vector<uint8_t>& into)
{
    Page& p = s.page;
    long long want = p.announced - p.taken;
    if (want <= 0)
        return 0;
    if (p.fd < 0) {
        p.fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (p.fd < 0) {
            dbg(1, "cannot open %s: %s", p.path.c_str(), std::strerror(errno));
            return -1;
        }
    }
    size_t n = static_cast<size_t>(std::min<long long>(want, 1 << 20));
    size_t old = into.size();
    into.resize(old + n);
    ssize_t got = ::read(p.fd, into.data() + old, n);
    if (got < 0) {
        into.resize(old);
        dbg(1, "cannot read %s: %s", p.path.c_str(), std::strerror(errno));
        return -1;
    }
    into.resize(old + static_cast<size_t>(got));
    p.taken += got;
    if (got == 0) {
        // The reply said the bytes are there; the file says otherwise.
        dbg(1, "%s holds %lld of %lld announced bytes", p.path.c_str(), p.taken, p.announced);
        return -1;
    }
    return got;
}

long long pageBytes(const SANE_Parameters& p)
{
    return static_cast<long long>(p.bytes_per_line) * p.lines;
}

// One decoded line in the front end's format, cut or padded to its width.
void convertLine(const std::vector<uint8_t>& in, int inWidth, int comps, const SANE_Parameters& p,
                 std::vector<uint8_t>& out)
{
    int w = p.pixels_per_line;
    auto grey = [&](int x) -> int {
        if (x >= inWidth)
            return 255;
        const uint8_t* px = &in[static_cast<size_t>(x) * comps];
        return comps == 1 ? px[0] : (px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000;
    };
    if (p.depth == 1) {
        size_t start = out.size();
        out.resize(start + static_cast<size_t>(p.bytes_per_line), 0);
        for (int x = 0; x < w; ++x)
            if (grey(x) < 128)
                out[start + static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    } else if (p.format == SANE_FRAME_GRAY) {
        for (int x = 0; x < w; ++x)
            out.push_back(static_cast<uint8_t>(grey(x)));
    } else {
        for (int x = 0; x < w; ++x) {
            if (x >= inWidth) {
                out.insert(out.end(), {255, 255, 255});
            } else if (comps == 1) {
                uint8_t g = in[static_cast<size_t>(x)];
                out.insert(out.end(), {g, g, g});
            } else {
                const uint8_t* px = &in[static_cast<size_t>(x) * 3];
                out.insert(out.end(), px, px + 3);
            }
        }
    }
}

void padPage(Scanner& s, long long produced)
{
    const SANE_Parameters& p = s.job.params;
    long long missing = pageBytes(p) - produced;
    if (missing <= 0)
        return;
    dbg(1, "page %d ended %lld bytes short; filled with white", s.page.index, missing);
    s.out.insert(s.out.end(), static_cast<size_t>(missing), p.depth == 1 ? 0x00 : 0xFF);
}

// Turns input bytes of the page into output lines.
void produce(Scanner& s, std::vector<uint8_t>& in)
{
    Page& p = s.page;
    const SANE_Parameters& par = s.job.params;
    if (p.kind == Page::Unknown) {
        p.head.insert(p.head.end(), in.begin(), in.end());
        in.clear();
        if (p.head.size() < 3 && !p.ended)
            return;
        p.kind = zarv::sane::looksLikeJpeg(p.head.data(), p.head.size()) ? Page::Jpeg : Page::Raw;
        dbg(2, "page %d arrives %s", p.index, p.kind == Page::Jpeg ? "as JPEG" : "raw");
        if (p.kind == Page::Jpeg)
            p.jpeg = std::make_unique<JpegStream>();
        in.swap(p.head);
    }
    if (p.kind == Page::Raw) {
        long long room = pageBytes(par) - p.rawDelivered;
        size_t n = static_cast<size_t>(std::clamp<long long>(room, 0, static_cast<long long>(in.size())));
        s.out.insert(s.out.end(), in.begin(), in.begin() + static_cast<long>(n));
        p.rawDelivered += static_cast<long long>(n);
        in.clear();
        if (p.ended && p.announced == p.taken)
            padPage(s, p.rawDelivered), p.rawDelivered = pageBytes(par);
        return;
    }
    JpegStream& j = *p.jpeg;
    j.feed(in.data(), in.size());
    in.clear();
    if (p.ended && p.announced == p.taken)
        j.finish(); // a truncated image ends where its data ends
    std::vector<uint8_t> line;
    while (p.linesOut < par.lines && j.nextLine(line)) {
        convertLine(line, j.width(), j.components(), par, s.out);
        ++p.linesOut;
    }
    if (j.failed())
        dbg(1, "page %d: JPEG decoding stopped: %s", p.index, j.error().c_str());
    if (j.done() && p.linesOut < par.lines) {
        padPage(s, static_cast<long long>(p.linesOut) * par.bytes_per_line);
        p.linesOut = par.lines;
    }
}

bool pageComplete(const Scanner& s)
{
    const Page& p = s.page;
    if (p.kind == Page::Raw)
        return p.rawDelivered >= pageBytes(s.job.params);
    if (p.kind == Page::Jpeg)
        return p.linesOut >= s.job.params.lines;
    return false;
}

// The front end has the whole page: read on to the page's end and what
// follows it (the job's end, or the next page's begin), then delete its
// spool file. A flatbed job is read to its end.
void finishPage(Scanner& s)
{
    bool pastEnd = false;
    auto more = [&] {
        if (!s.job.running)
            return false;
        return !s.job.feeder || (s.job.pendingBegin < 0 && !pastEnd);
    };
    while (more()) {
        pastEnd = s.page.ended;
        USBScanRecordRes r;
        Read got = readRecord(s, r);
        if (got == Read::Cancelled) {
            finishCancel(s);
            return;
        }
        if (got == Read::Failed) {
            abortJob(s);
            return;
        }
        takeRecord(s, r);
    }
    if (s.page.fd >= 0)
        ::close(s.page.fd);
    s.page.fd = -1;
    (void)s.client->deleteFile(s.page.path);
    forgetSpool(s, s.page.path);
    s.inPage = false;
    if (!s.job.running && (s.job.pendingBegin < 0 || !s.job.feeder)) {
        if (s.job.feeder && s.job.endResult != SANE_STATUS_EOF) {
            // The next start reports how the job failed; nothing else of
            // it is needed until then.
            deleteSpools(s);
            unlockIfLocked(s);
        } else {
            endJob(s);
        }
    }
}

// The feeder's state: GOOD when it holds paper, else why a feeder scan
// cannot begin.
SANE_Status checkFeeder(Scanner& s)
{
    Client& c = *s.client;
    int result = SANE_STATUS_GOOD;
    ADFStatus st = ADF_STATUS_LOADED;
    if (s.netAddress.empty()) {
        auto f = c.feederStatus(s.devfd);
        if (!f) {
            dbg(1, "feeder status: %s", describe(f.error()).c_str());
            return SANE_STATUS_IO_ERROR;
        }
        result = f->result;
        st = f->st;
    } else {
        auto f = c.networkFeederStatus(zarv::client::scannerSocket(s.netAddress));
        if (!f) {
            dbg(1, "feeder status: %s", describe(f.error()).c_str());
            return SANE_STATUS_IO_ERROR;
        }
        result = f->result;
        st = f->st;
    }
    if (result != SANE_STATUS_GOOD)
        return toSane(result);
    dbg(2, "feeder: %s", zarv::client::adfStatusName(st));
    if (st == ADF_STATUS_EMPTY)
        return SANE_STATUS_NO_DOCS;
    if (st == ADF_STATUS_PAPER_JAM)
        return SANE_STATUS_JAMMED;
    return SANE_STATUS_GOOD;
}

// Prepares the job's abort command, so that sane_cancel only has to send it.
template <class Req>
void prepareAbort(Scanner& s, uint32_t code, const Req& req)
{
    static_assert(sizeof code + sizeof req <= sizeof s.abortCmd);
    std::memcpy(s.abortCmd, &code, sizeof code);
    std::memcpy(s.abortCmd + sizeof code, &req, sizeof req);
    s.abortLen = sizeof code + sizeof req;
}

// Starts the daemon's job on a USB scanner: lock with the settings, then
// start. GOOD: base holds the job's name and the abort is prepared.
SANE_Status startUsbScan(Scanner& s, const SettingInfo& info, std::string& base)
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
// daemon closes it; the abort names the new job's data connection.
SANE_Status startNetworkScan(Scanner& s, const SettingInfo& info, std::string& base)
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

SANE_Status startJob(Scanner& s, const ScanShape& shape)
{
    bool feeder = s.values.source == SOURCE_ADF;
    if (feeder) {
        SANE_Status f = checkFeeder(s);
        if (f != SANE_STATUS_GOOD)
            return f;
    }
    s.job = Job{};
    s.abortLen = 0;
    std::string base;
    SANE_Status st = s.netAddress.empty() ? startUsbScan(s, shape.info, base) : startNetworkScan(s, shape.info, base);
    if (st != SANE_STATUS_GOOD)
        return st;
    s.job.active = s.job.running = true;
    s.job.feeder = feeder;
    s.job.base = base;
    s.job.info = shape.info;
    s.job.params = shape.params;
    s.abortSent = 0;
    s.recHave = 0;
    return SANE_STATUS_GOOD;
}

// ---- option values ----

SANE_Status setString(int& value, SANE_String_Const const* list, const char* text)
{
    for (int i = 0; list[i]; ++i) {
        if (strcasecmp(list[i], text) == 0) {
            value = i;
            return SANE_STATUS_GOOD;
        }
    }
    return SANE_STATUS_INVAL;
}

SANE_Word nearestInList(const SANE_Word* list, SANE_Word v)
{
    SANE_Word best = list[1];
    for (int i = 1; i <= list[0]; ++i)
        if (std::abs(list[i] - v) < std::abs(best - v))
            best = list[i];
    return best;
}

SANE_Word clampToRange(const SANE_Range& r, SANE_Word v)
{
    v = std::clamp(v, r.min, r.max);
    if (r.quant > 0)
        v = r.min + (v - r.min + r.quant / 2) / r.quant * r.quant;
    return std::min(v, r.max);
}

SANE_Word* wordOf(Scanner& s, int opt)
{
    switch (opt) {
    case OPT_RESOLUTION: return &s.values.resolution;
    case OPT_TL_X: return &s.values.tlx;
    case OPT_TL_Y: return &s.values.tly;
    case OPT_BR_X: return &s.values.brx;
    case OPT_BR_Y: return &s.values.bry;
    case OPT_BRIGHTNESS: return &s.values.brightness;
    case OPT_CONTRAST: return &s.values.contrast;
    default: return nullptr;
    }
}

std::vector<Scanner*> g_open;

} // namespace

// ---- the SANE entry points ----

ZARV_EXPORT SANE_Status sane_zarv_init(SANE_Int* version_code, SANE_Auth_Callback)
{
    if (const char* level = std::getenv("SANE_DEBUG_ZARV"))
        g_debug = std::atoi(level);
    dbg(1, "zarv backend %s, version code %d.%d.%d", ZARV_VERSION, SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR,
        kBuild);
    if (version_code)
        *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    loadConfig();
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT void sane_zarv_close(SANE_Handle h);

ZARV_EXPORT void sane_zarv_exit(void)
{
    while (!g_open.empty())
        sane_zarv_close(g_open.back());
    g_deviceList.clear();
    g_devices.clear();
    g_entries.clear();
    g_config = Config{};
    dbg(2, "exit");
}

ZARV_EXPORT SANE_Status sane_zarv_get_devices(const SANE_Device*** device_list, SANE_Bool)
{
    g_deviceList.clear();
    g_devices.clear();
    g_entries.clear();
    std::unique_ptr<Client> holder;
    Client* c = (g_config.usb.empty() && g_config.net.empty()) ? nullptr : connectDaemon(holder);
    if (c) {
        for (const auto& e : g_config.usb) {
            auto found = c->findDevices(e.vid, e.pid, e.matchPid);
            if (!found) {
                dbg(1, "find %04x: %s", e.vid, describe(found.error()).c_str());
                continue;
            }
            dbg(2, "find %04x:%04x: %d scanner(s)", e.vid, e.pid, found->count);
            for (const auto& d : found->devices) {
                std::string name = usbName(d.vid, d.pid, d.serial);
                bool seen = std::any_of(g_entries.begin(), g_entries.end(),
                                        [&](const DeviceEntry& x) { return x.name == name; });
                if (!seen)
                    g_entries.push_back({name, d.manufacturer.empty() ? "Kelmot" : d.manufacturer,
                                         d.product.empty() ? "USB scanner" : d.product, "flatbed scanner"});
                (void)c->closeDevice(d.fd);
            }
        }
    }
    if (c) {
        // A configured network scanner is listed when it answers the
        // capabilities query through the daemon.
        for (const auto& ip : g_config.net) {
            auto caps = c->networkCapabilities(zarv::client::scannerSocket(ip));
            if (!caps) {
                dbg(1, "network scanner %s: %s", ip.c_str(), describe(caps.error()).c_str());
                continue;
            }
            if (caps->result != SANE_STATUS_GOOD) {
                dbg(1, "network scanner %s: %s", ip.c_str(), sane_strstatus(toSane(caps->result)));
                continue;
            }
            dbg(2, "network scanner %s: %u to %u dpi", ip.c_str(), caps->devPro.minres, caps->devPro.maxres);
            g_entries.push_back({std::string(kNetPrefix) + ip, "Kelmot", "network scanner", "flatbed scanner"});
        }
    }
    for (const auto& e : g_entries)
        g_devices.push_back({e.name.c_str(), e.vendor.c_str(), e.model.c_str(), e.type.c_str()});
    for (const auto& d : g_devices)
        g_deviceList.push_back(&d);
    g_deviceList.push_back(nullptr);
    *device_list = g_deviceList.data();
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_open(SANE_String_Const name, SANE_Handle* handle)
{
    std::string wanted = name ? name : "";
    if (wanted.empty()) {
        const SANE_Device** list = nullptr;
        sane_zarv_get_devices(&list, SANE_FALSE);
        if (!list[0])
            return SANE_STATUS_INVAL;
        wanted = list[0]->name;
    }
    std::string bare = withoutBackendPrefix(wanted);
    if (bare.compare(0, std::strlen(kNetPrefix), kNetPrefix) == 0) {
        std::string ip = bare.substr(std::strlen(kNetPrefix));
        if (std::find(g_config.net.begin(), g_config.net.end(), ip) == g_config.net.end()) {
            dbg(1, "open %s: not a configured network scanner", wanted.c_str());
            return SANE_STATUS_INVAL;
        }
        auto s = std::make_unique<Scanner>();
        s->name = bare;
        s->netAddress = ip;
        if (!connectDaemon(s->client))
            return SANE_STATUS_IO_ERROR;
        auto caps = s->client->networkCapabilities(zarv::client::scannerSocket(ip));
        if (!caps)
            return SANE_STATUS_IO_ERROR;
        if (caps->result != SANE_STATUS_GOOD)
            return toSane(caps->result);
        initOptions(*s);
        refreshOptions(*s);
        dbg(2, "open %s", bare.c_str());
        *handle = s.get();
        g_open.push_back(s.release());
        return SANE_STATUS_GOOD;
    }
    UsbName un;
    if (!parseUsbName(wanted, un)) {
        dbg(1, "open %s: no such scanner name", wanted.c_str());
        return SANE_STATUS_INVAL;
    }
    auto s = std::make_unique<Scanner>();
    s->name = wanted;
    if (!connectDaemon(s->client))
        return SANE_STATUS_IO_ERROR;
    auto found = s->client->findDevices(un.vid, un.pid, true);
    if (!found) {
        dbg(1, "find: %s", describe(found.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    for (const auto& d : found->devices) {
        if (s->devfd < 0 && d.serial == un.serial)
            s->devfd = d.fd;
        else
            (void)s->client->closeDevice(d.fd);
    }
    if (s->devfd < 0) {
        dbg(1, "open %s: the daemon finds no such scanner", wanted.c_str());
        return SANE_STATUS_INVAL;
    }
    auto o = s->client->openDevice(s->devfd);
    if (!o) {
        dbg(1, "open device: %s", describe(o.error()).c_str());
        return SANE_STATUS_IO_ERROR;
    }
    if (*o != SANE_STATUS_GOOD) {
        dbg(1, "open device: %s", sane_strstatus(toSane(*o)));
        (void)s->client->closeDevice(s->devfd);
        return toSane(*o);
    }
    initOptions(*s);
    refreshOptions(*s);
    dbg(2, "open %s: handle %d", wanted.c_str(), s->devfd);
    *handle = s.get();
    g_open.push_back(s.release());
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT void sane_zarv_cancel(SANE_Handle h);

ZARV_EXPORT void sane_zarv_close(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    auto it = std::find(g_open.begin(), g_open.end(), s);
    if (it == g_open.end())
        return;
    g_open.erase(it);
    if (s->cancelPending || s->abortSent)
        finishCancel(*s);
    if (s->job.active)
        abortJob(*s);
    closePage(*s);
    if (s->devfd > 0)
        (void)s->client->closeDevice(s->devfd);
    dbg(2, "close %s", s->name.c_str());
    delete s;
}

ZARV_EXPORT const SANE_Option_Descriptor* sane_zarv_get_option_descriptor(SANE_Handle h, SANE_Int n)
{
    auto* s = static_cast<Scanner*>(h);
    if (n < 0 || n >= NUM_OPTIONS)
        return nullptr;
    return &s->desc[n];
}

ZARV_EXPORT SANE_Status sane_zarv_control_option(SANE_Handle h, SANE_Int n, SANE_Action action, void* value,
                                                 SANE_Int* info)
{
    auto* s = static_cast<Scanner*>(h);
    if (info)
        *info = 0;
    if (n < 0 || n >= NUM_OPTIONS || !value)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = s->desc[n];
    if (d.type == SANE_TYPE_GROUP || !SANE_OPTION_IS_ACTIVE(d.cap))
        return SANE_STATUS_INVAL;

    if (action == SANE_ACTION_GET_VALUE) {
        if (n == OPT_NUM_OPTS) {
            *static_cast<SANE_Word*>(value) = NUM_OPTIONS;
        } else if (n == OPT_MODE) {
            std::strcpy(static_cast<char*>(value), kModes[s->values.mode]);
        } else if (n == OPT_SOURCE) {
            std::strcpy(static_cast<char*>(value), kSources[s->values.source]);
        } else {
            *static_cast<SANE_Word*>(value) = *wordOf(*s, n);
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || !SANE_OPTION_IS_SETTABLE(d.cap))
        return SANE_STATUS_INVAL; // nothing here is automatic
    if (s->inPage)
        return SANE_STATUS_DEVICE_BUSY;

    SANE_Int flags = 0;
    if (n == OPT_MODE || n == OPT_SOURCE) {
        int& field = n == OPT_MODE ? s->values.mode : s->values.source;
        int before = field;
        if (setString(field, n == OPT_MODE ? kModes : kSources, static_cast<const char*>(value)) !=
            SANE_STATUS_GOOD)
            return SANE_STATUS_INVAL;
        if (field != before) {
            flags |= SANE_INFO_RELOAD_PARAMS | SANE_INFO_RELOAD_OPTIONS;
            refreshOptions(*s);
            if (n == OPT_SOURCE) {
                // A resolution the feeder lacks becomes its nearest one.
                SANE_Word r = nearestInList(s->desc[OPT_RESOLUTION].constraint.word_list, s->values.resolution);
                s->values.resolution = r;
            }
        }
    } else {
        SANE_Word v = *static_cast<SANE_Word*>(value);
        SANE_Word fitted = d.constraint_type == SANE_CONSTRAINT_WORD_LIST
                               ? nearestInList(d.constraint.word_list, v)
                               : clampToRange(*d.constraint.range, v);
        if (fitted != v) {
            flags |= SANE_INFO_INEXACT;
            *static_cast<SANE_Word*>(value) = fitted;
        }
        SANE_Word* field = wordOf(*s, n);
        if (*field != fitted && n != OPT_BRIGHTNESS && n != OPT_CONTRAST)
            flags |= SANE_INFO_RELOAD_PARAMS;
        *field = fitted;
    }
    dbg(3, "option %s set", d.name);
    if (info)
        *info = flags;
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_get_parameters(SANE_Handle h, SANE_Parameters* params)
{
    auto* s = static_cast<Scanner*>(h);
    if (!params)
        return SANE_STATUS_INVAL;
    *params = s->inPage ? s->job.params : shapeOf(s->values).params;
    dbg(3, "parameters: format %d depth %d %d x %d, %d bytes per line", params->format, params->depth,
        params->pixels_per_line, params->lines, params->bytes_per_line);
    return SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_start(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    if (s->cancelPending || s->abortSent)
        finishCancel(*s);
    if (s->inPage)
        return SANE_STATUS_DEVICE_BUSY;
    s->cancelled = false;
    ScanShape shape = shapeOf(s->values);
    if (s->job.active && !(s->job.feeder && s->values.source == SOURCE_ADF && sameSettings(s->job.info, shape.info)))
        abortJob(*s); // left from an earlier page with other settings
    bool fresh = !s->job.active;
    if (fresh) {
        SANE_Status st = startJob(*s, shape);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
    bool hadPages = s->job.pagesGiven > 0;
    SANE_Status st = nextPage(*s);
    if (st == SANE_STATUS_NO_DOCS && !fresh && hadPages) {
        // The feeder job ran out of pages: the feeder itself decides.
        st = startJob(*s, shape);
        if (st == SANE_STATUS_GOOD)
            st = nextPage(*s);
    }
    return st;
}

ZARV_EXPORT SANE_Status sane_zarv_read(SANE_Handle h, SANE_Byte* buf, SANE_Int maxlen, SANE_Int* len)
{
    auto* s = static_cast<Scanner*>(h);
    if (len)
        *len = 0;
    if (!buf || !len || maxlen < 0)
        return SANE_STATUS_INVAL;
    if (s->cancelPending || s->abortSent) {
        finishCancel(*s);
        s->cancelled = true;
    }
    if (s->cancelled)
        return SANE_STATUS_CANCELLED;
    if (!s->inPage)
        return SANE_STATUS_EOF;
    std::vector<uint8_t> in;
    SANE_Status status = SANE_STATUS_GOOD;
    for (;;) {
        if (s->outPos < s->out.size()) {
            size_t n = std::min(static_cast<size_t>(maxlen), s->out.size() - s->outPos);
            std::memcpy(buf, s->out.data() + s->outPos, n);
            s->outPos += n;
            *len = static_cast<SANE_Int>(n);
            if (s->outPos == s->out.size()) {
                s->out.clear();
                s->outPos = 0;
            }
            break;
        }
        if (pageComplete(*s)) {
            finishPage(*s);
            status = s->abortSent || s->cancelled ? SANE_STATUS_CANCELLED : SANE_STATUS_EOF;
            break;
        }
        if (s->pageStatus != SANE_STATUS_GOOD) {
            status = s->pageStatus;
            abortJob(*s);
            break;
        }
        long long got = pullSpool(*s, in);
        if (got < 0) {
            abortJob(*s);
            status = SANE_STATUS_IO_ERROR;
            break;
        }
        if (got > 0 || (s->page.ended && s->page.announced == s->page.taken)) {
            produce(*s, in);
            if (s->page.ended && s->page.announced == s->page.taken && s->out.empty() && !pageComplete(*s)) {
                // Nothing more will come and nothing came out: the page is short.
                if (s->page.kind == Page::Unknown)
                    s->page.kind = Page::Raw;
                padPage(*s, s->page.kind == Page::Raw
                                ? s->page.rawDelivered
                                : static_cast<long long>(s->page.linesOut) * s->job.params.bytes_per_line);
                s->page.rawDelivered = pageBytes(s->job.params);
                s->page.linesOut = s->job.params.lines;
            }
            continue;
        }
        if (!s->job.running) {
            // The job ended with an error before the page was complete.
            status = s->job.endResult == SANE_STATUS_EOF ? SANE_STATUS_IO_ERROR : toSane(s->job.endResult);
            closePage(*s);
            endJob(*s);
            break;
        }
        USBScanRecordRes r;
        Read got2 = readRecord(*s, r);
        if (got2 == Read::Cancelled) {
            finishCancel(*s);
            s->cancelled = true;
            status = SANE_STATUS_CANCELLED;
            break;
        }
        if (got2 == Read::Failed) {
            abortJob(*s);
            status = SANE_STATUS_IO_ERROR;
            break;
        }
        if (!takeRecord(*s, r) && s->job.endResult != SANE_STATUS_EOF) {
            status = toSane(s->job.endResult);
            dbg(1, "page %d: the job ended: %s", s->page.index, sane_strstatus(status));
            closePage(*s);
            endJob(*s);
            break;
        }
    }
    return status; // a cancel during this call is reported by the next one
}

ZARV_EXPORT void sane_zarv_cancel(SANE_Handle h)
{
    auto* s = static_cast<Scanner*>(h);
    // Only what is safe in a signal handler: one send and two flags. The
    // next backend call reads the abort's reply and unlocks.
    if (s->job.active && !s->abortSent && sendAbort(*s))
        s->abortSent = 1;
    if (s->job.active || s->inPage)
        s->cancelPending = 1;
}

ZARV_EXPORT SANE_Status sane_zarv_set_io_mode(SANE_Handle, SANE_Bool non_blocking)
{
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

ZARV_EXPORT SANE_Status sane_zarv_get_select_fd(SANE_Handle, SANE_Int*)
{
    return SANE_STATUS_UNSUPPORTED;
}

ZARV_EXPORT SANE_String_Const sane_strstatus(SANE_Status status)
{
    switch (status) {
    case SANE_STATUS_GOOD: return "Success";
    case SANE_STATUS_UNSUPPORTED: return "Operation not supported";
    case SANE_STATUS_CANCELLED: return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY: return "Device busy";
    case SANE_STATUS_INVAL: return "Invalid argument";
    case SANE_STATUS_EOF: return "End of file reached";
    case SANE_STATUS_JAMMED: return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS: return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN: return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR: return "Error during device I/O";
    case SANE_STATUS_NO_MEM: return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED: return "Access to resource has been denied";
    default: return "Unknown SANE status code";
    }
}

// The same entry points without the backend's prefix, for loading the
// backend on its own (without the dll backend).
ZARV_EXPORT SANE_Status sane_init(SANE_Int* v, SANE_Auth_Callback a) { return sane_zarv_init(v, a); }
ZARV_EXPORT void sane_exit(void) { sane_zarv_exit(); }
ZARV_EXPORT SANE_Status sane_get_devices(const SANE_Device*** l, SANE_Bool local)
{
    return sane_zarv_get_devices(l, local);
}
ZARV_EXPORT SANE_Status sane_open(SANE_String_Const n, SANE_Handle* h) { return sane_zarv_open(n, h); }
ZARV_EXPORT void sane_close(SANE_Handle h) { sane_zarv_close(h); }
ZARV_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int n)
{
    return sane_zarv_get_option_descriptor(h, n);
}
ZARV_EXPORT SANE_Status sane_control_option(SANE_Handle h, SANE_Int n, SANE_Action a, void* v, SANE_Int* i)
{
    return sane_zarv_control_option(h, n, a, v, i);
}
ZARV_EXPORT SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p)
{
    return sane_zarv_get_parameters(h, p);
}
ZARV_EXPORT SANE_Status sane_start(SANE_Handle h) { return sane_zarv_start(h); }
ZARV_EXPORT SANE_Status sane_read(SANE_Handle h, SANE_Byte* b, SANE_Int m, SANE_Int* l)
{
    return sane_zarv_read(h, b, m, l);
}
ZARV_EXPORT void sane_cancel(SANE_Handle h) { sane_zarv_cancel(h); }
ZARV_EXPORT SANE_Status sane_set_io_mode(SANE_Handle h, SANE_Bool m) { return sane_zarv_set_io_mode(h, m); }
ZARV_EXPORT SANE_Status sane_get_select_fd(SANE_Handle h, SANE_Int* fd) { return sane_zarv_get_select_fd(h, fd); }
