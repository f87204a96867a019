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
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace netsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr milliseconds kRequestWait{10000};  // a request must arrive within this
constexpr milliseconds kDrainLimit{30000};   // after our FIN, the peer must close within this
constexpr size_t kMaxOslRequest = 65536;     // a larger announced length is no request of ours
constexpr size_t kMaxHttpHead = 65536;
constexpr size_t kMaxHttpBody = 65536;
constexpr int kSendTimeoutSec = 5;
constexpr size_t kReadChunk = 4096;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The text between `open` and the next `close` in `text`, or "".
std::string between(const std::string& text, std::string_view open, std::string_view close) {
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
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    size_t value = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return std::min(value, kMaxHttpBody);
}

HttpKind classify(const std::string& requestLine, const std::string& body) {
    if (startsWith(requestLine, "GET /netscan/capabilites ")) return HttpKind::Capabilities;
    if (startsWith(requestLine, "POST /cgi-bin/dynamic/printer/netscan/adfStatus.html ")) return HttpKind::FeederStatus;
    if (startsWith(requestLine, "POST /netscan/post "))
        return startsWith(body, "SCANTYPE=4") ? HttpKind::ScanAbort : HttpKind::ScanStart;
    return HttpKind::Other;
}

} // namespace

struct ScannerState {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    int stopFd = -1;

    std::vector<ConnectionRecord> records; // every port's, in order of acceptance
    std::map<uint16_t, PortHandler> handlers;

    std::deque<Reply> oslScript;
    std::function<Reply(const OslRequest&)> oslDefault = defaultOslAnswer;
    std::map<HttpKind, std::deque<Reply>> httpScript;
    std::map<HttpKind, Reply> httpDefault;
    std::vector<OslRequest> oslRequests;
    std::vector<HttpRequest> httpRequests;

    std::vector<int> listenFds;
    std::vector<std::thread> listeners;
    std::vector<std::thread> connections;

    ScannerState() = default;
    ~ScannerState(); // stops and joins every thread
    ScannerState(const ScannerState&) = delete;
    ScannerState& operator=(const ScannerState&) = delete;

    void acceptLoop(int listenFd, uint16_t port);
    void serve(size_t record, int fd, uint16_t port, PortHandler handler);
    void oslHandler(Link& link);
    void httpHandler(Link& link);
};

// ---- replies ----

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Reply Reply::of(Bytes whole) {
    Reply r;
    r.segments.push_back({std::move(whole), milliseconds(0)});
    return r;
}

Reply Reply::pieces(const std::vector<std::string>& parts, milliseconds gap) {
    Reply r;
    for (size_t i = 0; i < parts.size(); i++) r.segments.push_back({bytes(parts[i]), i ? gap : milliseconds(0)});
    return r;
}

Reply Reply::split(const Bytes& whole, size_t count, milliseconds gap) {
    Reply r;
    count = std::max<size_t>(1, std::min(count, std::max<size_t>(1, whole.size())));
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        size_t end = whole.size() * (i + 1) / count;
        r.segments.push_back({Bytes(whole.begin() + at, whole.begin() + end), i ? gap : milliseconds(0)});
        at = end;
    }
    return r;
}

Reply Reply::silence() {
    Reply r;
    r.then = Then::Hold;
    return r;
}

Reply Reply::closeAtOnce() { return Reply{}; }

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

// ---- Link ----

