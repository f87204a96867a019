/*
 * Client side of the scan daemon's command protocol on 127.0.0.1:55200.
 *
 * One Client is one TCP connection. Every call sends one command (code and
 * request record in a single send, because the daemon takes the request from
 * one receive) and reads its exact reply with a bounded wait. Nothing throws:
 * every outcome is a value, either the reply or an Error saying what went
 * wrong on the wire. A reply whose result is not 0 is still a reply; only the
 * transport fails with an Error.
 *
 * The protocol has no framing, so a reply that never comes (short request,
 * unknown code, CMD_DELETE_FILE) can only be observed as silence: see
 * expectSilence().
 */
#ifndef ZARV_CLIENT_ZARVCLIENT_H
#define ZARV_CLIENT_ZARVCLIENT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commDef.h"
#include "jobrecord.h"
#include "names.h"
#include "spoolfile.h"

namespace zarv::client {

using std::chrono::milliseconds;

constexpr const char* kDaemonAddress = "127.0.0.1";
constexpr uint16_t kDaemonPort = 55200;
constexpr int kMaxFoundDevices = 64; // size of the daemon's device table

enum class ErrorCode {
    ConnectFailed, // nobody accepted within the wait
    NotConnected,  // the Client holds no socket
    SendFailed,    // send(2) failed or sent less than the whole command
    Timeout,       // the reply did not arrive (completely) within the wait
    Closed,        // the daemon closed the connection before the reply was complete
    RecvFailed,    // recv(2) or poll(2) failed
    Malformed,     // the reply makes no sense (e.g. a device count the table cannot hold)
    Stopped,       // the caller's stop predicate ended the wait
};

struct Error {
    ErrorCode code;
    int sysErrno = 0;   // errno of the failing call, where there was one
    size_t received = 0; // bytes of the awaited reply that did arrive
};

const char* errorName(ErrorCode code);
std::string describe(const Error& e);

// A reply or an Error. Small on purpose: ok(), value(), error().
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(error) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }
    T valueOr(T fallback) const { return ok() ? value() : fallback; }

private:
    std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>; // success without a value

// What the connection showed during a quiet window.
enum class Silence {
    Quiet,  // no byte arrived and the connection is still open
    Data,   // at least one byte arrived (it is left unread)
    Closed, // the daemon closed the connection
    Failed, // poll or recv failed
};
const char* silenceName(Silence s);

// A network scan start takes the daemon up to about 160 s before it
// replies: 5 s each to connect to the scanner and send the form, ten 5 s
// receives for its RESULT, eleven data-connection attempts of up to 5 s with a
// 500 ms pause after each, then up to four 5 s receives each for the data
// connection's opening header and its block. The client waits longer than
// that, so a slow scanner's job is never given up while the daemon still
// starts it.
constexpr milliseconds kNetworkStartWait{180000};

struct Timeouts {
    milliseconds reply{40000};  // a command's reply; the scanner's own waits reach 15 s
    milliseconds record{120000}; // one record reply of a running scan job
    milliseconds abortQuiet{300}; // quiet that ends the abort's reply stream
    // A network scanner command: up to 5 s for the connection and 5 s per
    // receive, and an attribute query spends up to 11 receives on its answer.
    milliseconds network{75000};
    milliseconds networkStart{kNetworkStartWait};
};

// What a long wait listens to while it waits, both optional: `stop` is asked
// every `slice` and ends the wait (ErrorCode::Stopped) when it says so;
// `tick` hears how long the wait has lasted, once per slice.
struct Watch {
    std::function<bool()> stop;
    std::function<void(milliseconds waited)> tick;
    milliseconds slice{100};
};

// One device of a find reply, text fields cut at their terminator (or field end).
struct FoundDevice {
    int fd = -1;
    int vid = 0;
    int pid = 0;
    std::string manufacturer, product, serial;
};
FoundDevice toFoundDevice(const USBFindDevRes& res);

struct FindReply {
    int count = 0;                    // as sent: -1 when the daemon could not search
    std::vector<FoundDevice> devices; // exactly max(count, 0) entries
    std::vector<USBFindDevRes> raw;   // the records byte for byte
};

