/*
 * The simulated scanner's command model: requests written to endpoint 0x02
 * are cut into complete requests (8-byte header + dataSize bytes), kept byte
 * for byte, and answered with one message each on endpoint 0x82, as scripted
 * or by the built-in defaults.
 *
 * A scan start answered with success begins the job. Its records are made
 * only when the IN endpoint has run dry (a data record as two messages: the
 * 31-byte header and body, then the page bytes), so answers to commands sent
 * during a scan go out ahead of the remaining records, and an abort drops
 * exactly what the scanner had not yet queued.
 *
 * With a document loaded and no job set, the scanner scans as a real one:
 * the lock request says what to scan, the start makes a job of the sheets
 * on the flatbed or in the feeder, and the holder of the lock is the one
 * process it serves. A scanner cannot tell processes apart; the simulated
 * one takes the process that made a request for the client it serves.
 */
#include "state.h"

#include "commDef.h"
#include "testpage.h"
#include "usbcommanddef.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace usbsim {

namespace {

constexpr size_t kHeaderLen = sizeof(ReqCommon);
constexpr size_t kMaxPayload = 65535 - SCAN_RECORD_BODY_LEN;

uint16_t key(uint8_t cls, uint8_t code) { return static_cast<uint16_t>(cls << 8 | code); }

void putLe32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// What an unscripted scanner answers.
Answer builtinAnswer(uint8_t cls, uint8_t code)
{
    Answer a;
    if (cls == SCAN_CMD_CLASS_POWER && code == SCAN_CODE_POWER_ON) {
        a.body = {5, 0}; // timeToScan
    } else if (cls != SCAN_CMD_CLASS) {
        // unknown class: success, empty body
    } else if (code == SCAN_CODE_DEVICE_PROPERTIES) {
        // major 1, minor 2, no custom string, compression 3, boundaries 24 and 8,
        // processing 0x11223344, caps 0x5566, sources 0x07.
        a.body = {1, 2, 0, 3, 24, 8, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x07, 0};
    } else if (code == SCAN_CODE_ADF_STATUS) {
        a.reserved = ADF_STATUS_LOADED;
    } else if (code == SCAN_CODE_GET_SCAN_SIZES) {
        a.body = {1, 0}; // one size in the list
    }
    return a;
}

// The status of the record that a job-ending fault sends.
uint8_t faultStatus(ScanJob::Fault f)
{
    switch (f) {
    case ScanJob::Fault::Jam: return SCAN_STATUS_ABORTED_PAPER_JAM;
    case ScanJob::Fault::Cancel: return SCAN_STATUS_ABORTED_BY_REQUEST;
    default: return SCAN_STATUS_ABORTED_OUT_OF_MEMORY;
    }
}

void push(DeviceState& d, std::vector<uint8_t> bytes, Clock::time_point at)
{
    d.in.push_back({std::move(bytes), 0, at});
}

// ---- a scanner scanning its document ----

// Bits of the device properties' `sources`.
constexpr uint8_t kSourceFlatbed = 0x01, kSourceFeeder = 0x02, kSourceDuplex = 0x04;
constexpr size_t kSourcesInBody = offsetof(ResScanDeviceProperties, sources) - kHeaderLen;

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

bool isLock(const std::vector<uint8_t>& req)
{
    return req.size() >= SCAN_LOCK_WIRE_LEN && req[1] == SCAN_CMD_CLASS && req[2] == SCAN_CODE_LOCK;
}

// Whether process `pid` has ended: gone, or a zombie not yet reaped (its
// descriptors, and with them its hold on the device, are closed already).
bool ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    size_t close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    return state == 'Z' || state == 'X';
}

// Whether a process other than `pid` holds the scanner. A holder that has
// ended holds nothing: its lock lapses.
bool heldByOther(DeviceState& d, pid_t pid)
{
    if (d.holder > 0 && ended(d.holder)) {
        d.holder = 0;
        d.lock.clear();
    }
    return d.holder > 0 && d.holder != pid;
}

