/*
 * Client side of the command protocol: sockets, bounded reads, typed calls.
 *
 * All waits run against one deadline per call and use poll(2), so a reply
 * that trickles in byte by byte still ends the call at the deadline. Sends
 * use MSG_NOSIGNAL: a daemon that went away turns into SendFailed, not a
 * SIGPIPE in the caller.
 */
#include "zarvclient.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zarv::client {

namespace {

using Clock = std::chrono::steady_clock;

// Pause between attempts in Client::connect, and also the time that must be left before the
// deadline for another attempt to be made.
constexpr milliseconds kConnectRetryPause{20};
constexpr int kMaxDeviceCount = 1024; // a count beyond this is no table the daemon keeps
// A send blocks only while the daemon reads nothing; this long, and the
// command fails instead of hanging the caller.
constexpr timeval kSendWait{40, 0};

// Never negative, because poll takes a negative timeout as an endless wait. Parts of a millisecond
// are cut off: with 0.4 ms left this gives 0, and poll checks once without waiting.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable or the deadline passes. 1 readable, 0 time-out, -1 error.
int waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew in each round, so signals that interrupt poll cannot
        // stretch the wait beyond the deadline.
        int r = poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // poll also reports a hang-up or a socket error here without being asked for it. The recv
        // that follows in the callers tells those apart from data.
        return r > 0 ? 1 : 0;
    }
}

// Returns a connected socket that the caller owns, or -1 with errno saying why.
int tryConnect(const sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // A command with no reply (delete) is followed at once by the next
        // one; without this, Nagle's algorithm holds that second small write
        // until the daemon's delayed acknowledgement, some 40 ms.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendWait, sizeof kSendWait);
        return fd;
    }
    // close may overwrite errno, and Client::connect decides by it whether to try again.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

} // namespace

const char* errorName(ErrorCode code) {
    switch (code) {
    case ErrorCode::ConnectFailed: return "connect failed";
    case ErrorCode::NotConnected: return "not connected";
    case ErrorCode::SendFailed: return "send failed";
    case ErrorCode::Timeout: return "timed out";
    case ErrorCode::Closed: return "connection closed";
    case ErrorCode::RecvFailed: return "receive failed";
    case ErrorCode::Malformed: return "malformed reply";
    case ErrorCode::Stopped: return "stopped";
    }
    return "unknown error";
}

// A time-out after 20 bytes reads "timed out after 20 bytes". The byte count and the system's
// error text are left out when they are zero.
std::string describe(const Error& e) {
    std::string s = errorName(e.code);
    if (e.received) s += " after " + std::to_string(e.received) + " bytes";
    if (e.sysErrno) s += std::string(" (") + std::strerror(e.sysErrno) + ")";
    return s;
}

const char* silenceName(Silence s) {
    switch (s) {
    case Silence::Quiet: return "quiet";
    case Silence::Data: return "data arrived";
    case Silence::Closed: return "closed";
    case Silence::Failed: return "failed";
    }
    return "?";
}

