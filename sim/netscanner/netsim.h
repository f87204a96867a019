/*
 * The simulated network scanner: listens on ADDRESS:5000 (attribute
 * queries), ADDRESS:80 (HTTP scan control) and ADDRESS:2080 (scan data),
 * with ADDRESS one of the sandbox's loopback addresses 127.0.0.N, and
 * answers as scripted.
 *
 * Every accepted connection runs on a thread of its own through the
 * handler of its port. A handler reads the request through a Link, which
 * records every byte the peer sent, then plays a Reply: segments, each sent
 * with one send after its own pause, then a close or a silent hold. Ports
 * 5000 and 80 have built-in handlers that parse the daemon's requests and
 * pick one-shot replies (first in, first out) before the standing answer of
 * the request kind. Port 2080 takes whatever handler is set (scan jobs plug
 * in there); by default it only holds the connection and records.
 *
 * When a handler returns, the scanner ends its side with a FIN and goes on
 * reading until the peer closes, so nothing the daemon sends is lost and no
 * unread byte turns the close into a reset; a reply that ends in a reset
 * resets the connection instead.
 */
#ifndef ZARV_NETSIM_H
#define ZARV_NETSIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netsim {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

constexpr uint16_t kOslPort = 5000;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kDataPort = 2080;
constexpr const char* kDefaultAddress = "127.0.0.2";

Bytes bytes(std::string_view text);

struct Segment {
    Bytes bytes;
    milliseconds delay{0}; // pause before this segment goes out
    bool gate = false;     // before it (and its pause), wait for Scanner::release()
};

// What the scanner does once it has read a request.
struct Reply {
    std::vector<Segment> segments;
    // After the last segment: close with a FIN, hold the connection, or
    // reset it (RST, whatever the peer sent or has yet to read).
    enum class Then { Close, Hold, Reset } then = Then::Close;
    milliseconds holdFor{60000}; // Hold: the longest the scanner waits for the peer to close

    static Reply of(Bytes whole);                                   // one segment, then close
    static Reply of(std::string_view whole) { return of(bytes(whole)); }
    // Explicit pieces: the first at once, every later one after `gap`.
    static Reply pieces(const std::vector<std::string>& parts, milliseconds gap);
    // `whole` cut into `count` pieces of about equal size, `gap` apart.
    static Reply split(const Bytes& whole, size_t count, milliseconds gap);
    static Reply silence();      // nothing, the connection held until the peer closes
    static Reply closeAtOnce();  // nothing, the connection closed
    Reply& thenHold() { then = Then::Hold; return *this; }
    Reply& thenReset() { then = Then::Reset; return *this; }
};

// Attribute answer framing: a 4-byte big-endian length, then the text.
Bytes oslAnswer(std::string_view text);
Bytes oslAnnounce(uint32_t announced, std::string_view text); // any length in front of any text

// An HTTP response with a Content-Length header and `body`.
Bytes httpResponse(std::string_view body, int status = 200);

enum class HttpKind { Capabilities, FeederStatus, ScanStart, ScanAbort, Other };
const char* httpKindName(HttpKind kind);

struct OslRequest {
    uint32_t announced = 0; // the length prefix
    std::string text;       // the XML text
    int requestID = 0;      // 0 when the text names none
    std::string objName, attribName;
};

struct HttpRequest {
    HttpKind kind = HttpKind::Other;
    std::string requestLine;
    std::string head; // up to and including the blank line
    std::string body; // Content-Length bytes after it
};

struct ConnectionRecord {
    uint16_t port = 0;
    size_t index = 0;         // order of acceptance on its port
    Bytes received;           // every byte the peer sent, in order
    bool peerClosed = false;  // the peer ended the stream (close or reset)
    bool ended = false;       // the scanner is done with the connection
    std::optional<HttpKind> kind; // port 80: the request it carried
    std::string text() const { return {received.begin(), received.end()}; }
};

// ---- scan data on port 2080 ----
//
// A data connection carries a 20-byte opening header (the opening block's
// length as 6 ASCII digits at offset 8) and that block, then records: an
// 18-byte header, either a marker text or a data header with the length of
// the page data that follows as 6 ASCII digits at offset 6.

constexpr size_t kOpeningHeaderLen = 20;
constexpr size_t kRecordHeaderLen = 18;
constexpr size_t kMaxBlock = 999999; // what 6 digits can announce

Bytes openingHeader(std::string_view lengthField); // the 6-character field as given
Bytes recordHeader(std::string_view lengthField);  // a data or page header, field as given
Bytes lengthField(size_t length);                  // 6 zero-padded digits
Bytes pageMarker();
Bytes endMarker();
Bytes cancelMarker();

