// The simulated network scanner: listeners, connection threads, the Link a
// handler reads and writes through, and the built-in handlers of the
// attribute query and HTTP ports.
//
// One eventfd tells every poll that the scanner stops, and one condition
// variable wakes every pause, so the destructor ends each thread promptly.
#include "netsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace netsim {

namespace {

using Clock = std::chrono::steady_clock;

// Each wait for part of a request gets this long on its own: the four length bytes and then the
// text on the query port, the head and then the body on the HTTP port.
constexpr milliseconds kRequestWait{10000};  // a request must arrive within this
constexpr milliseconds kDrainLimit{30000};   // after our FIN, the peer must close within this
constexpr size_t kMaxOslRequest = 65536;     // a larger announced length is no request of ours
constexpr size_t kMaxHttpHead = 65536;
constexpr size_t kMaxHttpBody = 65536;
// Applied to accepted sockets as SO_SNDTIMEO. A blocked send() is not woken by stopFd, so this
// bounds how long a peer that stops reading can delay the join in the destructor.
constexpr int kSendTimeoutSec = 5;
// The most one recv() takes, and so also the most by which Link::readUntil can overshoot its
// limit.
constexpr size_t kReadChunk = 4096;

// Rounds down to whole milliseconds and never goes negative, because poll() takes a negative
// timeout as "wait for ever". A deadline already passed gives 0, which makes poll() look once and
// return.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Big-endian, the counterpart of oslAnnounce: the bytes 00 00 01 2C give 300. The caller must have
// at least four bytes at p.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The text between `open` and the next `close` in `text`, or "".
std::string between(const std::string& text, std::string_view open, std::string_view close) {
    // A missing opening or closing text gives "", the same as an empty value, so callers cannot
    // tell the two apart.
    size_t a = text.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Content-Length of a request head (0 without one), the key in any case.
size_t contentLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a header line, so a longer key that
    // merely ends in these words does not match.
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // The offset found in the lowered copy fits the original, since lowering keeps the length. 17
    // is the length of the search text: two for the line break, 14 for the key, one for the colon.
    // strtoul skips the blanks after it and gives 0 where no number follows.
    size_t value = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // The cap bounds what httpHandler waits for and stores: an announced 100000 counts as 65536.
    return std::min(value, kMaxHttpBody);
}

// The kind selects the script queue and the default reply in httpHandler. The prefixes end in a
// blank, so the whole path must match, and a query string after it makes the request Other. Starts
// and aborts share one path, and only the beginning of the body tells them apart.
HttpKind classify(const std::string& requestLine, const std::string& body) {
    if (startsWith(requestLine, "GET /netscan/capabilites ")) return HttpKind::Capabilities;
    if (startsWith(requestLine, "POST /cgi-bin/dynamic/printer/netscan/adfStatus.html ")) return HttpKind::FeederStatus;
    if (startsWith(requestLine, "POST /netscan/post "))
        return startsWith(body, "SCANTYPE=4") ? HttpKind::ScanAbort : HttpKind::ScanStart;
    return HttpKind::Other;
}

// A listening socket on `addr`, or -1 with errno set.
int makeListener(const sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        // close() may change errno, and callers build their error from it, so the value of the
        // failed call is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Exactly six characters of a length field.
std::string field6(std::string_view f) {
    // Only the length is checked, not that the characters are digits. A job can therefore announce
    // a malformed or untrue length on purpose, while the header around it keeps its size.
    if (f.size() != 6) throw std::invalid_argument("a length field has 6 characters: '" + std::string(f) + "'");
    return std::string(f);
}

// startAnswered multiplies this to work out when the data port listens again.
constexpr milliseconds kAttemptGap{500};     // the daemon's pause between data connection attempts
constexpr size_t kDefaultOpeningBlock = 16;
// Link::awaitRelease waits this long for a release before it polls the socket without waiting.
constexpr milliseconds kHeldPoll{20};        // a held data job looks at its connection this often

} // namespace

struct ScannerState {
    // Guards the members that the connection threads, the accept loops and the Scanner calls
    // share. It is not recursive: the methods ending in Locked expect it held, and the Link
    // methods that touch the state take it themselves, so those must not be called under it.
    mutable std::mutex mu;
    // One condition for several events: stopping, a release, a peer's close, an ended connection,
    // a closed data port and a fixed reopening time. Each change is followed by notify_all, and
    // each waiter tests its own predicate.
    mutable std::condition_variable cv;
    // Set once, by the destructor, and never cleared.
    bool stopping = false;
    // An eventfd that is written once and never read, so it stays readable and ends each present
    // and later poll that includes it.
    int stopFd = -1;

    // Entries are only ever appended, so an index into this vector stays valid for the life of the
    // scanner. A reference does not, because growth moves the entries; take one only while holding
    // mu.
    std::vector<ConnectionRecord> records; // every port's, in order of acceptance
    // The entry is copied when a connection is accepted, so a replaced handler leaves connections
    // already running as they are.
    std::map<uint16_t, PortHandler> handlers;

    // Scripted replies are used up in order, one for each request, before the default is asked.
    // The HTTP and data scripts below work the same way.
    std::deque<Reply> oslScript;
    std::function<Reply(const OslRequest&)> oslDefault = defaultOslAnswer;
    std::map<HttpKind, std::deque<Reply>> httpScript;
    std::map<HttpKind, Reply> httpDefault;
    std::vector<OslRequest> oslRequests;
    std::vector<HttpRequest> httpRequests;
    std::deque<Reply> dataScript;
    Reply dataDefault = DataJob().reply();