Page scannedPage(const testpage::Scan& s, int quality, int sheet)
{
    Page p;
    p.width = s.width;
    p.height = s.height;
    p.rows = std::make_shared<const testpage::Renderer>(s);
    p.jpegQuality = quality;
    p.sheet = sheet;
    return p;
}

// The job a start makes of the lock in force: the flatbed's sheet, or the
// sheets the feeder still holds (one of them for a single-page feed), both
// sides of each on a duplex scanner asked for duplex.
std::shared_ptr<const ScanJob> documentJob(const DeviceState& d)
{
    const Document& doc = *d.doc;
    ScanJob job;
    job.recordPayload = doc.recordPayload;
    job.recordDelay = doc.recordDelay;
    testpage::Scan s = *lockedScan(d.lock, doc.stack.paper);
    int quality = lockedJpegQuality(d.lock).value_or(0);
    uint8_t source = d.lock[offsetof(ReqScanLock, scanSource)];
    if (source != SCAN_SOURCE_ADF_MULTI_PAGE && source != SCAN_SOURCE_ADF_SINGLE_PAGE) {
        job.pages.push_back(scannedPage(s, quality, -1));
        return std::make_shared<const ScanJob>(std::move(job));
    }
    const testpage::Stack& stack = doc.stack;
    bool bothSides = stack.duplex && d.lock[offsetof(ReqScanLock, duplex)] != 0;
    int last = source == SCAN_SOURCE_ADF_SINGLE_PAGE ? std::min(d.fed + 1, stack.sheets) : stack.sheets;
    job.endsInJam = d.jammed;
    for (int sheet = d.fed; sheet < last && !job.endsInJam; ++sheet) {
        if (stack.jamAtSheet == sheet + 1) {
            job.endsInJam = true;
            break;
        }
        s.page = testpage::printedPage(stack, sheet, false);
        job.pages.push_back(scannedPage(s, quality, sheet));
        if (bothSides) {
            s.page = testpage::printedPage(stack, sheet, true);
            job.pages.push_back(scannedPage(s, quality, -1));
        }
    }
    return std::make_shared<const ScanJob>(std::move(job));
}

// How the scanner answers a request of its own: busy to all but the holder,
// a lock it cannot scan refused, the feeder's state as it is. True when the
// answer starts a job.
bool documentAnswerLocked(DeviceState& d, const std::vector<uint8_t>& req, pid_t pid, Answer& a)
{
    uint8_t code = req[2];
    switch (code) {
    case SCAN_CODE_LOCK:
        if (heldByOther(d, pid) || d.run)
            a.flags = SCAN_ANSWER_BUSY;
        else if (!isLock(req) || testpage::unscannable(*lockedScan(req, d.doc->stack.paper)))
            a.flags = SCAN_ANSWER_FAILED_FIRST;
        else
            d.lock = req, d.holder = pid;
        return false;
    case SCAN_CODE_UNLOCK:
        if (heldByOther(d, pid))
            a.flags = SCAN_ANSWER_BUSY;
        else
            d.lock.clear(), d.holder = 0;
        return false;
    case SCAN_CODE_START:
        if (heldByOther(d, pid) || d.run)
            a.flags = SCAN_ANSWER_BUSY;
        else if (d.lock.empty())
            a.flags = SCAN_ANSWER_FAILED_FIRST; // nothing to scan without settings
        return a.flags == SCAN_ANSWER_GOOD;
    case SCAN_CODE_ADF_STATUS:
        a.reserved = d.jammed ? ADF_STATUS_PAPER_JAM : d.fed < d.doc->stack.sheets ? ADF_STATUS_LOADED : ADF_STATUS_EMPTY;
        return false;
    case SCAN_CODE_DEVICE_PROPERTIES:
        a.body[kSourcesInBody] = kSourceFlatbed | kSourceFeeder | (d.doc->stack.duplex ? kSourceDuplex : 0);
        return false;
    default:
        return false;
    }
}

