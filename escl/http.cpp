/*
 * Reads requests from a client socket into a caller-owned byte buffer and writes answers back,
 * with a deadline or time-out on every wait. RequestReader fills the buffer until headEnd finds
 * the empty line, parseHead turns those bytes into a Request, and readRequest then takes exactly
 * Content-Length bytes as the body, so whatever is left belongs to the next request. Answers go
 * through writeAll, either whole by respond or, after a head made with a negative length, through
 * ChunkedWriter, whose finish must come last. After an error answer lingerClose drains the
 * client's input.
 */
#include "http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace zarv::escl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr milliseconds kLinger{1000}; // reading on after an error answer
// The limit is tested before each read of up to 4096 bytes, so slightly more than this 1 MiB can
// be dropped.
constexpr size_t kLingerBytes = 1 << 20;

bool equalNoCase(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, since std::equal reads as many bytes of b as a has. The
    // casts are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's bytes. A CR is taken off the end only, which removes what
// is left of a CRLF after a split at LF.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Refuses controls, spaces, bytes from 127 up and the HTTP separators. Used on header names, this
// also turns away "Host : x" and continuation lines that begin with a blank.
bool isToken(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// Waits for the socket to be readable until `deadline`: 1 readable, 0 time-out, -1 error.
int waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out anew each round, so a signal doesn't lengthen the wait.
        // Under one millisecond counts as zero and ends it.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : r;
    }
}

// Where the head in `s` ends: the line end before its first empty line
// (CRLF or LF, either way), npos when that line has not come yet. `sep`:
// how many bytes from there on the head's end and the empty line take.
size_t headEnd(const std::string& s, size_t& sep)
{
    for (size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', nl + 1)) {
        // Looks past an optional CR after this line end. For "A\r\n\r\n" nl is 2, blank is 4 and
        // end is 1, so sep is 4; for "A\n\n" end is 1 and sep is 2.
        size_t blank = nl + 1 < s.size() && s[nl + 1] == '\r' ? nl + 2 : nl + 1;
        if (blank >= s.size() || s[blank] != '\n')
            continue;
        size_t end = nl > 0 && s[nl - 1] == '\r' ? nl - 1 : nl;
        sep = blank + 1 - end;
        return end;
    }
    return std::string::npos;
}

} // namespace

std::optional<std::string> Request::header(std::string_view name) const
{
    for (const auto& [k, v] : headers)
        if (equalNoCase(k, name))
            return v;
    return std::nullopt;
}

// HTTP/1.0 connections close unless the client asks to keep them; 1.1 connections stay open unless
// it asks to close.
bool Request::keepAlive() const
{
    auto c = header("Connection");
    if (version == "HTTP/1.0")
        return c && equalNoCase(trim(*c), "keep-alive");
    return !(c && equalNoCase(trim(*c), "close"));
}

// Starts by clearing both outputs, but fills them as it goes, so after an error they may hold part
// of the request and must not be used.
std::optional<ReadError> parseHead(std::string_view head, Request& out, size_t& bodyLength,
                                   const Limits& limits)
{
    out = Request{};
    bodyLength = 0;
    size_t eol = head.find('\n');
    std::string_view line = trim(head.substr(0, eol));
    size_t sp1 = line.find(' ');
    // Exactly two spaces are required. In "GET /x HTTP/1.1" they are at 3 and 6, which gives a
    // target of two characters from position 4. With no first space, sp2 becomes npos as well and
    // the line is refused.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return ReadError{400, "malformed request line"};
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.version = std::string(line.substr(sp2 + 1));
    if (!isToken(out.method) || out.target.empty() || out.target[0] != '/')
        return ReadError{400, "malformed request line"};
    if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0")
        return ReadError{505, "unsupported HTTP version"};
    for (unsigned char c : out.target)
        if (c <= 32 || c >= 127)
            return ReadError{400, "malformed request target"};

    bool haveLength = false;
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    while (!rest.empty()) {
        size_t e = rest.find('\n');
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
        if (!h.empty() && h.back() == '\r')
            h.remove_suffix(1);
        if (h.empty())
            continue;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || !isToken(h.substr(0, colon)))
            return ReadError{400, "malformed header"};
        std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
        if (equalNoCase(name, "Content-Length")) {
            // Digits only, so signs and lists are refused, and at most 12 of them, so stoull can
            // neither throw nor overflow.
            if (value.empty() || value.size() > 12 || !std::all_of(value.begin(), value.end(), ::isdigit))
                return ReadError{400, "bad Content-Length"};
            size_t n = std::stoull(std::string(value));
            // Repeated lengths are accepted only when they agree; otherwise it would be unclear
            // where the body ends and the next request begins.
            if (haveLength && n != bodyLength)
                return ReadError{400, "conflicting Content-Length"};
            haveLength = true;
            bodyLength = n;
        } else if (equalNoCase(name, "Transfer-Encoding")) {
            // Request bodies here are small documents; a chunked one is refused.
            return ReadError{411, "chunked request bodies are not accepted"};
        }
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    // Checked before readRequest reads on for the body, so a client can't make the buffer grow by
    // announcing a huge length. A body of exactly maxBody bytes passes.
    if (bodyLength > limits.maxBody)
        return ReadError{413, "request body too large"};
    return std::nullopt;
}

