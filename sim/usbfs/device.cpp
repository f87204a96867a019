/*
 * A simulated USB device as usbfs presents it: control requests for the
 * descriptors, bulk OUT to the device model, bulk IN from a queue of device
 * messages, endpoint stalls, resets and unplugging, and a log of every
 * request.
 *
 * A bulk IN transfer takes min(asked, rest of the front message) and never
 * crosses into the next message: the end of a message is the short packet
 * that ends a chunked read, and a partial take leaves the rest for the next
 * transfer (as an 8-byte header read followed by a body read needs).
 */
#include "state.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace usbsim {

namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3;
// Device-to-host, standard, addressed to the device. A GET_DESCRIPTOR sent to the interface (0x81)
// does not match and stalls.
constexpr uint8_t kStdDeviceIn = 0x80;
// The device descriptor: its length, USB 2.0, a control endpoint of 64
// bytes, device release 1.00, one configuration, and the string indexes
// the config's strings get (0: no such string).
constexpr uint8_t kDeviceDescLen = 18;
constexpr uint16_t kBcdUsb = 0x0200, kBcdDevice = 0x0100;
constexpr uint8_t kMaxPacket0 = 64, kConfigurations = 1;
constexpr uint8_t kManufacturerIndex = 1, kProductIndex = 2, kSerialIndex = 3;

bool knownEndpoint(unsigned ep)
{
    return ep == 0x00 || ep == 0x80 || ep == kEpOut || ep == kEpIn;
}

std::vector<uint8_t> stringDescriptor(const std::u16string& s)
{
    // The length byte must hold 2 + 2 * units: 126 units give 254, while 128 would give 258 and
    // wrap to 2. The limit counts UTF-16 units, not characters.
    size_t units = std::min<size_t>(s.size(), 126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units), kDescString};
    for (size_t i = 0; i < units; ++i) {
        d.push_back(static_cast<uint8_t>(s[i] & 0xff));
        d.push_back(static_cast<uint8_t>(s[i] >> 8));
    }
    return d;
}

std::vector<uint8_t> configDescriptor()
{
    // One configuration, one vendor-specific interface, bulk 0x02 and 0x82.
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 2, 0xff, 0, 0, 0,
            7, 5, kEpOut, 2, 0x00, 0x02, 0,
            7, 5, kEpIn, 2, 0x00, 0x02, 0};
}

// The descriptor a GET_DESCRIPTOR asks for, or nullopt when the device stalls it.
std::optional<std::vector<uint8_t>> descriptorFor(const DeviceState& d, uint16_t value)
{
    // The high byte is the type and the low byte the index: 0x0302 asks for string 2. The index
    // matters for strings only.
    uint8_t type = value >> 8, index = value & 0xff;
    if (type == kDescDevice)
        return d.descriptor;
    if (type == kDescConfig)
        return configDescriptor();
    if (type != kDescString)
        return std::nullopt;
    if (index == 0) {
        if (d.config.rawLangDescriptor)
            return *d.config.rawLangDescriptor;
        // String 0 lists language ids as 16-bit units, so the string encoder serves for it too.
        std::u16string ids(d.config.langids.begin(), d.config.langids.end());
        return stringDescriptor(ids);
    }
    // Raw strings go out byte for byte and take precedence over the configured texts, even at
    // indexes 1 to 3. Index 0 never gets here.
    if (auto it = d.config.rawStrings.find(index); it != d.config.rawStrings.end())
        return it->second;
    const std::u16string* s = index == kManufacturerIndex ? &d.config.manufacturer
                            : index == kProductIndex      ? &d.config.product
                            : index == kSerialIndex       ? &d.config.serial
                                         : nullptr;
    if (!s || s->empty())
        return std::nullopt;
    return stringDescriptor(*s);
}

struct Outcome {
    int result = 0;
    int err = 0;
};

Outcome fail(int err) { return {-1, err}; }

// Cuts the descriptor to the length asked for. Asking for 9 bytes of the config yields its first
// 9, whose total length still says 32, so the client learns how much to ask for next.
Outcome control(DeviceState& d, const wire::Request& rq, std::vector<uint8_t>& in)
{
    if (rq.requestType != kStdDeviceIn || rq.request != kGetDescriptor)
        return fail(EPIPE); // the device stalls requests it does not know
    auto desc = descriptorFor(d, rq.value);
    if (!desc)
        return fail(EPIPE);
    size_t n = std::min<size_t>(desc->size(), rq.length);
    in.assign(desc->begin(), desc->begin() + static_cast<long>(n));
    return {static_cast<int>(n), 0};
}