    // Refusal of the data port: the accept loop closes its listener when
    // woken with `refusing` set, and listens again at `reopenAt`, which the
    // next scan-start answer fixes.
    int releases = 0; // Scanner::release() calls not yet used by a held job
    // An eventfd that refuseData writes and the data accept loop reads, which resets it for the
    // next refusal.
    int wakeFd = -1;
    bool refusing = false;
    // Tells refuseData that the listener is really closed, so it can return knowing that new
    // attempts fail.
    bool dataClosed = false;
    int refuseAttempts = 0;
    // Empty while no scan start has been answered since the refusal; the data accept loop sleeps
    // until it is set.
    std::optional<Clock::time_point> reopenAt;

    // A scanner scanning its document: the sheets fed, whether it jammed,
    // and the job of the start it accepted last until its data connection
    // takes it (`job` counts accepted starts and aborts).
    std::optional<Document> doc;
    // Counts sheets fed since the document was loaded, across jobs, so the next feeder job carries
    // on with the sheet after the last one fed.
    int fed = 0;
    bool jammed = false;
    // Set by an accepted start and taken by the next data connection that finds no scripted job.
    // While it is set together with `busy`, the job can still lapse.
    std::optional<FormScan> pending;
    bool busy = false;
    Clock::time_point busySince;
    // Each data connection remembers the value it started with. A different value later means that
    // its job was aborted or replaced, and it stops sending.
    uint64_t job = 0;

    // Only the listeners of acceptLoop ports. The data port's descriptor changes with each
    // refusal, so its loop keeps and closes it itself.
    std::vector<int> listenFds;
    std::vector<std::thread> listeners;
    struct Connection {
        std::thread thread;
        size_t record; // its entry in `records`
    };
    std::vector<Connection> connections;

    ScannerState() = default;
    ~ScannerState(); // stops and joins every thread
    ScannerState(const ScannerState&) = delete;
    ScannerState& operator=(const ScannerState&) = delete;

    void acceptLoop(int listenFd, uint16_t port);
    void dataAcceptLoop(int listenFd, sockaddr_in addr);
    bool acceptOne(int listenFd, uint16_t port); // false once the scanner stops
    void joinEndedLocked();
    void serve(size_t record, int fd, uint16_t port, PortHandler handler);
    void oslHandler(Link& link);
    void httpHandler(Link& link);
    void dataHandler(Link& link);
    void startAnswered();
    bool busyLocked();
    std::optional<Reply> documentHttpLocked(const HttpRequest& req);
    void documentData(Link& link, FormScan scan, uint64_t job);
    bool jobGoesOn(uint64_t job);
    bool sendPage(Link& link, const testpage::Scan& scan, int quality, size_t blockSize, uint64_t job);
};

// ---- replies ----

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A single segment without delay, so the whole reply goes out at once.
Reply Reply::of(Bytes whole) {
    Reply r;
    r.segments.push_back({std::move(whole), milliseconds(0)});
    return r;
}

Reply Reply::pieces(const std::vector<std::string>& parts, milliseconds gap) {
    Reply r;
    // The gap stands before each part but the first: three parts with a gap of 50 ms go out at 0,
    // 50 and 100 ms.
    for (size_t i = 0; i < parts.size(); i++) r.segments.push_back({bytes(parts[i]), i ? gap : milliseconds(0)});
    return r;
}

Reply Reply::split(const Bytes& whole, size_t count, milliseconds gap) {
    Reply r;
    // At least one piece, and no more pieces than bytes, so no piece is empty unless the whole is.
    // Asking for 10 pieces of 4 bytes gives 4.
    count = std::max<size_t>(1, std::min(count, std::max<size_t>(1, whole.size())));
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        // Computing each end from the whole spreads the rounding and makes the last end fall
        // exactly on the size: 10 bytes in 3 pieces end at 3, 6 and 10.
        size_t end = whole.size() * (i + 1) / count;
        r.segments.push_back({Bytes(whole.begin() + at, whole.begin() + end), i ? gap : milliseconds(0)});
        at = end;
    }
    return r;
}

// No segments and a hold: the peer gets no byte, yet the connection stays open until it closes or
// the hold runs out.
Reply Reply::silence() {
    Reply r;
    r.then = Then::Hold;
    return r;
}

Reply Reply::closeAtOnce() { return Reply{}; }

// The announced length is independent of the text, so a reply can promise more or less than it
// carries. oslAnswer is the form in which both agree.
Bytes oslAnnounce(uint32_t announced, std::string_view text) {
    // Sized once and filled in place: growing a 4-byte vector by the text
    // makes GCC 12's optimiser warn (-Warray-bounds) in a Release build.
    Bytes out(4 + text.size());
    out[0] = static_cast<uint8_t>(announced >> 24);
    out[1] = static_cast<uint8_t>(announced >> 16);
    out[2] = static_cast<uint8_t>(announced >> 8);
    out[3] = static_cast<uint8_t>(announced);
    std::copy(text.begin(), text.end(), out.begin() + 4);
    return out;
}

Bytes oslAnswer(std::string_view text) { return oslAnnounce(static_cast<uint32_t>(text.size()), text); }