namespace {

// Reads a request's bytes into `pending` within its time-outs: before the
// first byte of a later request the idle wait applies; from then on the
// request's own time-out, and the read time-out for every read.
class RequestReader
{
public:
    RequestReader(int fd, std::string& pending, const Limits& limits, bool first)
        : fd_(fd), pending_(pending), limits_(limits)
    {
        auto start = Clock::now();
        firstByteDeadline_ = start + (first ? limits.readTimeout : limits.idleTimeout);
        // Bytes left over from the previous request already belong to this one, so its clock
        // starts at once and the idle wait is skipped.
        begun_ = !pending.empty();
        if (begun_)
            requestDeadline_ = start + limits.requestTimeout;
    }

    // Reads at most `cap` more bytes.
    std::optional<ReadError> fill(size_t cap)
    {
        // Each read gets a fresh readTimeout, but never beyond requestDeadline_. With the default
        // limits, a read starting 15 seconds into a request may wait 5 seconds, not 10.
        auto deadline =
            begun_ ? std::min(requestDeadline_, Clock::now() + limits_.readTimeout) : firstByteDeadline_;
        int w = waitReadable(fd_, deadline);
        // Silence before the first byte gives status 0, so nothing is answered; once a request has
        // begun the client gets a 408.
        if (w == 0)
            return begun_ ? ReadError{408, "request timed out"} : ReadError{0, "idle"};
        if (w < 0)
            return ReadError{0, "poll failed"};
        char buf[4096];
        // The cap must be above zero, because a recv of zero bytes returns 0 and would be taken
        // for a closed connection.
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, cap), 0);
        if (n == 0)
            return ReadError{begun_ ? 400 : 0, "connection closed"};
        // An interrupted or empty read is reported as success with nothing added, so callers must
        // loop and check pending_ again.
        if (n < 0)
            return (errno == EINTR || errno == EAGAIN) ? std::nullopt
                                                       : std::optional(ReadError{0, "recv failed"});
        if (!begun_) {
            begun_ = true;
            requestDeadline_ = Clock::now() + limits_.requestTimeout;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return std::nullopt;
    }

    // Reads up to the blank line after the headers and takes the head
    // (without its last line end and the blank line) out of `pending`. A
    // bare LF line end is taken as well as CRLF, also mixed.
    std::optional<ReadError> head(std::string& out)
    {
        for (;;) {
            size_t sep = 0;
            size_t end = headEnd(pending_, sep);
            if (end != std::string::npos) {
                // Needed although the size is also checked below: the buffer may hold more than
                // maxHead bytes by the time the end is found.
                if (end > limits_.maxHead)
                    return ReadError{431, "request head too large"};
                out = pending_.substr(0, end);
                pending_.erase(0, end + sep);
                return std::nullopt;
            }
            if (pending_.size() > limits_.maxHead)
                return ReadError{431, "request head too large"};
            // The 4 extra bytes leave room for the two CRLFs that end a head of exactly maxHead
            // bytes. The check above keeps the subtraction from wrapping.
            if (auto e = fill(limits_.maxHead + 4 - pending_.size()))
                return e;
        }
    }

private:
    int fd_;
    std::string& pending_;
    const Limits& limits_;
    Clock::time_point firstByteDeadline_, requestDeadline_{};
    bool begun_ = false;
};

} // namespace