void answerLocked(DeviceState& d, const std::vector<uint8_t>& req, pid_t pid)
{
    uint8_t cls = req[1], code = req[2];
    Answer a;
    bool scripted = true;
    if (auto it = d.scripts.find(key(cls, code)); it != d.scripts.end() && !it->second.empty()) {
        a = std::move(it->second.front());
        it->second.pop_front();
    } else if (auto dt = d.defaults.find(key(cls, code)); dt != d.defaults.end()) {
        a = dt->second;
    } else {
        a = builtinAnswer(cls, code);
        scripted = false;
    }
    bool scanClass = cls == SCAN_CMD_CLASS;
    bool documentScan = false;
    if (!scripted && scanClass && d.doc && !d.job)
        documentScan = documentAnswerLocked(d, req, pid, a);
    if (scanClass && code == SCAN_CODE_ABORT)
        d.run.reset(); // stop the job; what it had not queued is never sent
    auto now = Clock::now();
    for (auto& m : a.before)
        push(d, m, now);
    if (!a.silent)
        push(d, responseMessage(code, a, cls), now + a.delay);
    if (scanClass && code == SCAN_CODE_START && !a.silent && a.flags == SCAN_ANSWER_GOOD && (d.job || documentScan)) {
        d.run = JobRun{};
        d.run->job = d.job ? d.job : documentJob(d);
        ++d.scansStarted;
    }
    d.notifyLocked();
}

size_t pageSize(const JobRun& r, const Page& p)
{
    if (!p.rows)
        return p.data.size();
    return p.jpegQuality > 0 ? r.encoded.size() : testpage::rawSize(p.rows->scan());
}

std::vector<uint8_t> pageBytes(const JobRun& r, const Page& p, size_t offset, size_t n)
{
    if (!p.rows || p.jpegQuality > 0) {
        const auto& src = p.rows ? r.encoded : p.data;
        auto from = src.begin() + static_cast<long>(offset);
        return std::vector<uint8_t>(from, from + static_cast<long>(n));
    }
    std::vector<uint8_t> out(n);
    p.rows->bytes(offset, n, out.data());
    return out;
}

} // namespace

std::vector<uint8_t> responseMessage(uint8_t cmdCode, const Answer& a, uint8_t cmdClass)
{
    uint16_t size = a.dataSize.value_or(static_cast<uint16_t>(a.body.size()));
    const uint8_t header[kHeaderLen] = {SCAN_CMD_START, cmdClass, cmdCode, 0,
                                        static_cast<uint8_t>(size & 0xff), static_cast<uint8_t>(size >> 8),
                                        a.flags, a.reserved};
    // Sized once and filled in place. Growing the 8-byte header vector by the
    // body instead makes GCC 12's optimiser see a copy past the old storage
    // and warn (-Warray-bounds) in a Release build.
    std::vector<uint8_t> m(kHeaderLen + a.body.size());
    std::memcpy(m.data(), header, kHeaderLen);
    if (!a.body.empty())
        std::memcpy(m.data() + kHeaderLen, a.body.data(), a.body.size());
    return m;
}

std::vector<uint8_t> abortAnswer() { return responseMessage(SCAN_CODE_ABORT); }

std::vector<uint8_t> scanRecord(uint8_t status, uint16_t dataSize, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> r{SCAN_CMD_START, SCAN_CMD_CLASS, SCAN_CODE_RECORD, 0,
                           static_cast<uint8_t>(dataSize & 0xff), static_cast<uint8_t>(dataSize >> 8),
                           SCAN_REQ_FLAGS, 0, status, 0 /* flip */, 0 /* split */};
    putLe32(r, width);
    putLe32(r, height);
    putLe32(r, 0); // xOffset
    putLe32(r, 0); // yOffset
    putLe32(r, 0); // tmp
    return r;
}