// A scan job as the scanner streams it on one data connection: pieces in
// order, each sent with one send after its own pause. Unless it ends in a
// close, the scanner then waits for the daemon to close the connection.
class DataJob {
public:
    DataJob(); // the opening header and a 16-byte opening block
    // Replaces the opening with the header's field and `block` as given.
    DataJob& opening(std::string_view lengthField, const Bytes& block);
    DataJob& page(const Bytes& headerBlock = {});          // page marker, page header, its block
    DataJob& data(const Bytes& block);                     // a data header and its block
    DataJob& dataField(std::string_view lengthField, const Bytes& block); // header field as given
    DataJob& pageData(const Bytes& page, size_t blockSize); // a page in blocks of `blockSize`
    DataJob& raw(const Bytes& b);
    DataJob& done() { return raw(endMarker()); }
    DataJob& cancel() { return raw(cancelMarker()); }
    // The next data block goes out in two halves, the second `delay` later.
    DataJob& lateSecondHalf(milliseconds delay);
    // A data header announcing `announced` bytes, `sent` of them, then a close.
    DataJob& closeInBlock(size_t announced, size_t sent);
    DataJob& pause(milliseconds delay); // before the next piece
    DataJob& hold();                    // the next piece waits for Scanner::release()
    DataJob& closeHere();               // the scanner closes after what came so far
    Reply reply() const;

private:
    Bytes openingBytes_;
    std::vector<Segment> segments_;
    milliseconds nextDelay_{0};
    bool nextGate_ = false;
    milliseconds lateHalf_{0};
    bool close_ = false;
    void add(Bytes b);
};

// Pages as a whole job: each page announced by a page marker and sent in
// blocks of `blockSize`, then the end marker.
DataJob pagesJob(const std::vector<Bytes>& pages, size_t blockSize);

struct ScannerState;

// One accepted connection as its handler sees it. Waits end early when the
// peer closes or the scanner stops.
class Link {
public:
    uint16_t port() const { return port_; }
    // Reads until at least `n` bytes have come in all; false if they did not.
    bool readTotal(size_t n, milliseconds wait);
    // Reads until `marker` has come, within `limit` bytes; the offset behind it.
    std::optional<size_t> readUntil(std::string_view marker, size_t limit, milliseconds wait);
    const Bytes& received() const { return in_; }
    bool send(const Bytes& b);
    bool pause(milliseconds d); // false when the scanner stops
    bool awaitRelease();        // a held data job: until Scanner::release(); false when the scanner stops
    // Reads (and records) until the peer closes or `limit` passes.
    void hold(milliseconds limit);
    void play(const Reply& reply);
    void setKind(HttpKind kind);
    bool peerClosed() const { return peerClosed_; }

    Link(ScannerState* s, size_t record, int fd, uint16_t port) : s_(s), record_(record), fd_(fd), port_(port) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    void finish(); // FIN, then read until the peer closes (bounded); called by the scanner
    void reset();  // the close that follows sends an RST instead, and finish() does nothing

private:
    int readSome(milliseconds wait); // bytes read, 0 closed, -1 time-out or stop
    ScannerState* s_;
    size_t record_;
    int fd_;
    uint16_t port_;
    Bytes in_;
    bool peerClosed_ = false;
    bool finished_ = false;
};

using PortHandler = std::function<void(Link&)>;

class Scanner {
public:
    // Listens on `address` at each of `ports`; throws std::system_error.
    explicit Scanner(std::string address = kDefaultAddress,
                     std::vector<uint16_t> ports = {kOslPort, kHttpPort, kDataPort});
    ~Scanner(); // stops every thread and closes every socket
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    const std::string& address() const { return address_; }

    // Port 5000: one-shot replies first in, first out, then the standing answer.
    void scriptOsl(Reply reply);
    void setOslDefault(std::function<Reply(const OslRequest&)> answer);
    // Port 80, per request kind.
    void scriptHttp(HttpKind kind, Reply reply);
    void setHttpDefault(HttpKind kind, Reply reply);
    // Standing answers in short: the capabilities body, the last byte of the
    // feeder status response, the RESULT of a scan start.
    void setCapabilities(std::string_view body);
    void setFeederStatus(char last);
    void setStartResult(int result);

    // Port 2080: one-shot jobs first in, first out, one per data
    // connection, then the standing job (by default the opening alone, the
    // connection then held until the daemon closes it).
    void scriptData(const DataJob& job);
    void setDataDefault(const DataJob& job);
    // Refuses connections to port 2080 (nothing listens there) until the
    // daemon has made `attempts` connection attempts 500 ms apart after the
    // next scan-start answer: the port opens again halfway between attempt
    // `attempts` and the one after it. Returns once the port is closed.
    void refuseData(int attempts);
    // Lets one held data job go on past its hold().
    void release();

    // Replaces the handler of a port (before connections arrive there).
    void setHandler(uint16_t port, PortHandler handler);

    std::vector<ConnectionRecord> connections(uint16_t port) const;
    size_t connectionCount(uint16_t port) const;
    // Waits until `n` connections of the port have ended.
    bool waitForEnded(uint16_t port, size_t n, milliseconds wait) const;
    // The requests that the built-in handlers parsed, in order.
    std::vector<OslRequest> oslRequests() const;
    std::vector<HttpRequest> httpRequests() const;

private:
    std::string address_;
    std::unique_ptr<ScannerState> s_;
};

// The standing answers a new Scanner starts with.
std::string defaultCapabilities();
Reply defaultOslAnswer(const OslRequest& request);

} // namespace netsim

#endif
