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
 */
#include "state.h"

#include "commDef.h"
#include "testpage.h"
#include "usbcommanddef.h"

#include <algorithm>
#include <cstring>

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

void answerLocked(DeviceState& d, const std::vector<uint8_t>& req)
{
    uint8_t cls = req[1], code = req[2];
    Answer a;
    if (auto it = d.scripts.find(key(cls, code)); it != d.scripts.end() && !it->second.empty()) {
        a = std::move(it->second.front());
        it->second.pop_front();
    } else if (auto dt = d.defaults.find(key(cls, code)); dt != d.defaults.end()) {
        a = dt->second;
    } else {
        a = builtinAnswer(cls, code);
    }
    bool scanClass = cls == SCAN_CMD_CLASS;
    if (scanClass && code == SCAN_CODE_ABORT)
        d.run.reset(); // stop the job; what it had not queued is never sent
    auto now = Clock::now();
    for (auto& m : a.before)
        push(d, m, now);
    if (!a.silent)
        push(d, responseMessage(code, a, cls), now + a.delay);
    if (scanClass && code == SCAN_CODE_START && !a.silent && a.flags == SCAN_ANSWER_GOOD && d.job) {
        d.run = JobRun{};
        d.run->job = d.job;
        ++d.scansStarted;
    }
    d.notifyLocked();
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

void scannerWriteLocked(DeviceState& d, const std::vector<uint8_t>& bytes)
{
    d.outBuf.insert(d.outBuf.end(), bytes.begin(), bytes.end());
    while (d.outBuf.size() >= kHeaderLen) {
        size_t len = kHeaderLen + (d.outBuf[4] | d.outBuf[5] << 8);
        if (d.outBuf.size() < len)
            break;
        std::vector<uint8_t> req(d.outBuf.begin(), d.outBuf.begin() + static_cast<long>(len));
        d.outBuf.erase(d.outBuf.begin(), d.outBuf.begin() + static_cast<long>(len));
        d.requests.push_back(req);
        answerLocked(d, req);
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
        if (r.phase == JobRun::Data && r.offset < page->data.size()) {
            size_t payload = std::clamp<size_t>(j.recordPayload, 1, kMaxPayload);
            size_t n = std::min(payload, page->data.size() - r.offset);
            push(d, scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, static_cast<uint16_t>(SCAN_RECORD_BODY_LEN + n), w, h), at);
            auto from = page->data.begin() + static_cast<long>(r.offset);
            push(d, std::vector<uint8_t>(from, from + static_cast<long>(n)), at);
            r.offset += n;
            ++r.dataSent;
            if (r.offset >= page->data.size())
                r.phase = JobRun::EndPage;
            return;
        }
        push(d, scanRecord(SCAN_STATUS_END_OF_PAGE, SCAN_RECORD_BODY_LEN, w, h), at);
        ++r.page;
        r.phase = r.page < j.pages.size() ? JobRun::BeginPage : JobRun::EndData;
        return;
    case JobRun::EndData:
        push(d, scanRecord(SCAN_STATUS_END_OF_DATA), at);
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