Bytes httpResponse(std::string_view body, int status) {
    std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Error";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    Bytes out = bytes(head);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

const char* httpKindName(HttpKind kind) {
    switch (kind) {
    case HttpKind::Capabilities: return "capabilities";
    case HttpKind::FeederStatus: return "feeder status";
    case HttpKind::ScanStart: return "scan start";
    case HttpKind::ScanAbort: return "scan abort";
    case HttpKind::Other: return "other";
    }
    return "?";
}

std::string defaultCapabilities() {
    return "DUPLEX=true\r\nCOLOR=COLOR\r\nMINRES=75\r\nMAXRES=1200\r\nWIDTH_FORMAT=1\r\nFAMILY=3\r\n"
           "PERMPROFILES=false\r\nPROFILE=ENABLED\r\nMAX_WIDTH=2550\r\nMAX_HEIGHT=4200\r\n"
           "BASIC_RESOLUTION=300\r\n";
}

// Unknown attribute names get a well-formed response with an empty value. The request's own ID is
// echoed back.
Reply defaultOslAnswer(const OslRequest& request) {
    std::string value = request.attribName == "familyType" ? "Q227"
                        : request.attribName == "getList" ? "Scan to PC;Scan to Folder"
                        : request.attribName == "summary" ? "flatbed=1;adf=1;duplex=1;color=1"
                                                          : "";
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<response requestID=\"" +
                       std::to_string(request.requestID) + "\">\r\n  <value>" + value +
                       "</value>\r\n</response>\r\n";
    return Reply::of(oslAnswer(text));
}

// ---- scan data ----

Bytes lengthField(size_t length) {
    // A seventh digit would shift everything that follows in the stream. The check also keeps the
    // text within the buffer: six digits and the terminator take 7 of its 8 bytes. A length of 16
    // becomes "000016".
    if (length > kMaxBlock) throw std::invalid_argument("a length field holds at most 999999");
    char text[8];
    std::snprintf(text, sizeof text, "%06zu", length);
    return bytes(text);
}

// Twenty bytes in all: eight of name, the six of the length field and six zeros. The block of the
// announced length follows it.
Bytes openingHeader(std::string_view lengthField) { return bytes("ZARVDATA" + field6(lengthField) + "000000"); }
// Eighteen bytes: six before the length field, six for it and six after it. The page, end and
// cancel markers are padded with blanks to the same size.
Bytes recordHeader(std::string_view lengthField) { return bytes("BLOCK " + field6(lengthField) + " DATA\n"); }
Bytes pageMarker() { return bytes("NEWFILE          \n"); }
Bytes endMarker() { return bytes("JOBDONE          \n"); }
Bytes cancelMarker() { return bytes("JOBCANCEL        \n"); }

namespace {
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

DataJob::DataJob()
    : openingBytes_(join(openingHeader(text(lengthField(kDefaultOpeningBlock))), Bytes(kDefaultOpeningBlock, 'o'))) {}

// The field and the block are given separately and are not compared, so the opening can announce a
// length that its block does not have.
DataJob& DataJob::opening(std::string_view lengthField, const Bytes& block) {
    openingBytes_ = join(openingHeader(lengthField), block);
    return *this;
}

// Every segment after the opening goes through here. It takes up the delay and the gate noted by
// pause() and hold() and then clears them, so both apply to the next segment only.
void DataJob::add(Bytes b) {
    segments_.push_back({std::move(b), nextDelay_, nextGate_});
    nextDelay_ = milliseconds(0);
    nextGate_ = false;
}

// Only notes a gate. The next segment added will wait in Link::awaitRelease, and each gate uses up
// one Scanner::release().
DataJob& DataJob::hold() {
    nextGate_ = true;
    return *this;
}

DataJob& DataJob::raw(const Bytes& b) {
    add(b);
    return *this;
}

DataJob& DataJob::page(const Bytes& headerBlock) {
    // Marker, record header and header block form one segment, so a pending delay or gate comes
    // before the marker and never between the three.
    add(join(join(pageMarker(), recordHeader(text(lengthField(headerBlock.size())))), headerBlock));
    return *this;
}

DataJob& DataJob::dataField(std::string_view field, const Bytes& block) {
    Bytes header = recordHeader(field);
    if (lateHalf_.count() > 0) {
        // The halves may differ by one: a block of 5 bytes sends 2 with the header and 3 after the
        // delay.
        size_t half = block.size() / 2;
        add(join(header, Bytes(block.begin(), block.begin() + half)));
        // Must come after the add() above, which clears nextDelay_. Clearing lateHalf_ then limits
        // the split to this one block.
        nextDelay_ = lateHalf_;
        lateHalf_ = milliseconds(0);
        add(Bytes(block.begin() + half, block.end()));
    } else {
        add(join(header, block));
    }
    return *this;
}

DataJob& DataJob::data(const Bytes& block) { return dataField(text(lengthField(block.size())), block); }

DataJob& DataJob::pageData(const Bytes& page, size_t blockSize) {
    // A block size of 0 would keep the loop below from advancing, and one above the limit cannot
    // be written in six digits.
    if (blockSize == 0 || blockSize > kMaxBlock) throw std::invalid_argument("block size 1 to 999999");
    // The last block holds what is left: 10 bytes in blocks of 4 give 4, 4 and 2. An empty page
    // adds no block at all.
    for (size_t at = 0; at < page.size(); at += blockSize)
        data(Bytes(page.begin() + at, page.begin() + std::min(page.size(), at + blockSize)));
    return *this;
}

DataJob& DataJob::lateSecondHalf(milliseconds delay) {
    lateHalf_ = delay;
    return *this;
}

DataJob& DataJob::closeInBlock(size_t announced, size_t sent) {
    // Announces the full length but sends at most that many filler bytes: announced 100 and sent
    // 40 leaves the reader waiting for 60 bytes when the connection ends.
    add(join(recordHeader(text(lengthField(announced))), Bytes(std::min(sent, announced), 'x')));
    close_ = true;
    return *this;
}

DataJob& DataJob::pause(milliseconds delay) {
    // Delays add up until the next segment takes them, so pauses of 100 and 200 ms make 300.
    nextDelay_ += delay;
    return *this;
}

DataJob& DataJob::closeHere() {
    close_ = true;
    return *this;
}

// The opening is kept apart from the other segments and put first here, so opening() may be called
// at any point while the job is built.
Reply DataJob::reply() const {
    Reply r;
    r.segments.push_back({openingBytes_, milliseconds(0)});
    r.segments.insert(r.segments.end(), segments_.begin(), segments_.end());
    // Unless the job asked to close, the scanner keeps the connection open after the last segment
    // and leaves the closing to the peer.
    if (!close_) r.then = Reply::Then::Hold;
    return r;
}

DataJob pagesJob(const std::vector<Bytes>& pages, size_t blockSize) {
    DataJob job;
    for (const Bytes& p : pages) job.page().pageData(p, blockSize);
    return job.done();
}

// ---- Link ----

int Link::readSome(milliseconds wait) {
    // A closed socket stays readable, so a further poll would return at once; the remembered
    // answer avoids that.
    if (peerClosed_) return 0;
    pollfd p[2] = {{fd_, POLLIN, 0}, {s_->stopFd, POLLIN, 0}};
    int r;
    do {
        r = poll(p, 2, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    // The stop is tested before the socket, so a scanner that is stopping gives -1 even if data is
    // waiting.
    if (r <= 0 || (p[1].revents & POLLIN)) return -1;
    uint8_t buf[kReadChunk];
    ssize_t n;
    do {
        n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // Taken only after the blocking calls, so a thread waiting for its peer never holds up the
    // others.
    std::lock_guard<std::mutex> lock(s_->mu);
    ConnectionRecord& rec = s_->records[record_];
    // A failed recv(), such as after a reset by the peer, counts as a close just like an orderly
    // end.
    if (n <= 0) {
        peerClosed_ = true;
        rec.peerClosed = true;
        s_->cv.notify_all();
        return 0;
    }
    in_.insert(in_.end(), buf, buf + n);
    rec.received.insert(rec.received.end(), buf, buf + n);
    return static_cast<int>(n);
}

// Counts from the start of the connection, not from this call: oslHandler asks for 4 bytes and
// then for 4 plus the text. The deadline is fixed once, so a peer that trickles bytes cannot
// extend it.
bool Link::readTotal(size_t n, milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (in_.size() < n) {
        if (readSome(milliseconds(remainingMs(deadline))) <= 0) return false;
    }
    return true;
}

// Returns the offset just past the marker, which for an HTTP head is where the body starts. Bytes
// beyond it stay in the buffer, where readTotal counts them.
std::optional<size_t> Link::readUntil(std::string_view marker, size_t limit, milliseconds wait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
        // The whole buffer is searched again after each read, so a marker split between two reads
        // is found.
        auto it = std::search(in_.begin(), in_.end(), marker.begin(), marker.end());
        if (it != in_.end()) return static_cast<size_t>(it - in_.begin()) + marker.size();
        if (in_.size() >= limit || readSome(milliseconds(remainingMs(deadline))) <= 0) return std::nullopt;
    }
}

// Sends everything or fails. A send() may take only part of the bytes, hence the loop; when the
// send timeout runs out it returns an error, which ends the reply.
bool Link::send(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.size()) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
        // SIGPIPE, which would end the process by default.
        ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns false once the scanner stops, even for a delay of 0, so play() checks for a stop before
// every segment.
bool Link::pause(milliseconds d) {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (d.count() > 0) s_->cv.wait_for(lock, d, [&] { return s_->stopping; });
    return !s_->stopping;
}

void Link::hold(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // Reads on while it waits, both to notice the peer's close and to record what it sends
    // meanwhile.
    while (!peerClosed_ && remainingMs(deadline) > 0) {
        if (readSome(milliseconds(remainingMs(deadline))) < 0) return;
    }
}

// Held, the link still reads now and then, so a daemon that closes the
// connection meanwhile is seen (and recorded) at once.
bool Link::awaitRelease() {
    for (;;) {
        {
            // The inner block ends before readSome() below, which takes the same mutex and would
            // deadlock if it were still held.
            std::unique_lock<std::mutex> lock(s_->mu);
            s_->cv.wait_for(lock, kHeldPoll, [&] { return s_->stopping || s_->releases > 0; });
            if (s_->stopping) return false;
            if (s_->releases > 0) {
                // Releases are counted, not merely signalled, so one given before the gate is
                // reached is not lost, and one release lets exactly one held segment go.
                s_->releases--;
                return true;
            }
        }
        if (readSome(milliseconds(0)) == 0) return false; // the peer closed
    }
}

// Sends the segments in order: the gate first, then the delay, then the bytes. A stop, a closed
// peer at a gate or a failed send drops the rest, including the hold or reset, and leaves the end
// to finish().
void Link::play(const Reply& reply) {
    for (const Segment& seg : reply.segments) {
        if (seg.gate && !awaitRelease()) return;
        if (!pause(seg.delay) || !send(seg.bytes)) return;
    }
    if (reply.then == Reply::Then::Hold) hold(reply.holdFor);
    if (reply.then == Reply::Then::Reset) reset();
}

void Link::reset() {
    linger off{1, 0}; // a close with no time to linger is a reset
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // Keeps finish() from shutting the connection down in the orderly way first; the close() in
    // serve() then sends the reset.
    finished_ = true;
}

void Link::setKind(HttpKind kind) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->records[record_].kind = kind;
}

// Sends our FIN and reads on until the peer closes too. Closing at once with unread input could
// make TCP reset the connection and lose reply bytes still on their way. After reset() it does
// nothing.
void Link::finish() {
    if (finished_) return;
    finished_ = true;
    ::shutdown(fd_, SHUT_WR);
    hold(kDrainLimit);
}

// ---- built-in handlers ----

void ScannerState::oslHandler(Link& link) {
    if (!link.readTotal(4, kRequestWait)) return;
    uint32_t announced = be32(link.received().data());
    // The limit is tested first, so a huge announced length neither waits for nor stores that
    // much. Either failure ends the connection without a reply and without an entry in
    // oslRequests.
    if (announced > kMaxOslRequest || !link.readTotal(4 + announced, kRequestWait)) return;
    OslRequest req;
    req.announced = announced;
    req.text.assign(link.received().begin() + 4, link.received().begin() + 4 + announced);
    // A missing or non-numeric ID becomes 0.
    req.requestID = std::atoi(between(req.text, "requestID=\"", "\"").c_str());
    req.objName = between(req.text, "<arg name=\"objName\">", "</arg>");
    req.attribName = between(req.text, "<arg name=\"attribName\">", "</arg>");
    std::optional<Reply> reply;
    std::function<Reply(const OslRequest&)> answer;
    {
        std::lock_guard<std::mutex> lock(mu);
        oslRequests.push_back(req);
        if (!oslScript.empty()) {
            reply = std::move(oslScript.front());
            oslScript.pop_front();
        } else {
            // The function is copied here and called after the lock is released, so a slow answer
            // does not block other threads and one that calls back into the scanner does not
            // deadlock.
            answer = oslDefault;
        }
    }
    if (!reply) reply = answer ? answer(req) : Reply::closeAtOnce();
    link.play(*reply);
}

void ScannerState::httpHandler(Link& link) {
    auto headEnd = link.readUntil("\r\n\r\n", kMaxHttpHead, kRequestWait);
    if (!headEnd) return;
    const Bytes& in = link.received();
    HttpRequest req;
    req.head.assign(in.begin(), in.begin() + *headEnd);
    size_t bodyLen = contentLength(req.head);
    // The end of the head plus the body length is a total from the start of the connection. Any
    // part of the body that came along with the head is already counted.
    if (!link.readTotal(*headEnd + bodyLen, kRequestWait)) return;
    req.body.assign(link.received().begin() + *headEnd, link.received().begin() + *headEnd + bodyLen);
    req.requestLine = req.head.substr(0, req.head.find("\r\n"));
    req.kind = classify(req.requestLine, req.body);
    link.setKind(req.kind);
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mu);
        httpRequests.push_back(req);
        // A scripted reply comes before the loaded document, and that before the default. A
        // scripted answer to a start therefore leaves the document's job state untouched.
        auto& script = httpScript[req.kind];
        if (!script.empty()) {
            reply = std::move(script.front());
            script.pop_front();
        } else if (auto own = documentHttpLocked(req)) {
            reply = std::move(*own);
        } else {
            reply = httpDefault[req.kind];
        }
    }
    link.play(reply);
    // Runs after the reply has been played, since the reopening time of a refused data port counts
    // from the answer.
    if (req.kind == HttpKind::ScanStart) startAnswered();
}

void ScannerState::startAnswered() {
    std::lock_guard<std::mutex> lock(mu);
    // Only the first answer to a scan start after a refusal fixes the time; a later one does not
    // move it.
    if (!refusing || reopenAt) return;
    // Attempt k comes no earlier than (k - 1) pauses after this answer.
    reopenAt = Clock::now() + kAttemptGap * (refuseAttempts - 1) + kAttemptGap / 2;
    cv.notify_all();
}

void ScannerState::dataHandler(Link& link) {
    Reply reply;
    std::optional<FormScan> scan;
    uint64_t current = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!dataScript.empty()) {
            reply = std::move(dataScript.front());
            dataScript.pop_front();
        } else if (pending) {
            scan = std::move(pending);
            // Moving from an optional leaves it engaged, so it has to be emptied; otherwise the
            // next data connection would take the same job again.
            pending.reset();
            current = job;
        } else {
            reply = dataDefault;
        }
    }
    if (scan)
        documentData(link, *scan, current);
    else
        link.play(reply);
}