// An attribute query's reply: the 8-byte head and the answer that follows it.
struct OslReply {
    int result = 0;
    int bufferLen = 0;          // as sent
    std::vector<uint8_t> answer; // exactly max(bufferLen, 0) bytes
};
constexpr int kMaxOslAnswer = 8192; // the daemon's answer buffer

// The record that names a network scanner: its dotted-quad address (cut to
// 15 characters) and a data-connection descriptor (-1: none).
ZarvSocket scannerSocket(std::string_view ip, int tcpFromScanner = -1);

// Scan settings with readable names; toSettingInfo() makes the wire record.
struct ScanSettings {
    unsigned char bitDepth = 24; // 1 black and white, 8 grey, anything else colour
    CompressionType compression = COMPRESSION_JPEG;
    unsigned int width = 2480, height = 3508; // scan area, as the scanner counts it
    unsigned int xStart = 0, yStart = 0;
    unsigned short xResolution = 300, yResolution = 300;
    bool feeder = false;
    bool multiPage = true; // with the feeder: multi-page feed (isClient)
    unsigned char backgroundRemoval = 0, backgroundRemovalParam = 0;
    unsigned char brightness = 50, contrast = 50;
};
SettingInfo toSettingInfo(const ScanSettings& s);

// Bounded copy of text into a fixed field, always terminated.
template <size_t N>
void copyText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}
// Text of a fixed field, never read past its end.
std::string fieldText(const char* field, size_t width);

class Client {
public:
    // Connects to the daemon, retrying while nobody listens, for at most `wait`.
    static Result<Client> connect(milliseconds wait = milliseconds(10000),
                                  const char* address = kDaemonAddress, uint16_t port = kDaemonPort);
    // One attempt, never retried: a refusal fails at once, and a connection
    // nobody takes (a full backlog) fails after `wait`.
    static Result<Client> connectOnce(milliseconds wait, const char* address = kDaemonAddress,
                                      uint16_t port = kDaemonPort);

    Client() = default;
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    bool connected() const { return fd_ >= 0; }
    int socket() const { return fd_; }
    void close();
    Status shutdownWrite(); // half-close: the daemon reads end of stream
    Timeouts& timeouts() { return timeouts_; }
    // A watch on every wait for a command's reply (not on the record
    // replies of a job, which JobStream reads with a watch of its own); its
    // tick can tell a person what the program waits for.
    void watchReplies(Watch w) { replyWatch_ = std::move(w); }
    // The code of the last command sent, or -1.
    int64_t lastCommand() const { return lastCommand_; }