void scannerWriteLocked(DeviceState& d, const std::vector<uint8_t>& bytes, pid_t writer)
{
    d.outBuf.insert(d.outBuf.end(), bytes.begin(), bytes.end());
    while (d.outBuf.size() >= kHeaderLen) {
        size_t len = kHeaderLen + (d.outBuf[4] | d.outBuf[5] << 8);
        if (d.outBuf.size() < len)
            break;
        std::vector<uint8_t> req(d.outBuf.begin(), d.outBuf.begin() + static_cast<long>(len));
        d.outBuf.erase(d.outBuf.begin(), d.outBuf.begin() + static_cast<long>(len));
        d.requests.push_back(req);
        answerLocked(d, req, writer);
    }
}

void scannerGenerateLocked(DeviceState& d)
{
    if (!d.run || d.run->held)
        return;
    JobRun& r = *d.run;
    const ScanJob& j = *r.job;
    auto at = Clock::now() + j.recordDelay;
    const Page* page = r.page < j.pages.size() ? &j.pages[r.page] : nullptr;
    uint32_t w = page ? page->width : 0, h = page ? page->height : 0;
    switch (r.phase) {
    case JobRun::BeginScan:
        push(d, scanRecord(SCAN_STATUS_BEGIN_OF_SCAN), at);
        r.phase = j.pages.empty() ? JobRun::EndData : JobRun::BeginPage;
        return;
    case JobRun::BeginPage:
        push(d, scanRecord(SCAN_STATUS_BEGIN_OF_PAGE, SCAN_RECORD_BODY_LEN, w, h), at);
        r.phase = JobRun::Data;
        r.offset = 0;
        if (page->rows && page->jpegQuality > 0)
            r.encoded = testpage::jpeg(page->rows->scan(), page->jpegQuality);
        if (page->sheet >= 0)
            d.fed = std::max(d.fed, page->sheet + 1);
        return;
    case JobRun::Data:
    case JobRun::EndPage:
        if (j.fault != ScanJob::Fault::None && !r.faultDone && r.dataSent >= j.faultAfter) {
            r.faultDone = true;
            switch (j.fault) {
            case ScanJob::Fault::Jam:
            case ScanJob::Fault::Cancel:
            case ScanJob::Fault::OutOfMemory:
                push(d, scanRecord(faultStatus(j.fault)), at);
                d.run.reset();
                return;
            case ScanJob::Fault::Unplug: d.unplugLocked(); return;
            case ScanJob::Fault::Hold: r.held = true; d.observers.notify_all(); return;
            case ScanJob::Fault::None: break;
            }
        }
        if (r.phase == JobRun::Data && r.offset < pageSize(r, *page)) {
            size_t payload = std::clamp<size_t>(j.recordPayload, 1, kMaxPayload);
            size_t n = std::min(payload, pageSize(r, *page) - r.offset);
            push(d, scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, static_cast<uint16_t>(SCAN_RECORD_BODY_LEN + n), w, h), at);
            push(d, pageBytes(r, *page, r.offset, n), at);
            r.offset += n;
            ++r.dataSent;
            if (r.offset >= pageSize(r, *page))
                r.phase = JobRun::EndPage;
            return;
        }
        push(d, scanRecord(SCAN_STATUS_END_OF_PAGE, SCAN_RECORD_BODY_LEN, w, h), at);
        ++r.page;
        r.phase = r.page < j.pages.size() ? JobRun::BeginPage : JobRun::EndData;
        return;
    case JobRun::EndData:
        if (j.endsInJam)
            d.jammed = true;
        push(d, scanRecord(j.endsInJam ? SCAN_STATUS_ABORTED_PAPER_JAM : SCAN_STATUS_END_OF_DATA), at);
        d.run.reset();
        return;
    }
}

// ---- ScannerModel: the test's handle on the scanner ---------------------------