// ---- the document ----

namespace {

constexpr milliseconds kBusyLapse{30000}; // an accepted job whose data connection never comes lapses
constexpr milliseconds kDataHold{60000};  // after the job, the daemon closes the connection within this

// The form's fields, by key.
std::map<std::string, std::string> formFields(std::string_view body) {
    // Values are taken as they stand, without URL decoding. A part without "=" is dropped and a
    // repeated key keeps its last value: "A=1&B&A=2&C=" gives A as "2" and C as "".
    std::map<std::string, std::string> f;
    size_t at = 0;
    while (at < body.size()) {
        size_t amp = body.find('&', at);
        std::string_view pair = body.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos) f[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        at = amp + 1;
    }
    return f;
}

// A field's value as a whole number from 0 to `max`.
std::optional<unsigned> fieldNumber(const std::map<std::string, std::string>& f, const char* key, unsigned max) {
    auto it = f.find(key);
    if (it == f.end() || it->second.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old error would
    // otherwise be taken for one of this call.
    errno = 0;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    // *end is nonzero when characters follow the number, so "300x" is refused, as are a negative
    // value and one above max.
    if (errno || *end || v < 0 || v > max) return std::nullopt;
    return static_cast<unsigned>(v);
}

} // namespace

std::optional<FormScan> formScan(std::string_view body, testpage::Paper paper) {
    auto f = formFields(body);
    FormScan fs;
    testpage::Scan& s = fs.scan;
    s.paper = paper;
    auto res = fieldNumber(f, "RESOLUTION", 65535);
    auto w = fieldNumber(f, "CUSTOM_WIDTH", UINT32_MAX), h = fieldNumber(f, "CUSTOM_HEIGHT", UINT32_MAX);
    auto x = fieldNumber(f, "OFFSETX", UINT32_MAX), y = fieldNumber(f, "OFFSETY", UINT32_MAX);
    auto b = fieldNumber(f, "DARKNESS", 255), c = fieldNumber(f, "ADVCONTRAST", 255);
    // All seven numbers are required; one missing or out of range makes the whole form invalid,
    // which the start handler answers with RESULT=1.
    if (!res || !w || !h || !x || !y || !b || !c) return std::nullopt;
    s.xRes = s.yRes = *res; // the form carries one resolution
    s.width = *w, s.height = *h, s.x = *x, s.y = *y;
    s.brightness = static_cast<int>(*b), s.contrast = static_cast<int>(*c);
    // The reference stays valid although later lookups may insert keys, because std::map does not
    // move its elements. A missing DEPTH reads as "" and gives 0, like any unknown value.
    const std::string& depth = f["DEPTH"];
    s.depth = depth == "other" ? 1 : depth == "8" ? 8 : depth == "24" ? 24 : 0;
    if (f["TYPE"] == "JPEG" && s.depth != 1) {
        // A quality that is missing, 0 or above 100 falls back to the default. The result is thus
        // above 0, which is how sendPage tells JPEG from raw data.
        int q = static_cast<int>(fieldNumber(f, "JPEGQUALITY", 100).value_or(0));
        fs.jpegQuality = q > 0 ? q : testpage::kDefaultQuality;
    }
    fs.feeder = f["SCANSOURCE"] == "0";
    fs.singlePage = f["SINGLEPAGE"] == "TRUE";
    return fs;
}

// Builds the same keys as defaultCapabilities, but takes duplex, the resolution range and the bed
// size from the document and testpage. The largest width and height are in pixels at the basic
// resolution of 300.
std::string documentCapabilities(const Document& doc) {
    constexpr unsigned kBasic = 300;
    return std::string("DUPLEX=") + (doc.stack.duplex ? "true" : "false") + "\r\nCOLOR=COLOR\r\nMINRES=" +
           std::to_string(testpage::kMinResolution) + "\r\nMAXRES=" + std::to_string(testpage::kMaxResolution) +
           "\r\nWIDTH_FORMAT=1\r\nFAMILY=3\r\nPERMPROFILES=false\r\nPROFILE=ENABLED\r\nMAX_WIDTH=" +
           std::to_string(testpage::pixelsFor(testpage::kBed.widthUm, kBasic)) + "\r\nMAX_HEIGHT=" +
           std::to_string(testpage::pixelsFor(testpage::kBed.heightUm, kBasic)) + "\r\nBASIC_RESOLUTION=" +
           std::to_string(kBasic) + "\r\n";
}

// Busy from an accepted start until its job has been sent; a job whose
// data connection never came lapses.
bool ScannerState::busyLocked() {
    // Only a job still in `pending` can lapse. Once a data connection has taken it, that
    // connection clears `busy` itself, however long the sending takes.
    if (busy && pending && Clock::now() - busySince >= kBusyLapse) {
        busy = false;
        pending.reset();
    }
    return busy;
}

// The reply of a scanner scanning its document, for the requests it answers
// itself; none for the others.
std::optional<Reply> ScannerState::documentHttpLocked(const HttpRequest& req) {
    if (!doc) return std::nullopt;
    auto result = [](int r) { return Reply::of(httpResponse("RESULT=" + std::to_string(r) + "\r\n")); };
    switch (req.kind) {
    case HttpKind::FeederStatus: {
        // A jam outranks the sheets left; '2' means that sheets remain and '1' that all have been
        // fed.
        char st = jammed ? '3' : fed < doc->stack.sheets ? '2' : '1';
        return Reply::of(httpResponse(std::string("ADFSTATUS=") + st));
    }
    case HttpKind::ScanStart: {
        // Refused before the form is read, so a start during a job changes nothing.
        if (busyLocked()) return result(91);
        auto fs = formScan(req.body, doc->stack.paper);
        if (!fs || testpage::unscannable(fs->scan)) return result(1);
        pending = *fs;
        busy = true;
        busySince = Clock::now();
        ++job;
        return result(0);
    }
    case HttpKind::ScanAbort:
        busy = false;
        pending.reset();
        // Makes a data connection already sending see a changed number in jobGoesOn() before its
        // next block. An abort succeeds even when no job is running.
        ++job;
        return result(0);
    default:
        return std::nullopt;
    }
}

// Whether job `current` has not been aborted.
bool ScannerState::jobGoesOn(uint64_t current) {
    std::lock_guard<std::mutex> lock(mu);
    return job == current && !stopping;
}

// One page: its marker and an empty page header, then the page data in blocks.
bool ScannerState::sendPage(Link& link, const testpage::Scan& scan, int quality, size_t blockSize, uint64_t current) {
    // The page header is a record of length 0, so no block follows it.
    if (!link.send(join(pageMarker(), recordHeader(text(lengthField(0)))))) return false;
    // JPEG data has to be encoded whole to know its size. Raw data has a size known beforehand and
    // is rendered block by block, which keeps a large page out of memory.
    Bytes encoded = quality > 0 ? testpage::jpeg(scan, quality) : Bytes();
    testpage::Renderer rows(scan);
    size_t size = quality > 0 ? encoded.size() : testpage::rawSize(scan);
    Bytes block;
    for (size_t at = 0; at < size; at += blockSize) {
        size_t n = std::min(blockSize, size - at);
        if (quality > 0) {
            block.assign(encoded.begin() + static_cast<long>(at), encoded.begin() + static_cast<long>(at + n));
        } else {
            block.resize(n);
            rows.bytes(at, n, block.data());
        }
        // The job is checked before each block, so an abort takes effect at a block boundary and
        // never cuts a block short.
        if (!jobGoesOn(current) || !link.send(join(recordHeader(text(lengthField(n))), block))) return false;
    }
    return true;
}

// The data connection of an accepted start: the opening, each page of the
// job, then the end marker (the cancel marker at a jam). The scanner is free
// again once it has sent them, or when the job ended otherwise.
void ScannerState::documentData(Link& link, FormScan fs, uint64_t current) {
    testpage::Stack stack;
    size_t blockSize;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Copied under the lock, so loading another document during the job does not change the
        // stack or the block size in use.
        stack = doc->stack;
        // Keeps the block size within what sendPage can step by and what a length field can hold.
        blockSize = std::clamp<size_t>(doc->blockSize, 1, kMaxBlock);
    }
    // The first segment of a default job is its opening, so document jobs and scripted ones begin
    // alike.
    bool ok = link.send(DataJob().reply().segments.front().bytes);
    bool jam = false;
    if (ok && !fs.feeder) {
        fs.scan.page = 1;
        ok = sendPage(link, fs.scan, fs.jpegQuality, blockSize, current);
    }
    for (bool more = ok && fs.feeder; more;) {
        int sheet;
        {
            std::lock_guard<std::mutex> lock(mu);
            sheet = fed;
            // jamAtSheet counts from 1 and `sheet` from 0: with jamAtSheet 3 the jam comes when
            // two sheets have been fed. The third is not counted as fed, and the jam lasts until a
            // document is loaded.
            jam = jammed || (sheet < stack.sheets && stack.jamAtSheet == sheet + 1);
            jammed = jam;
            // Running out of sheets ends the loop with `ok` still true, so the job closes with the
            // end marker; an empty feeder gives an opening and an end marker without pages.
            more = !jam && sheet < stack.sheets && job == current;
            if (more) fed++;
        }
        for (int side = 0; more && side < (stack.duplex ? 2 : 1); ++side) {
            fs.scan.page = testpage::printedPage(stack, sheet, side == 1);
            more = ok = sendPage(link, fs.scan, fs.jpegQuality, blockSize, current);
        }
        // A single-page job still feeds a whole sheet, so with duplex it sends both sides.
        more = more && !fs.singlePage;
    }
    // The scanner is free before its last marker goes out: a client that
    // starts its next job as soon as this one ends must not find it busy.
    bool goesOn = jobGoesOn(current);
    {
        std::lock_guard<std::mutex> lock(mu);
        // After an abort, `busy` may already belong to a newer start, so only the current job may
        // clear it.
        if (job == current) busy = false;
    }
    // An aborted or broken job gets no marker; its connection is just held until the peer closes
    // it.
    if (ok && goesOn) link.send(jam ? cancelMarker() : endMarker());
    link.hold(kDataHold);
}