// Text that fills the whole field has no terminating zero. strnlen stops at width, so the read
// stays inside the field.
std::string fieldText(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

FoundDevice toFoundDevice(const USBFindDevRes& res) {
    FoundDevice d;
    d.fd = res.fd;
    d.vid = res.vid;
    d.pid = res.pid;
    d.manufacturer = fieldText(res.Manufacturer, sizeof res.Manufacturer);
    d.product = fieldText(res.Product, sizeof res.Product);
    d.serial = fieldText(res.SerialNumber, sizeof res.SerialNumber);
    return d;
}

SettingInfo toSettingInfo(const ScanSettings& s) {
    SettingInfo info;
    // Zeroing first gives padding and any field not set below a fixed value, since the struct
    // travels as raw bytes inside a request.
    std::memset(&info, 0, sizeof info);
    info.bitDepth = s.bitDepth;
    info.compType = s.compression;
    info.width = s.width;
    info.height = s.height;
    info.xStart = s.xStart;
    info.yStart = s.yStart;
    info.xResolution = s.xResolution;
    info.yResolution = s.yResolution;
    info.feederEnabled = s.feeder;
    info.backgroundRemoval = s.backgroundRemoval;
    info.backgroundRemovalParam = s.backgroundRemovalParam;
    info.BrightnessParam = s.brightness;
    info.ContrastParam = s.contrast;
    info.isClient = s.multiPage ? 1 : 0;
    return info;
}

ZarvSocket scannerSocket(std::string_view ip, int tcpFromScanner) {
    ZarvSocket s;
    std::memset(&s, 0, sizeof s);
    s.tcpFromScanner = tcpFromScanner;
    copyText(s.szScannerIP, ip);
    return s;
}

// ---- connection ----

Result<Client> Client::connect(milliseconds wait, const char* address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes a numeric IPv4 address only. A host name such as localhost fails here at
    // once with EINVAL and is not retried.
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return Error{ErrorCode::ConnectFailed, EINVAL};
    auto deadline = Clock::now() + wait;
    // The deadline is looked at only after an attempt has failed, so even a wait of 0 makes one
    // attempt.
    for (;;) {
        int fd = tryConnect(addr);
        if (fd >= 0) return Client(fd);
        int err = errno;
        // Refused means nobody listens yet: the daemon may still be starting.
        bool retry = err == ECONNREFUSED || err == EINTR || err == EAGAIN;
        // Gives up when the pause would run past the deadline. With a wait of 50 ms and instant
        // refusals, attempts fall at about 0, 20 and 40 ms; the one at 40 returns its error, as 60
        // lies beyond 50.
        if (!retry || Clock::now() + kConnectRetryPause > deadline)
            return Error{ErrorCode::ConnectFailed, err};
        std::this_thread::sleep_for(kConnectRetryPause);
    }
}

Result<Client> Client::connectOnce(milliseconds wait, const char* address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return Error{ErrorCode::ConnectFailed, EINVAL};
    // The socket starts non-blocking so that connect returns at once and the poll below can bound
    // the attempt by the caller's wait. Unlike connect, a refusal is final here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{ErrorCode::ConnectFailed, errno};
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            auto deadline = Clock::now() + wait;
            // A connect in progress reports its end as writable, whether it succeeded or failed.
            // SO_ERROR then tells which.
            pollfd p{fd, POLLOUT, 0};
            int r;
            while ((r = poll(&p, 1, remainingMs(deadline))) < 0 && errno == EINTR) {}
            socklen_t len = sizeof err;
            // poll sets no errno on a time-out, so ETIMEDOUT is filled in. Otherwise getsockopt
            // replaces EINPROGRESS in err with the outcome, 0 meaning connected.
            if (r <= 0) err = r == 0 ? ETIMEDOUT : errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) {
        ::close(fd);
        return Error{ErrorCode::ConnectFailed, err};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int on = 1; // as in tryConnect
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Client(fd);
}

// The source is left with fd_ at -1, so its destructor closes nothing and its later calls report
// NotConnected. Exactly one Client owns the descriptor at a time.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeouts_(other.timeouts_), replyWatch_(std::move(other.replyWatch_)),
      lastCommand_(other.lastCommand_) {}

Client& Client::operator=(Client&& other) noexcept {
    // Without this check a self-move would close the very connection it is meant to keep.
    if (this != &other) {
        // The connection held so far must be closed before fd_ is overwritten, or its descriptor
        // would leak.
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeouts_ = other.timeouts_;
        replyWatch_ = std::move(other.replyWatch_);
        lastCommand_ = other.lastCommand_;
    }
    return *this;
}

Client::~Client() { close(); }

// Can be called repeatedly: after the first call fd_ is -1, so the destructor cannot close a
// descriptor number that the system has since given to something else.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Ends the sending direction only. Replies can still be read afterwards, and fd_ stays open until
// close.
Status Client::shutdownWrite() {
    if (fd_ < 0) return Error{ErrorCode::NotConnected};
    if (::shutdown(fd_, SHUT_WR) != 0) return Error{ErrorCode::SendFailed, errno};
    return Done{};
}

// ---- raw layer ----

Status Client::sendRaw(std::span<const uint8_t> bytes) {
    if (fd_ < 0) return Error{ErrorCode::NotConnected};
    ssize_t n;
    do {
        // send reports EINTR only when no byte has been taken yet, so repeating it cannot send
        // part of a command twice.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error{ErrorCode::SendFailed, errno};
    // A loopback socket with room takes the whole command at once; a partial
    // send would split the request, which the daemon would drop.
    if (static_cast<size_t>(n) != bytes.size())
        return Error{ErrorCode::SendFailed, 0, static_cast<size_t>(n)};
    return Done{};
}

Status Client::sendCommand(uint32_t code, std::span<const uint8_t> request) {
    // Code and request are joined in one buffer so that a single send carries the whole command.
    // An empty request leaves just the four bytes of the code.
    std::vector<uint8_t> wire(sizeof code + request.size());
    std::memcpy(wire.data(), &code, sizeof code);
    if (!request.empty()) std::memcpy(wire.data() + sizeof code, request.data(), request.size());
    // Set before the send, so it names the command in question even when sending fails.
    lastCommand_ = code;
    return sendRaw(wire);
}

// Fills buf from offset got and moves got on as bytes arrive. A caller that keeps both can call
// again after Timeout or Stopped and lose nothing, which is how JobStream::next resumes a
// half-read reply. The wait covers the whole call, not each piece.
Status Client::readInto(std::span<uint8_t> buf, size_t& got, milliseconds wait, const Watch& watch) {
    if (fd_ < 0) return Error{ErrorCode::NotConnected};
    // With neither callback set there is no reason to wake early, and each wait may run up to the
    // deadline.
    bool watched = watch.stop || watch.tick;
    auto began = Clock::now();
    auto deadline = began + wait;
    while (got < buf.size()) {
        // Asked before every wait, the first included: a predicate that is already true ends the
        // call even if data is ready. A buffer that is already full never gets here and counts as
        // success.
        if (watch.stop && watch.stop()) return Error{ErrorCode::Stopped, 0, got};
        // With a slice of 100 ms and 250 ms left on a silent connection, the waits are about 100,
        // 100 and 50 ms.
        auto until = watched ? std::min(Clock::now() + watch.slice, deadline) : deadline;
        int w = waitReadable(fd_, until);
        if (w < 0) return Error{ErrorCode::RecvFailed, errno, got};
        if (w == 0) {
            // A wait that ran out may be just the end of a slice, so the real deadline is compared
            // before giving up.
            if (Clock::now() >= deadline) return Error{ErrorCode::Timeout, 0, got};
            if (watch.tick) watch.tick(std::chrono::duration_cast<milliseconds>(Clock::now() - began));
            continue;
        }
        // MSG_DONTWAIT keeps recv from blocking past the deadline should poll have announced data
        // that is no longer there. The EAGAIN that results goes back to the wait.
        ssize_t r = ::recv(fd_, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
        if (r == 0) return Error{ErrorCode::Closed, 0, got};
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Error{ErrorCode::RecvFailed, errno, got};
        }
        got += static_cast<size_t>(r);
    }
    return Done{};
}

Result<std::vector<uint8_t>> Client::readExact(size_t n, milliseconds wait) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    // On failure the bytes read so far are dropped with buf; only their number survives, in the
    // error.
    if (auto s = readInto(buf, got, wait, replyWatch_); !s) return s.error();
    return buf;
}

Silence Client::expectSilence(milliseconds window) {
    if (fd_ < 0) return Silence::Failed;
    int w = waitReadable(fd_, Clock::now() + window);
    if (w < 0) return Silence::Failed;
    if (w == 0) return Silence::Quiet;
    uint8_t b;
    // MSG_PEEK leaves the byte in the socket, so a later read still gets the whole reply.
    ssize_t r = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return Silence::Data;
    if (r == 0) return Silence::Closed;
    return Silence::Failed; // a reset shows up here as ECONNRESET
}

// Collects whatever arrives until the peer ends the connection, which is the success case here. If
// the deadline comes first, the bytes are dropped and the error carries their count.
Result<std::vector<uint8_t>> Client::readUntilClosed(milliseconds wait) {
    if (fd_ < 0) return Error{ErrorCode::NotConnected};
    std::vector<uint8_t> out;
    uint8_t chunk[4096];
    auto deadline = Clock::now() + wait;
    for (;;) {
        int w = waitReadable(fd_, deadline);
        if (w < 0) return Error{ErrorCode::RecvFailed, errno, out.size()};
        if (w == 0) return Error{ErrorCode::Timeout, 0, out.size()};
        ssize_t r = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0) return out;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // A reset ends the connection just as an orderly close does, so what was gathered
            // before it is returned.
            if (errno == ECONNRESET) return out;
            return Error{ErrorCode::RecvFailed, errno, out.size()};
        }
        out.insert(out.end(), chunk, chunk + r);
    }
}