    // ---- raw layer ----
    Status sendRaw(std::span<const uint8_t> bytes); // exactly one send(2)
    Status sendCommand(uint32_t code, std::span<const uint8_t> request);
    template <class Req>
    Status sendCommand(uint32_t code, const Req& req) {
        static_assert(std::is_trivially_copyable_v<Req>);
        return sendCommand(code, std::span(reinterpret_cast<const uint8_t*>(&req), sizeof req));
    }
    Result<std::vector<uint8_t>> readExact(size_t n, milliseconds wait);
    // Reads until `buf` is full, `wait` has passed or `watch` stops the wait;
    // `got` counts the bytes in it, across calls, so a read that ended early
    // can go on where it stopped.
    Status readInto(std::span<uint8_t> buf, size_t& got, milliseconds wait, const Watch& watch = {});
    template <class T>
    Result<T> readRecord(milliseconds wait) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto bytes = readExact(sizeof(T), wait);
        if (!bytes) return bytes.error();
        T out;
        std::memcpy(&out, bytes->data(), sizeof out);
        return out;
    }
    Result<int> readResult(milliseconds wait) { return readRecord<int>(wait); }
    Result<int> readResult() { return readResult(timeouts_.reply); }
    // Waits `window` for a byte without consuming it.
    Silence expectSilence(milliseconds window);
    // Reads everything until the daemon closes the connection (bounded by `wait`).
    Result<std::vector<uint8_t>> readUntilClosed(milliseconds wait);

    // ---- USB commands; Result<int> carries the reply's SANE_Status ----
    Result<FindReply> findDevices(int vid, int pid, bool compareWithPid);
    Result<FindReply> findDevices(int vid) { return findDevices(vid, 0, false); }
    Result<int> openDevice(int devfd);
    Result<int> closeDevice(int devfd);
    Result<int> clearHalt(int devfd, unsigned int ep);
    Result<int> resetEndpoint(int devfd, unsigned int ep);
    Result<int> lock(int devfd, const SettingInfo& info);
    Result<int> unlock(int devfd);
    Result<USBScanAdfStatusRes> feederStatus(int devfd);
    Result<int> powerOn(int devfd);
    Result<int> getScanSizes(int devfd);
    Result<USBScanDevicePropertiesRes> deviceProperties(int devfd);
    Result<USBReopenDevRes> reopenDevice(int devfd, int vid, int pid, std::string_view serial);

    // ---- network scanner queries ----
    Result<OslReply> attributeQuery(const ZarvSocket& scanner, OSL_CMD_TYPE type);
    Result<TCPADFStatusRes> networkFeederStatus(const ZarvSocket& scanner);
    Result<TCPDevPropertiesRes> networkCapabilities(const ZarvSocket& scanner);

    // ---- scan jobs ----
    // The start reply alone; record replies follow when its result is 0.
    Result<USBScanStartRes> startScan(int devfd);
    Result<USBScanRecordRes> nextRecord(milliseconds wait);
    Result<USBScanRecordRes> nextRecord() { return nextRecord(timeouts_.record); }
    // Start, then every record reply up to the one that ends the job (see
    // recordEndsJob). `onRecord` (optional) sees each record as it arrives.
    Result<ScanRun> runScan(int devfd,
                            const std::function<void(const USBScanRecordRes&)>& onRecord = {});
    // Abort and read what follows: k record replies (16 bytes each) still in
    // flight, then the 4-byte result. The two share the stream, so bytes are
    // collected until they total 16k+4 and a quiet window shows nothing more.
    Result<AbortReply> abortScan(int devfd, std::string_view fileName);
    // The abort alone; its reply is read with readAbortReply (JobStream::drainAbort).
    Status sendAbort(int devfd, std::string_view fileName);
    Status sendNetworkAbort(const ZarvSocket& scanner, std::string_view fileName);
    // What follows an abort: record replies still in flight, then the
    // result; the bytes of both, `alreadyRead` (the start of a record reply
    // read before the abort) first.
    Result<std::vector<uint8_t>> readAbortReply(std::span<const uint8_t> alreadyRead = {});
    // Network scan jobs. `scanner.tcpFromScanner` names the data connection
    // of this connection's previous network job (-1: none), which the start
    // closes first; the abort names the job by the socketDataFd of its start.
    // `watch` sees the wait for the start reply, which can be long (see
    // kNetworkStartWait); its stop is not asked, as the job cannot be aborted
    // before the reply names it.
    Result<TCPScanStartRes> startNetworkScan(const ZarvSocket& scanner, const SettingInfo& info,
                                             const Watch& watch = {});
    Result<TCPRecordRes> nextNetworkRecord(milliseconds wait);
    Result<TCPRecordRes> nextNetworkRecord() { return nextNetworkRecord(timeouts_.record); }
    Result<NetScanRun> runNetworkScan(const ZarvSocket& scanner, const SettingInfo& info,
                                      const std::function<void(const TCPRecordRes&)>& onRecord = {});
    Result<NetAbortReply> abortNetworkScan(const ZarvSocket& scanner, std::string_view fileName);
    // No reply exists for this command; success means it was sent.
    Status deleteFile(std::string_view path);
    // Deletes a job's spool files and confirms it: after the deletes, one
    // command with a reply (a close of no handle, which the daemon answers
    // with 0), so that every delete sent before it has been carried out
    // when the reply arrives. The value is the files still there afterwards
    // (empty: all gone); an Error when the confirming reply did not come or
    // was not 0.
    Result<std::vector<std::string>> deleteFilesAndConfirm(std::span<const std::string> paths);

private:
    explicit Client(int fd) : fd_(fd) {}
    template <class Req>
    Result<int> simple(uint32_t code, const Req& req);

    int fd_ = -1;
    Timeouts timeouts_{};
    Watch replyWatch_{};
    int64_t lastCommand_ = -1;
};

} // namespace zarv::client

#endif