std::optional<ReadError> readRequest(int fd, std::string& pending, Request& out, const Limits& limits,
                                     bool first)
{
    RequestReader reader(fd, pending, limits, first);
    std::string head;
    if (auto e = reader.head(head))
        return e;
    size_t bodyLength = 0;
    // The head has already left pending here, so after an error what remains may be body bytes and
    // can't be read as a new request.
    if (auto e = parseHead(head, out, bodyLength, limits))
        return e;
    // Asks only for the missing bytes, so nothing past this body is read. A pipelined body may
    // already be here in full, and without a Content-Length the loop doesn't run.
    while (pending.size() < bodyLength)
        if (auto e = reader.fill(bodyLength - pending.size()))
            return e->status == 0 ? e
                                  : std::optional(ReadError{e->status == 400 ? 400 : 408, "body incomplete"});
    out.body = pending.substr(0, bodyLength);
    pending.erase(0, bodyLength);
    return std::nullopt;
}

bool writeAll(int fd, std::string_view data, milliseconds timeout)
{
    while (!data.empty()) {
        pollfd p{fd, POLLOUT, 0};
        int w = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        // MSG_DONTWAIT keeps a large send from blocking past the time-out on a blocking socket,
        // and MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE. A partial
        // send just goes round again.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A status newly used in a ReadError needs a case here too, or its answer says "Unknown".
const char* statusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

std::string responseHead(int status, std::string_view contentType, long long length, bool keepAlive,
                         const std::vector<std::pair<std::string, std::string>>& extra)
{
    // The longest line, for 431, takes 46 characters. A text too long for the buffer would be cut
    // and lose its CRLF.
    char line[64];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, statusText(status));
    std::string h = line;
    h += "Server: zarv-escl\r\n";
    if (!contentType.empty())
        h += "Content-Type: " + std::string(contentType) + "\r\n";
    // A zero length is still written out, so that the client of a kept-alive connection knows no
    // body follows.
    if (length >= 0)
        h += "Content-Length: " + std::to_string(length) + "\r\n";
    else
        h += "Transfer-Encoding: chunked\r\n";
    h += "Cache-Control: no-cache\r\n";
    h += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    // Names and values go out as given, so they must not contain line ends.
    for (const auto& [k, v] : extra)
        h += k + ": " + v + "\r\n";
    h += "\r\n";
    return h;
}

bool respond(int fd, int status, std::string_view contentType, std::string_view body, bool keepAlive,
             milliseconds timeout, const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::string all =
        responseHead(status, contentType, static_cast<long long>(body.size()), keepAlive, extra);
    all.append(body);
    return writeAll(fd, all, timeout);
}

// Pieces are gathered up to this size before a chunk goes out.
constexpr size_t kChunk = 65536;

bool ChunkedWriter::flush()
{
    // An empty buffer must not be sent, since a chunk of size zero would end the body.
    if (buf_.empty() || !ok_)
        return ok_;
    char size[24];
    // The size is hexadecimal and counts the data alone, so it is taken before the line ends are
    // added: 65536 bytes give "10000".
    std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
    buf_.insert(0, size);
    buf_ += "\r\n";
    ok_ = writeAll(fd_, buf_, timeout_);
    buf_.clear();
    return ok_;
}

bool ChunkedWriter::write(const uint8_t* data, size_t n)
{
    if (!ok_)
        return false;
    buf_.append(reinterpret_cast<const char*>(data), n);
    // True may mean only that the bytes were buffered. A piece is never split: 70000 bytes at once
    // go out as a single chunk.
    return buf_.size() < kChunk || flush();
}

// After a failed write the closing chunk is withheld, so a client can tell that the body is
// incomplete.
bool ChunkedWriter::finish()
{
    if (!flush())
        return false;
    ok_ = writeAll(fd_, "0\r\n\r\n", timeout_);
    return ok_;
}

// After an error answer the client may still be sending (a body too
// large, say): closing at once would reset the connection and could destroy
// the answer before it is read. So the sending side is shut and what still
// comes is read and dropped, for a bounded time and amount.
void lingerClose(int fd)
{
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + kLinger;
    size_t dropped = 0;
    char buf[4096];
    while (dropped < kLingerBytes) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The time left is tested before poll, because a negative time-out would make it wait
        // without end.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        dropped += static_cast<size_t>(n);
    }
}

} // namespace zarv::escl