// ---- threads ----

void ScannerState::serve(size_t record, int fd, uint16_t port, PortHandler handler) {
    {
        Link link(this, record, fd, port);
        // A handler slot may be empty; the connection is then accepted and closed in order without
        // any reply.
        if (handler) handler(link);
        link.finish();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    // Set after the descriptor is closed, so waitForEnded() never counts a connection that is
    // still open.
    records[record].ended = true;
    cv.notify_all();
}

bool ScannerState::acceptOne(int listenFd, uint16_t port) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for instance of a peer that has already gone, does not end the accept loop.
    if (fd < 0) return true;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // each segment goes out on its own
    timeval tv{kSendTimeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(mu);
    // Tested under the lock that the destructor takes to set it, so no connection thread is
    // started after the stop.
    if (stopping) {
        ::close(fd);
        return false;
    }
    ConnectionRecord rec;
    rec.port = port;
    // Counts the earlier records of the same port, so the index starts at 0 for each port.
    rec.index = static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                                  [&](const ConnectionRecord& r) { return r.port == port; }));
    records.push_back(rec);
    joinEndedLocked();
    // The thread starts while mu is held, but its record already exists, and its first use of the
    // state waits for the lock.
    connections.push_back({std::thread(&ScannerState::serve, this, records.size() - 1, fd, port, handlers[port]),
                           records.size() - 1});
    return true;
}