Result<std::vector<uint8_t>> Client::readAbortReply(std::span<const uint8_t> alreadyRead) {
    if (fd_ < 0) return Error{ErrorCode::NotConnected};
    constexpr size_t kResult = sizeof(int);
    // Bytes of a begun record must be counted in. If 6 of its 16 were read before, that record's
    // rest and the result make 14 bytes, and 14 - 4 is no multiple of 16, so the end would not be
    // recognized.
    std::vector<uint8_t> bytes(alreadyRead.begin(), alreadyRead.end());
    // The reply deadline bounds the whole read, even if records never stop.
    auto deadline = Clock::now() + timeouts_.reply;
    for (;;) {
        // Possible ends are 4, 20, 36 bytes and so on. 20 bytes may be one record and the result,
        // or one record and the first 4 bytes of the next, so the size alone does not settle it.
        // The size test comes first because the subtraction is unsigned and would wrap below 4.
        bool complete = bytes.size() >= kResult && (bytes.size() - kResult) % kRecordReplySize == 0;
        // Once the bytes could end the reply, a quiet window decides; until
        // then keep reading up to the reply deadline.
        auto until = complete ? std::min(Clock::now() + timeouts_.abortQuiet, deadline) : deadline;
        int w = waitReadable(fd_, until);
        if (w < 0) return Error{ErrorCode::RecvFailed, errno, bytes.size()};
        if (w == 0) {
            // Only the overall deadline can run out with an incomplete count; a quiet window is
            // used for complete ones alone.
            if (!complete) return Error{ErrorCode::Timeout, 0, bytes.size()};
            return bytes;
        }
        uint8_t chunk[512];
        ssize_t r = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0) {
            // A close decides at once what the quiet window would otherwise decide: a fitting
            // count is a reply, any other is cut short.
            if (!complete) return Error{ErrorCode::Closed, 0, bytes.size()};
            return bytes;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return Error{ErrorCode::RecvFailed, errno, bytes.size()};
        }
        bytes.insert(bytes.end(), chunk, chunk + r);
    }
}

