/*
 * The usbfs stand-in: a simulated USB bus with scriptable devices and a
 * simulated scanner, served to the ioctl bridge (libzarv_usbfs_bridge.so)
 * over a UNIX stream socket.
 *
 * A device is a regular file root/BBB/DDD holding its 18-byte descriptor, so
 * the program under test opens and reads it with the real system calls; only
 * its usbfs ioctls travel to the Bus. The Bus answers them as the kernel and
 * the device would: a bulk IN read takes bytes from at most one device
 * message (min(asked, rest of the message)), so the end of a message is the
 * short packet that ends a chunked read.
 *
 * The scanner model is pull-driven: the records of a running scan job are
 * made one by one when the IN endpoint runs dry, so an abort drops exactly
 * the records that the scanner had not yet sent, and a hold point stops the
 * stream deterministically.
 */
#ifndef ZARV_USBSIM_H
#define ZARV_USBSIM_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testpage.h"
#include "usbcommanddef.h"

namespace usbsim {

constexpr const char* kSocketEnv = "ZARV_USBSIM_SOCKET";               // read only by the ioctl bridge
constexpr const char* kDefaultSocket = "/opt/.zarvsim/usbfs.sock";     // inside the sandbox's private /opt

constexpr unsigned kEpOut = 0x02;  // scanner requests
constexpr unsigned kEpIn = 0x82;   // scanner responses and scan records

// One usbfs request that a client process made, in the order the Bus
// completed them (a blocked read is logged when it ends).
struct Transfer {
    pid_t pid = 0;                // the process that made it (connection vs data process)
    std::string node;             // device node path
    enum Kind { Control, Bulk, ClearHalt, ResetEp, Reset, Claim, Release, Ioctl, Other } kind = Other;
    unsigned ep = 0;              // endpoint for Bulk/ClearHalt/ResetEp; interface for Claim/Release/Ioctl
    unsigned requested = 0;       // bytes asked for (IN) or offered (OUT); wLength for Control
    int result = 0;               // what the ioctl returned
    int err = 0;                  // errno when result < 0 (ETIMEDOUT, EPIPE, ENODEV, ...);
                                  // ECANCELED: the caller went away while it waited
    std::vector<uint8_t> data;    // bytes moved: OUT as written, IN as delivered
    unsigned timeoutMs = 0;       // the transfer's own time-out
    // Control only: the setup packet.
    uint8_t requestType = 0, request = 0;
    uint16_t value = 0, index = 0;
    unsigned ioctlCode = 0;       // Ioctl: the ioctl_code; Other: the raw request number

    bool isIn() const { return kind == Bulk ? (ep & 0x80) != 0 : (requestType & 0x80) != 0; }
};

struct DeviceConfig {
    std::string root = "/dev/bus/usb"; // or "/proc/bus/usb"
    int bus = 1, address = 2;          // node = root/BBB/DDD ("001/002")
    uint16_t vid = 0x1209, pid = 0x0001;
    std::u16string manufacturer, product, serial; // empty string => string index 0 (no such string)
    std::vector<uint16_t> langids = {0x0409};     // string descriptor 0
    std::optional<std::vector<uint8_t>> rawLangDescriptor; // exact bytes of descriptor 0 (e.g. 2 bytes)
    std::map<uint8_t, std::vector<uint8_t>> rawStrings;    // exact bytes of string descriptor N (N >= 1)
    std::optional<std::vector<uint8_t>> nodeContent;       // node file bytes instead of the descriptor
    mode_t nodeMode = 0666;
    bool scanner = true;               // attach the scanner command model
    bool kernelDriverBound = false;    // USBDEVFS_DISCONNECT succeeds (else ENODATA)
};

// The 18-byte device descriptor that a config gives (string indexes 1/2/3 or 0).
std::vector<uint8_t> deviceDescriptor(const DeviceConfig& config);

struct Answer {                        // how the scanner answers one request
    uint8_t flags = SCAN_ANSWER_GOOD;
    uint8_t reserved = 0;              // feeder status for the feeder status command
    std::vector<uint8_t> body;         // bytes after the 8-byte header
    std::optional<uint16_t> dataSize;  // announced length if not body.size()
    std::chrono::milliseconds delay{0};// wait before the answer is queued
    bool silent = false;               // no answer at all
    std::vector<std::vector<uint8_t>> before; // messages queued ahead of the answer
                                              // (left-over scan records, a stale abort answer)

    // Shorthands (designated initializers trip -Wmissing-field-initializers).
    static Answer withFlags(uint8_t f) { Answer a; a.flags = f; return a; }
    static Answer none() { Answer a; a.silent = true; return a; }
    static Answer after(std::chrono::milliseconds d) { Answer a; a.delay = d; return a; }
};

// One device message: header 1B <class> <code> 00 <dataSize LE16> <flags> <reserved> + body.
std::vector<uint8_t> responseMessage(uint8_t cmdCode, const Answer& a = {}, uint8_t cmdClass = SCAN_CMD_CLASS);
std::vector<uint8_t> abortAnswer();   // 1B 53 0F 00 00 00 80 00

// A 31-byte scan record (header and record body) as the scanner sends it.
std::vector<uint8_t> scanRecord(uint8_t status, uint16_t dataSize = 23,
                                uint32_t width = 0, uint32_t height = 0);

struct Page {
    std::vector<uint8_t> data;         // what the scanner sends as page data
    uint32_t width = 0, height = 0;    // carried in the record bodies
    // A scanned page, made when it begins (data stays empty): raw rows as
    // they are sent, or a JPEG file at `jpegQuality` when that is above 0.
    std::shared_ptr<const testpage::Renderer> rows;
    int jpegQuality = 0;
    int sheet = -1;                    // the sheet of the feeder's stack it takes out, -1: none