// Threads of connections that have ended are joined as new ones come, so a
// long run holds only the threads still serving. A connection is marked
// ended under the lock as the last thing its thread does with it.
void ScannerState::joinEndedLocked() {
    auto ended = [&](Connection& c) {
        if (!records[c.record].ended) return false;
        // Joining with mu held cannot deadlock: the thread set `ended` under this lock as its last
        // use of it, so it only has to return. remove_if tests each element once, so no thread is
        // joined twice.
        c.thread.join();
        return true;
    };
    connections.erase(std::remove_if(connections.begin(), connections.end(), ended), connections.end());
}

void ScannerState::acceptLoop(int listenFd, uint16_t port) {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop comes before a waiting connection, which is then left unaccepted.
        if (p[1].revents & POLLIN) return;
        if (!acceptOne(listenFd, port)) return;
    }
}

// The data port's loop owns its listener, so it can close it for a refusal
// and open a new one on the same address afterwards.
void ScannerState::dataAcceptLoop(int listenFd, sockaddr_in addr) {
    for (;;) {
        pollfd p[3] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) break;
        if (p[2].revents & POLLIN) {
            // Reading resets the eventfd to 0; without it the next poll would return at once,
            // again and again.
            uint64_t n;
            (void)!::read(wakeFd, &n, sizeof n);
            std::unique_lock<std::mutex> lock(mu);
            // A wake-up left over from a refusal already dealt with has nothing to close.
            if (!refusing) continue;
            ::close(listenFd);
            // Marks the descriptor as gone, so a stop during the refusal does not close it a
            // second time below.
            listenFd = -1;
            dataClosed = true;
            cv.notify_all();
            // First waits without limit for a scan start to be answered, then until the time fixed
            // by that answer. A stop ends either wait.
            cv.wait(lock, [&] { return stopping || reopenAt.has_value(); });
            if (!stopping) cv.wait_until(lock, *reopenAt, [&] { return stopping; });
            if (stopping) break;
            refusing = dataClosed = false;
            reopenAt.reset();
            lock.unlock();
            listenFd = makeListener(addr);
            if (listenFd < 0) break;
            continue;
        }
        if (!acceptOne(listenFd, kDataPort)) break;
    }
    if (listenFd >= 0) ::close(listenFd);
}