void ScannerModel::script(uint8_t cmdCode, Answer a, uint8_t cmdClass)
{
    std::lock_guard lk(s_->m);
    s_->scripts[key(cmdClass, cmdCode)].push_back(std::move(a));
}

void ScannerModel::setDefault(uint8_t cmdCode, Answer a, uint8_t cmdClass)
{
    std::lock_guard lk(s_->m);
    s_->defaults[key(cmdClass, cmdCode)] = std::move(a);
}

void scannerResetLocked(DeviceState& d)
{
    d.run.reset();
    d.lock.clear();
    d.holder = 0;
}

std::optional<testpage::Scan> lockedScan(const std::vector<uint8_t>& req, testpage::Paper paper)
{
    if (!isLock(req))
        return std::nullopt;
    testpage::Scan s;
    s.paper = paper;
    uint8_t depth = req[offsetof(ReqScanLock, depth)];
    s.depth = depth == 1 ? 1 : depth == 2 ? 8 : depth == 3 ? 24 : 0;
    s.width = le32(req, offsetof(ReqScanLock, width));
    s.height = le32(req, offsetof(ReqScanLock, height));
    s.x = le32(req, offsetof(ReqScanLock, xOffset));
    s.y = le32(req, offsetof(ReqScanLock, yOffset));
    s.xRes = le16(req, offsetof(ReqScanLock, xResolution));
    s.yRes = le16(req, offsetof(ReqScanLock, yResolution));
    s.brightness = req[offsetof(ReqScanLock, brightness)];
    s.contrast = req[offsetof(ReqScanLock, contrast)];
    return s;
}

std::optional<int> lockedJpegQuality(const std::vector<uint8_t>& req)
{
    if (!isLock(req) || req[offsetof(ReqScanLock, depth)] == 1 || req[offsetof(ReqScanLock, compressionMode)] != COMPRESSION_JPEG)
        return std::nullopt;
    uint8_t level = req[offsetof(ReqScanLock, compressionLevel)];
    return level ? level : testpage::kDefaultQuality;
}

void ScannerModel::loadDocument(Document doc)
{
    std::lock_guard lk(s_->m);
    s_->doc = doc;
    s_->job.reset(); // the bus's standing job gives way; a job set after this wins
    s_->fed = 0;
    s_->jammed = false;
}

int ScannerModel::sheetsLeft() const
{
    std::lock_guard lk(s_->m);
    return s_->doc ? std::max(0, s_->doc->stack.sheets - s_->fed) : 0;
}

void ScannerModel::setJob(ScanJob job)
{
    auto p = std::make_shared<const ScanJob>(std::move(job));
    std::lock_guard lk(s_->m);
    s_->job = std::move(p);
}

std::vector<std::vector<uint8_t>> ScannerModel::requests() const
{
    std::lock_guard lk(s_->m);
    return s_->requests;
}

bool ScannerModel::waitForRequests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(s_->m);
    return s_->observers.wait_for(lk, timeout, [&] { return s_->requests.size() >= n; });
}

bool ScannerModel::jobRunning() const
{
    std::lock_guard lk(s_->m);
    return s_->run.has_value();
}

size_t ScannerModel::scansStarted() const
{
    std::lock_guard lk(s_->m);
    return s_->scansStarted;
}

bool ScannerModel::waitForHold(std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(s_->m);
    return s_->observers.wait_for(lk, timeout, [&] { return s_->run && s_->run->held; });
}

void ScannerModel::release()
{
    std::lock_guard lk(s_->m);
    if (s_->run)
        s_->run->held = false;
    s_->notifyLocked();
}

ScanJob makeTestJob(int pages, bool jpeg, int width, int height)
{
    ScanJob job;
    for (int p = 0; p < pages; ++p) {
        Page page;
        page.width = static_cast<uint32_t>(width);
        page.height = static_cast<uint32_t>(height);
        page.data = testpage::page(p, jpeg, width, height);
        job.pages.push_back(std::move(page));
    }
    return job;
}

} // namespace usbsim