void drain(int efd)
{
    uint64_t v;
    // A read resets the eventfd's counter, and the next one must fail for the loop to end. So the
    // descriptor has to be non-blocking, or this would hang with the device lock held.
    while (read(efd, &v, sizeof v) > 0) {
    }
}

// Blocks (without the lock) until woken, the client hangs up, or `until`.
// Returns false when the client went away.
bool waitUnlocked(std::unique_lock<std::mutex>& lk, DeviceState& d, int connFd, int wakeFd,
                  Clock::time_point until)
{
    // Registered before the lock is released: a notification that comes before poll starts leaves
    // the eventfd readable, so no wake-up is lost.
    d.waiters.insert(wakeFd);
    ++d.pendingReads;
    d.observers.notify_all();
    lk.unlock();
    int ms = -1;
    if (until != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // The cast rounds down, so with 0.4 ms left poll would get 0 and the caller would spin;
        // adding 1 makes it 1 ms. A time already past becomes 0. The upper bound keeps the value
        // within an int, and waking early is harmless because bulkIn checks everything again.
        ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
    }
    struct pollfd p[2] = {{connFd, POLLRDHUP, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(p, 2, ms);
    lk.lock();
    d.waiters.erase(wakeFd);
    --d.pendingReads;
    drain(wakeFd);
    // A time-out, a wake-up and a poll error all return true, leaving the caller to look at the
    // state again.
    return !(r > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

Outcome bulkIn(std::unique_lock<std::mutex>& lk, DeviceState& d, const wire::Request& rq,
               std::vector<uint8_t>& in, int connFd, int wakeFd)
{
    // Fixed once for the whole transfer, so wake-ups along the way do not extend the time-out.
    auto deadline = rq.timeoutMs ? Clock::now() + std::chrono::milliseconds(rq.timeoutMs)
                                 : Clock::time_point::max(); // usbfs: 0 means no time-out
    for (;;) {
        // Every pass tests the whole state afresh, because waitUnlocked gave up the lock and the
        // device may have been unplugged, stalled or reset meanwhile.
        if (d.gone || d.closing)
            return fail(ENODEV);
        if (d.stalls.count(rq.ep))
            return fail(EPIPE);
        if (d.in.empty())
            scannerGenerateLocked(d);
        // Generating a record can itself unplug the device, when the job's fault says so; the next
        // pass then reports ENODEV.
        if (d.gone)
            continue;
        auto now = Clock::now();
        // Only the front message counts: one that is due waits behind an earlier one that is not.
        // This comes before the deadline test, so data that is due wins over an expired time-out.
        if (!d.in.empty() && d.in.front().at <= now) {
            Message& msg = d.in.front();
            // Reading 8 bytes of a 31-byte record moves the offset to 8 and leaves 23; a following
            // read of 100 gets those 23 and removes the message. An empty message is removed with
            // a result of 0.
            size_t n = std::min<size_t>(rq.length, msg.bytes.size() - msg.offset);
            auto from = msg.bytes.begin() + static_cast<long>(msg.offset);
            in.assign(from, from + static_cast<long>(n));
            msg.offset += n;
            if (msg.offset == msg.bytes.size())
                d.in.pop_front();
            if (rq.length == 0)
                return {0, 0};
            return {static_cast<int>(n), 0};
        }
        if (now >= deadline)
            return fail(ETIMEDOUT);
        // With an empty queue and no time-out this is time_point::max(), so only a notification or
        // a hang-up ends the wait.
        auto until = d.in.empty() ? deadline : std::min(deadline, d.in.front().at);
        if (!waitUnlocked(lk, d, connFd, wakeFd, until))
            return fail(ECANCELED);
    }
}

Outcome bulk(std::unique_lock<std::mutex>& lk, DeviceState& d, const wire::Request& rq,
             const std::vector<uint8_t>& out, std::vector<uint8_t>& in, int connFd, int wakeFd)
{
    if (rq.ep != kEpOut && rq.ep != kEpIn)
        return fail(ENOENT);
    if (rq.ep & 0x80)
        return bulkIn(lk, d, rq, in, connFd, wakeFd);
    if (d.stalls.count(rq.ep))
        return fail(EPIPE);
    // The answers are queued on the IN endpoint before this transfer returns. Without a scanner
    // the bytes are accepted and dropped.
    if (d.config.scanner)
        scannerWriteLocked(d, out, rq.pid);
    return {static_cast<int>(out.size()), 0};
}

Outcome simple(DeviceState& d, const wire::Request& rq)
{
    switch (rq.kind) {
    case Transfer::ClearHalt:
    case Transfer::ResetEp:
        if (!knownEndpoint(rq.ep))
            return fail(ENOENT);
        // Lifts the stall only; queued IN messages and a partly written request stay, unlike after
        // Reset.
        d.stalls.erase(rq.ep);
        d.notifyLocked();
        return {};
    case Transfer::Reset:
        // A reset device starts afresh: no stalls, nothing queued on its IN
        // endpoint, no half-written request, no scan job.
        d.stalls.clear();
        d.in.clear();
        d.outBuf.clear();
        // Also drops the scan lock and its holder. The count of sheets fed and a paper jam outlive
        // the reset.
        scannerResetLocked(d);
        d.notifyLocked();
        return {};
    case Transfer::Claim:
    case Transfer::Release:
        // For these two kinds `ep` carries the interface number, and interface 0 is the only one.
        return rq.ep == 0 ? Outcome{} : fail(ENOENT);
    case Transfer::Ioctl:
        if (rq.ioctlCode != USBDEVFS_DISCONNECT)
            return fail(ENOTTY);
        // The first disconnect unbinds the driver; a second finds none and gets ENODATA.
        if (!d.driverBound)
            return fail(ENODATA);
        d.driverBound = false;
        return {};
    default:
        return fail(ENOTTY);
    }
}

Outcome dispatch(std::unique_lock<std::mutex>& lk, DeviceState& d, const wire::Request& rq,
                 const std::vector<uint8_t>& out, std::vector<uint8_t>& in, int connFd, int wakeFd)
{
    if (d.gone || d.closing)
        return fail(ENODEV);
    // A scripted failure is used up before the request is looked at, so it replaces even a request
    // that would have failed anyway. An unplugged device returns earlier and uses none up. Used-up
    // queues stay in the map, hence the test for empty.
    if (auto it = d.failures.find(static_cast<int>(rq.kind)); it != d.failures.end() && !it->second.empty()) {
        int err = it->second.front();
        it->second.pop_front();
        return fail(err);
    }
    switch (rq.kind) {
    case Transfer::Control:
        return control(d, rq, in);
    case Transfer::Bulk:
        return bulk(lk, d, rq, out, in, connFd, wakeFd);
    default:
        return simple(d, rq);
    }
}

} // namespace

// Wakes both kinds of waiter: bulk reads polling their eventfds, and test calls waiting on the
// condition variable. The caller holds the lock, which guards `waiters`.
void DeviceState::notifyLocked()
{
    uint64_t one = 1;
    for (int fd : waiters)
        (void)!write(fd, &one, sizeof one);
    observers.notify_all();
}

void DeviceState::unplugLocked()
{
    gone = true;
    // Destroys the running job, so a caller with a reference into it, such as
    // scannerGenerateLocked, must return without touching it again.
    run.reset();
    notifyLocked();
}

wire::Reply serveRequest(DeviceState& d, const wire::Request& rq, const std::string& node,
                         const std::vector<uint8_t>& outData, std::vector<uint8_t>& inData,
                         int connFd, int wakeFd)
{
    std::unique_lock lk(d.m);
    inData.clear();
    Outcome o = dispatch(lk, d, rq, outData, inData, connFd, wakeFd);
    if (o.result < 0)
        inData.clear();
    // Entries are in order of completion, not arrival: a bulk read that waits gives up the lock,
    // so a write that came later is logged before it.
    if (d.logging) {
        Transfer t;
        t.pid = rq.pid;
        t.node = node;
        t.kind = rq.kind <= Transfer::Other ? static_cast<Transfer::Kind>(rq.kind) : Transfer::Other;
        t.ep = rq.ep;
        t.requested = rq.length;
        t.result = o.result;
        t.err = o.err;
        // Bit 7 gives the direction, in the endpoint for bulk and in the request type for control.
        // Outgoing data is logged even when the request failed.
        bool out = (rq.kind == Transfer::Bulk && !(rq.ep & 0x80)) ||
                   (rq.kind == Transfer::Control && !(rq.requestType & 0x80));
        t.data = out ? outData : inData;
        t.timeoutMs = rq.timeoutMs;
        t.requestType = rq.requestType;
        t.request = rq.request;
        t.value = rq.value;
        t.index = rq.index;
        t.ioctlCode = rq.ioctlCode;
        d.log.push_back(std::move(t));
    }
    d.observers.notify_all();
    return {o.result, o.err, static_cast<uint32_t>(inData.size())};
}

std::vector<uint8_t> deviceDescriptor(const DeviceConfig& s)
{
    auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xff); };
    auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    // An empty text gets index 0, in step with descriptorFor, which stalls a request for it.
    auto index = [](const std::u16string& text, uint8_t i) { return text.empty() ? uint8_t{0} : i; };
    return {kDeviceDescLen, kDescDevice, lo(kBcdUsb), hi(kBcdUsb), 0, 0, 0, kMaxPacket0,
            lo(s.vid), hi(s.vid), lo(s.pid), hi(s.pid), lo(kBcdDevice), hi(kBcdDevice),
            index(s.manufacturer, kManufacturerIndex), index(s.product, kProductIndex),
            index(s.serial, kSerialIndex), kConfigurations};
}

// ---- Device: the test's handle on a device -------------------------------------

Device::Device(std::shared_ptr<DeviceState> s) : s_(std::move(s)), scanner_(s_.get()) {}
Device::~Device() = default;

const std::string& Device::node() const { return s_->node; }
const DeviceConfig& Device::config() const { return s_->config; }
ScannerModel& Device::scanner() { return scanner_; }

// Messages leave in the order queued, whatever their delays: one without delay still waits behind
// an earlier one due in 500 ms.
void Device::queueIn(std::vector<uint8_t> message, std::chrono::milliseconds delay)
{
    std::lock_guard lk(s_->m);
    s_->in.push_back({std::move(message), 0, Clock::now() + delay});
    s_->notifyLocked();
}

// Ends a waiting read with EPIPE at once. Queued messages survive the stall and can be read once
// it is lifted.
void Device::setStall(unsigned ep, bool stalled)
{
    std::lock_guard lk(s_->m);
    if (stalled)
        s_->stalls.insert(ep);
    else
        s_->stalls.erase(ep);
    s_->notifyLocked();
}

bool Device::stalled(unsigned ep) const
{
    std::lock_guard lk(s_->m);
    return s_->stalls.count(ep) != 0;
}

void Device::failNext(Transfer::Kind kind, int err, unsigned count)
{
    std::lock_guard lk(s_->m);
    auto& q = s_->failures[kind];
    // Failures add up in order: EIO twice and then EPIPE once fail three requests of that kind. A
    // read already waiting is past the check and is not affected.
    q.insert(q.end(), count, err);
}

void Device::unplug(bool removeNode)
{
    {
        std::lock_guard lk(s_->m);
        s_->unplugLocked();
    }
    if (removeNode)
        unlink(s_->node.c_str());
}

bool Device::unplugged() const
{
    std::lock_guard lk(s_->m);
    return s_->gone;
}

// A partly read message counts as one, and records the scan job has yet to generate are not
// counted.
size_t Device::queuedIn() const
{
    std::lock_guard lk(s_->m);
    return s_->in.size();
}

std::vector<Transfer> Device::transfers() const
{
    std::lock_guard lk(s_->m);
    return s_->log;
}

void Device::clearTransfers()
{
    std::lock_guard lk(s_->m);
    s_->log.clear();
}

void Device::setLogging(bool on)
{
    std::lock_guard lk(s_->m);
    s_->logging = on;
}

// The predicate runs with the device lock held, so it must not call Device or ScannerModel methods
// that take it. It is tried before any waiting, and its last value is returned on time-out.
bool Device::waitForTransfers(const std::function<bool(const std::vector<Transfer>&)>& pred,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(s_->m);
    return s_->observers.wait_for(lk, timeout, [&] { return pred(s_->log); });
}

bool Device::waitForPendingRead(std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(s_->m);
    // True once a bulk read has found nothing to deliver and is about to give up the lock, so a
    // test can then queue data, stall or unplug under a blocked read.
    return s_->observers.wait_for(lk, timeout, [&] { return s_->pendingReads > 0; });
}

} // namespace usbsim