ScannerState::~ScannerState() {
    {
        std::lock_guard<std::mutex> lock(mu);
        // Set under the lock, so a waiter cannot test its predicate just before the change and
        // then miss the notification.
        stopping = true;
    }
    cv.notify_all();
    if (stopFd >= 0) {
        uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof one);
    }
    // The listeners go first because they add connections; only then is the list of connections
    // final.
    for (auto& t : listeners) t.join(); // no connection starts after this
    std::vector<Connection> running;
    {
        std::lock_guard<std::mutex> lock(mu);
        // The list is taken out so that the joins below run without the lock, which each serving
        // thread still needs to mark its record as ended.
        running.swap(connections);
    }
    for (auto& c : running) c.thread.join();
    // Closed only after the loops that poll them have been joined, so no thread can meet a
    // descriptor number that has been reused.
    for (int fd : listenFds) ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

// ---- Scanner ----

Scanner::Scanner(std::string address, std::vector<uint16_t> ports)
    : address_(std::move(address)), s_(std::make_unique<ScannerState>()) {
    s_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    s_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (s_->stopFd < 0 || s_->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // The handlers hold the state and not the Scanner. Its address stays the same, and its
    // destructor joins the threads that use it.
    ScannerState* s = s_.get();
    s_->handlers[kOslPort] = [s](Link& l) { s->oslHandler(l); };
    s_->handlers[kHttpPort] = [s](Link& l) { s->httpHandler(l); };
    s_->handlers[kDataPort] = [s](Link& l) { s->dataHandler(l); };
    // The defaults are all in place before the first listener starts, so the first connection
    // already finds its reply.
    setCapabilities(defaultCapabilities());
    setFeederStatus('2');
    setStartResult(0);
    setHttpDefault(HttpKind::ScanAbort, Reply::of(httpResponse("RESULT=0\r\n")));
    setHttpDefault(HttpKind::Other, Reply::of(httpResponse("", 404)));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "address " + address_);
    // A failure below throws; the state's destructor then stops the
    // listeners already started.
    for (uint16_t port : ports) {
        addr.sin_port = htons(port);
        int fd = makeListener(addr);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "listen on " + address_ + ":" + std::to_string(port));
        if (port == kDataPort) {
            // The loop takes over this descriptor together with the address, which it needs to
            // listen again after a refusal.
            s_->listeners.emplace_back(&ScannerState::dataAcceptLoop, s_.get(), fd, addr);
        } else {
            s_->listenFds.push_back(fd);
            s_->listeners.emplace_back(&ScannerState::acceptLoop, s_.get(), fd, port);
        }
    }
}