    Page(std::vector<uint8_t> bytes = {}, uint32_t w = 0, uint32_t h = 0) : data(std::move(bytes)), width(w), height(h) {}
};

struct ScanJob {                       // what a scan start makes the scanner send
    std::vector<Page> pages;
    size_t recordPayload = 4096;       // page bytes per data record (at most 65535 - 23)
    std::chrono::milliseconds recordDelay{0}; // pause before each record

    // Scripted fault, at most one. It strikes once `faultAfter` data records
    // of the job have been sent (counted over all pages), at the first record
    // boundary from the begin of the first page on.
    enum class Fault {
        None,
        Jam,          // a record with status 5 (paper jam), then the job ends
        Cancel,       // status 3 (aborted by request), then the job ends
        OutOfMemory,  // status 2 (aborted, out of memory), then the job ends
        Unplug,       // the device is unplugged; every call fails with ENODEV
        Hold,         // the scanner stops sending until ScannerModel::release()
    } fault = Fault::None;
    size_t faultAfter = 0;
    bool endsInJam = false;            // a paper jam record where the end-of-data record would be
};

// Generated test pages that look like scanned documents (page number in
// large figures, grid, rulers, text-like bars, colour strip), RGB, JPEG-encoded
// when `jpeg` (a viewable .jpg), raw otherwise; the same settings give the same bytes.
ScanJob makeTestJob(int pages, bool jpeg, int width = 320, int height = 240);
// The shared test pages under the names the USB tests know.
inline std::vector<uint8_t> testPageRgb(int page, int width, int height) { return testpage::rgb(page, width, height); }
using testpage::encodeJpeg;

// What lies in a scanner that scans as a real one does: its scans follow
// the lock request (resolution, area, depth, compression, brightness,
// contrast) and show testpage's document. The flatbed holds one sheet; the
// feeder a stack of sheets, each scanned once (both sides on a duplex
// scanner when the lock asks for duplex), after which it reports empty and a
// feeder job ends without a page; a jammed sheet stops the job with a jam
// record and the feeder reports the jam from then on. A lock or start from another process while
// one process holds the scanner (from its lock to its unlock, a reset, or
// its end) is answered busy; so is a start while a job runs.
struct Document {
    testpage::Stack stack;
    size_t recordPayload = 32768;      // page bytes per data record
    std::chrono::milliseconds recordDelay{0};
};

// The scan that a lock request (the 55 bytes from its header on) asks for,
// the page number printed aside; none when it is not a lock request.
std::optional<testpage::Scan> lockedScan(const std::vector<uint8_t>& lockRequest, testpage::Paper paper);
// Whether that lock asks for JPEG, and at which quality.
std::optional<int> lockedJpegQuality(const std::vector<uint8_t>& lockRequest);

struct DeviceState;   // shared by a Device, its ScannerModel and the Bus threads

class ScannerModel {                   // parses requests on 0x02, queues answers on 0x82
public:
    // Answers are chosen by command class and code; 0x53 for all but power-on (0x44, code 0x04).
    void script(uint8_t cmdCode, Answer a, uint8_t cmdClass = SCAN_CMD_CLASS);     // one-shot, FIFO per command
    void setDefault(uint8_t cmdCode, Answer a, uint8_t cmdClass = SCAN_CMD_CLASS); // standing answer
    void setJob(ScanJob job);                     // records sent after each scan start is answered
    void loadDocument(Document doc);              // scans as a real scanner does (above); a job set later wins
    int sheetsLeft() const;                       // sheets still in the feeder
    std::vector<std::vector<uint8_t>> requests() const; // each complete request, exact bytes
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    bool jobRunning() const;                      // a job has records left to send
    size_t scansStarted() const;                  // scan starts answered with a job
    bool waitForHold(std::chrono::milliseconds timeout) const; // the job stopped at its Hold fault
    void release();                               // go on after a Hold
    explicit ScannerModel(DeviceState* s) : s_(s) {}
private:
    DeviceState* s_;
};

class Device {
public:
    const std::string& node() const;
    const DeviceConfig& config() const;
    void queueIn(std::vector<uint8_t> message, std::chrono::milliseconds delay = {}); // one device message on 0x82
    void setStall(unsigned ep, bool stalled);     // stalled endpoint: bulk fails with EPIPE
    bool stalled(unsigned ep) const;
    void failNext(Transfer::Kind kind, int err, unsigned count = 1); // next calls of a kind fail with err
    void unplug(bool removeNode = false);         // every call fails with ENODEV, blocked reads wake
    bool unplugged() const;
    size_t queuedIn() const;                      // messages (or their rests) waiting on 0x82
    std::vector<Transfer> transfers() const;
    void clearTransfers();
    void setLogging(bool on);                     // off: keep no Transfer records (long benches)
    bool waitForTransfers(const std::function<bool(const std::vector<Transfer>&)>& pred,
                          std::chrono::milliseconds timeout) const;
    bool waitForPendingRead(std::chrono::milliseconds timeout) const; // a bulk IN read is blocked
    ScannerModel& scanner();

    explicit Device(std::shared_ptr<DeviceState> s);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    const std::shared_ptr<DeviceState>& state() const { return s_; }
private:
    std::shared_ptr<DeviceState> s_;
    ScannerModel scanner_;
};

class Bus {                                     // serves the bridge's channels on a UNIX socket, one thread each
public:
    explicit Bus(std::string socketPath = kDefaultSocket); // throws std::system_error
    ~Bus();                                     // stops and joins every thread, removes socket and nodes
    Device& add(DeviceConfig config);               // creates the node file holding the 18-byte descriptor
    Device* find(const std::string& node);      // by node path, or null
    const std::string& socketPath() const;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace usbsim

#endif