int Link::readSome(milliseconds wait) {
    if (peerClosed_) return 0;
    pollfd p[2] = {{fd_, POLLIN, 0}, {s_->stopFd, POLLIN, 0}};
    int r;
    do {
        r = poll(p, 2, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (p[1].revents & POLLIN)) return -1;
    uint8_t buf[kReadChunk];
    ssize_t n;
    do {
        n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    std::lock_guard<std::mutex> lock(s_->mu);
    ConnectionRecord& rec = s_->records[record_];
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

bool Link::readTotal(size_t n, milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (in_.size() < n) {
        if (readSome(milliseconds(remainingMs(deadline))) <= 0) return false;
    }
    return true;
}

std::optional<size_t> Link::readUntil(std::string_view marker, size_t limit, milliseconds wait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
        auto it = std::search(in_.begin(), in_.end(), marker.begin(), marker.end());
        if (it != in_.end()) return static_cast<size_t>(it - in_.begin()) + marker.size();
        if (in_.size() >= limit || readSome(milliseconds(remainingMs(deadline))) <= 0) return std::nullopt;
    }
}

bool Link::send(const Bytes& b) {
    size_t sent = 0;
    while (sent < b.size()) {
        ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Link::pause(milliseconds d) {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (d.count() > 0) s_->cv.wait_for(lock, d, [&] { return s_->stopping; });
    return !s_->stopping;
}

void Link::hold(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!peerClosed_ && remainingMs(deadline) > 0) {
        if (readSome(milliseconds(remainingMs(deadline))) < 0) return;
    }
}

void Link::play(const Reply& reply) {
    for (const Segment& seg : reply.segments) {
        if (!pause(seg.delay) || !send(seg.bytes)) return;
    }
    if (reply.then == Reply::Then::Hold) hold(reply.holdFor);
}

void Link::setKind(HttpKind kind) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->records[record_].kind = kind;
}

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
    if (announced > kMaxOslRequest || !link.readTotal(4 + announced, kRequestWait)) return;
    OslRequest req;
    req.announced = announced;
    req.text.assign(link.received().begin() + 4, link.received().begin() + 4 + announced);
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
    if (!link.readTotal(*headEnd + bodyLen, kRequestWait)) return;
    req.body.assign(link.received().begin() + *headEnd, link.received().begin() + *headEnd + bodyLen);
    req.requestLine = req.head.substr(0, req.head.find("\r\n"));
    req.kind = classify(req.requestLine, req.body);
    link.setKind(req.kind);
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mu);
        httpRequests.push_back(req);
        auto& script = httpScript[req.kind];
        if (!script.empty()) {
            reply = std::move(script.front());
            script.pop_front();
        } else {
            reply = httpDefault[req.kind];
        }
    }
    link.play(reply);
}

// ---- threads ----

void ScannerState::serve(size_t record, int fd, uint16_t port, PortHandler handler) {
    {
        Link link(this, record, fd, port);
        if (handler) handler(link);
        link.finish();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    records[record].ended = true;
    cv.notify_all();
}

void ScannerState::acceptLoop(int listenFd, uint16_t port) {
    for (;;) {
        pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // each segment goes out on its own
        timeval tv{kSendTimeoutSec, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) {
            ::close(fd);
            return;
        }
        ConnectionRecord rec;
        rec.port = port;
        rec.index = static_cast<size_t>(std::count_if(records.begin(), records.end(),
                                                      [&](const ConnectionRecord& r) { return r.port == port; }));
        records.push_back(rec);
        connections.emplace_back(&ScannerState::serve, this, records.size() - 1, fd, port, handlers[port]);
    }
}

ScannerState::~ScannerState() {
    {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
    }
    cv.notify_all();
    if (stopFd >= 0) {
        uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof one);
    }
    for (auto& t : listeners) t.join(); // no connection starts after this
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mu);
        running.swap(connections);
    }
    for (auto& t : running) t.join();
    for (int fd : listenFds) ::close(fd);
    if (stopFd >= 0) ::close(stopFd);
}

// ---- Scanner ----

Scanner::Scanner(std::string address, std::vector<uint16_t> ports)
    : address_(std::move(address)), s_(std::make_unique<ScannerState>()) {
    s_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (s_->stopFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    ScannerState* s = s_.get();
    s_->handlers[kOslPort] = [s](Link& l) { s->oslHandler(l); };
    s_->handlers[kHttpPort] = [s](Link& l) { s->httpHandler(l); };
    s_->handlers[kDataPort] = [](Link& l) { l.hold(Reply{}.holdFor); };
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
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
        s_->listenFds.push_back(fd);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "listen on " + address_ + ":" + std::to_string(port));
        s_->listeners.emplace_back(&ScannerState::acceptLoop, s_.get(), fd, port);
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
    setHttpDefault(HttpKind::ScanStart, Reply::of(httpResponse("RESULT=" + std::to_string(result) + "\r\n")));
}

void Scanner::setHandler(uint16_t port, PortHandler handler) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->handlers[port] = std::move(handler);
}

std::vector<ConnectionRecord> Scanner::connections(uint16_t port) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::vector<ConnectionRecord> out;
    for (auto& r : s_->records)
        if (r.port == port) out.push_back(r);
    return out;
}

size_t Scanner::connectionCount(uint16_t port) const { return connections(port).size(); }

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