// ---- USB commands ----

template <class Req>
Result<int> Client::simple(uint32_t code, const Req& req) {
    // Shared path of the commands answered by a single int. That int is the daemon's own answer
    // and is passed on unjudged; an Error means that no answer was obtained.
    if (auto s = sendCommand(code, req); !s) return s.error();
    return readResult(timeouts_.reply);
}

Result<FindReply> Client::findDevices(int vid, int pid, bool compareWithPid) {
    USBFindDevReq req;
    std::memset(&req, 0, sizeof req);
    req.vid = vid;
    req.pid = pid;
    req.compareWithPID = compareWithPid;
    if (auto s = sendCommand(USB_FIND_DEV, req); !s) return s.error();
    // The reply is a count followed by that many records, and each read gets a fresh reply
    // deadline, so the total wait can grow with the count.
    auto count = readResult(timeouts_.reply);
    if (!count) return count.error();
    FindReply reply;
    reply.count = *count;
    // Checked before any record is read, so a senseless count cannot keep the loop reading. A zero
    // or negative count skips the loop and reaches the caller in reply.count with no devices.
    if (reply.count > kMaxDeviceCount) return Error{ErrorCode::Malformed, 0, sizeof(int)};
    for (int i = 0; i < reply.count; i++) {
        auto rec = readRecord<USBFindDevRes>(timeouts_.reply);
        if (!rec) {
            Error e = rec.error();
            // The error counts bytes of the failed record only, so the count field and the records
            // before it are added. A failure 10 bytes into the third record (i = 2) gives 4 + 2 *
            // sizeof(USBFindDevRes) + 10.
            e.received += sizeof(int) + static_cast<size_t>(i) * sizeof(USBFindDevRes);
            return e;
        }
        reply.devices.push_back(toFoundDevice(*rec));
        // Both lists grow together, so an index names the same device in devices and raw.
        reply.raw.push_back(*rec);
    }
    return reply;
}