Scanner::~Scanner() = default;

void Scanner::scriptOsl(Reply reply) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->oslScript.push_back(std::move(reply));
}

void Scanner::setOslDefault(std::function<Reply(const OslRequest&)> answer) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->oslDefault = std::move(answer);
}

void Scanner::scriptHttp(HttpKind kind, Reply reply) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->httpScript[kind].push_back(std::move(reply));
}

void Scanner::setHttpDefault(HttpKind kind, Reply reply) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->httpDefault[kind] = std::move(reply);
}

void Scanner::setCapabilities(std::string_view body) {
    setHttpDefault(HttpKind::Capabilities, Reply::of(httpResponse(body)));
}

void Scanner::setFeederStatus(char last) {
    setHttpDefault(HttpKind::FeederStatus, Reply::of(httpResponse(std::string("ADFSTATUS=") + last)));
}

void Scanner::setStartResult(int result) {
    // This default is used only while no document is loaded, since a document answers starts
    // itself.
    setHttpDefault(HttpKind::ScanStart, Reply::of(httpResponse("RESULT=" + std::to_string(result) + "\r\n")));
}

void Scanner::scriptData(const DataJob& job) {
    std::lock_guard<std::mutex> lock(s_->mu);
    // The job is turned into a reply here, so later changes to the caller's DataJob have no effect
    // on it.
    s_->dataScript.push_back(job.reply());
}

void Scanner::setDataDefault(const DataJob& job) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->dataDefault = job.reply();
}

// Returns once the listener is closed, so a start made afterwards meets a refusing port. The port
// opens again only after a scan start has been answered.
void Scanner::refuseData(int attempts) {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->refusing = true;
    // At least 1, so that startAnswered never computes a reopening time before the answer.
    s_->refuseAttempts = std::max(attempts, 1);
    s_->reopenAt.reset();
    uint64_t one = 1;
    (void)!::write(s_->wakeFd, &one, sizeof one);
    // A scanner without the data port has nothing to close.
    s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->dataClosed || s_->stopping; });
}

void Scanner::loadDocument(const Document& doc) {
    // Comes before the lock because it takes the same mutex itself.
    setCapabilities(documentCapabilities(doc));
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->doc = doc;
    s_->fed = 0;
    s_->jammed = false;
}

int Scanner::sheetsLeft() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    // A sheet at which the feeder jammed still counts as left, because it was never counted as
    // fed.
    return s_->doc ? std::max(0, s_->doc->stack.sheets - s_->fed) : 0;
}

void Scanner::release() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->releases++;
    s_->cv.notify_all();
}

void Scanner::setHandler(uint16_t port, PortHandler handler) {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Affects connections accepted from now on. It opens no listener; the ports are fixed at
    // construction.
    s_->handlers[port] = std::move(handler);
}

std::vector<ConnectionRecord> Scanner::connections(uint16_t port) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    // A copy, so the caller can read it without the lock while connections go on changing the
    // originals.
    std::vector<ConnectionRecord> out;
    for (auto& r : s_->records)
        if (r.port == port) out.push_back(r);
    return out;
}

size_t Scanner::connectionCount(uint16_t port) const { return connections(port).size(); }

// Counts all connections of the port that have ended since the scanner was made, not only those
// ending during the wait. Returns false when the time runs out with fewer than n.
bool Scanner::waitForEnded(uint16_t port, size_t n, milliseconds wait) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, wait, [&] {
        return static_cast<size_t>(std::count_if(s_->records.begin(), s_->records.end(), [&](const ConnectionRecord& r) {
                   return r.port == port && r.ended;
               })) >= n;
    });
}

std::vector<OslRequest> Scanner::oslRequests() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->oslRequests;
}

std::vector<HttpRequest> Scanner::httpRequests() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->httpRequests;
}

} // namespace netsim