Result<int> Client::openDevice(int devfd) { return simple(USB_OPEN_DEV, USBCommonReq{devfd}); }
// deleteFilesAndConfirm also uses this call, with a handle that belongs to no device, as a marker
// that the deletes sent before it are done. It relies on a reply of SANE_STATUS_GOOD in that case.
Result<int> Client::closeDevice(int devfd) { return simple(USB_CLOSE_DEV, USBCommonReq{devfd}); }
Result<int> Client::clearHalt(int devfd, unsigned int ep) { return simple(USB_CLEAR_DEV, USBClearDevEpReq{devfd, ep}); }
Result<int> Client::resetEndpoint(int devfd, unsigned int ep) { return simple(USB_RESET_DEVEP, USBResetDevEpReq{devfd, ep}); }
Result<int> Client::unlock(int devfd) { return simple(USB_SCAN_UNLOCK, USBCommonReq{devfd}); }
Result<int> Client::powerOn(int devfd) { return simple(USB_SCAN_POWERON, USBCommonReq{devfd}); }
Result<int> Client::getScanSizes(int devfd) { return simple(USB_SCAN_GETSIZES, USBCommonReq{devfd}); }

Result<int> Client::lock(int devfd, const SettingInfo& info) {
    USBScanLockReq req;
    // Clears padding too, so no leftover stack bytes go out with the request.
    std::memset(&req, 0, sizeof req);
    req.devfd = devfd;
    req.info = info;
    return simple(USB_SCAN_LOCK, req);
}

Result<USBScanAdfStatusRes> Client::feederStatus(int devfd) {
    if (auto s = sendCommand(USB_SCAN_ADFSTATUS, USBCommonReq{devfd}); !s) return s.error();
    return readRecord<USBScanAdfStatusRes>(timeouts_.reply);
}

Result<USBScanDevicePropertiesRes> Client::deviceProperties(int devfd) {
    if (auto s = sendCommand(USB_SCAN_DEVPROPERTIES, USBCommonReq{devfd}); !s) return s.error();
    return readRecord<USBScanDevicePropertiesRes>(timeouts_.reply);
}

Result<USBReopenDevRes> Client::reopenDevice(int devfd, int vid, int pid, std::string_view serial) {
    USBReopenDevReq req;
    // The zeroed request also fixes the bytes of SerialNumber that the text does not fill.
    std::memset(&req, 0, sizeof req);
    req.devfd = devfd;
    req.vid = vid;
    req.pid = pid;
    copyText(req.SerialNumber, serial);
    if (auto s = sendCommand(USB_REOPEN_DEV, req); !s) return s.error();
    return readRecord<USBReopenDevRes>(timeouts_.reply);
}

// ---- network scanner queries ----

Result<OslReply> Client::attributeQuery(const ZarvSocket& scanner, OSL_CMD_TYPE type) {
    TCPOSLReq req;
    std::memset(&req, 0, sizeof req);
    req.socket = scanner;
    req.type = type;
    if (auto s = sendCommand(TCP_SEND_OSL, req); !s) return s.error();
    // The reply is a fixed head followed by bufferLen bytes. The head gets the network deadline;
    // the answer then has a reply deadline of its own.
    auto head = readRecord<TCPOSLRes>(timeouts_.network);
    if (!head) return head.error();
    OslReply reply;
    reply.result = head->result;
    reply.bufferLen = head->bufferLen;
    // The limit is checked before readExact allocates a buffer of this size.
    if (reply.bufferLen > kMaxOslAnswer) return Error{ErrorCode::Malformed, 0, sizeof(TCPOSLRes)};
    // With a length of zero or below nothing more is read: answer stays empty, and the caller sees
    // the head's result and length as they came.
    if (reply.bufferLen > 0) {
        auto answer = readExact(static_cast<size_t>(reply.bufferLen), timeouts_.reply);
        if (!answer) {
            Error e = answer.error();
            // Counts from the start of the whole reply: a failure 5 bytes into the answer reports
            // sizeof(TCPOSLRes) + 5.
            e.received += sizeof(TCPOSLRes);
            return e;
        }
        reply.answer = std::move(answer).value();
    }
    return reply;
}

Result<TCPADFStatusRes> Client::networkFeederStatus(const ZarvSocket& scanner) {
    if (auto s = sendCommand(TCP_SCAN_ADFST, TCPCommonReq{scanner}); !s) return s.error();
    // Waits under the network deadline, as the head of attributeQuery does, where the USB
    // feederStatus uses the reply deadline.
    return readRecord<TCPADFStatusRes>(timeouts_.network);
}

Result<TCPDevPropertiesRes> Client::networkCapabilities(const ZarvSocket& scanner) {
    if (auto s = sendCommand(TCP_SCAN_DEVPROPERTIES, TCPCommonReq{scanner}); !s) return s.error();
    return readRecord<TCPDevPropertiesRes>(timeouts_.network);
}

} // namespace zarv::client
