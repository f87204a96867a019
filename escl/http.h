/*
 * The HTTP/1.1 side of zarv-escl: reading one request from a client socket
 * within fixed limits, and writing responses (whole, or chunked as a page is
 * converted).
 *
 * The server is ours rather than a library's: it needs only a handful of
 * methods on a few paths, keep-alive, and hard bounds on every read (head
 * and body size, a time-out per read and per request), and no HTTP server
 * library in Debian fits that without bringing far more than it uses.
 *
 * The head parser works on bytes already read (parseHead), so it can be
 * driven without a socket; readRequest adds the socket, the limits and the
 * time-outs around it.
 */
#ifndef ZARV_ESCL_HTTP_H
#define ZARV_ESCL_HTTP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::escl {

using std::chrono::milliseconds;

struct Limits {
    size_t maxHead = 8192;              // request line and headers
    size_t maxBody = 65536;             // a ScanSettings document is a few hundred bytes
    milliseconds readTimeout{10000};    // any one read
    milliseconds requestTimeout{20000}; // a whole request, so a slow drip cannot hold a connection
    milliseconds idleTimeout{30000};    // between requests on a kept-alive connection
    milliseconds writeTimeout{30000};   // any one write
};

struct Request {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers; // names as sent
    std::string body;
    // The first value of a header, its name compared without case.
    std::optional<std::string> header(std::string_view name) const;
    bool keepAlive() const;
};

// Why a request could not be read, and the status the client gets for it
// (0: nothing to answer, the connection just ends).
struct ReadError {
    int status = 0;
    std::string reason;
};

// Parses the request line and headers in `head` (without the blank line).
// On success `bodyLength` is the Content-Length (0 without one).
std::optional<ReadError> parseHead(std::string_view head, Request& out, size_t& bodyLength,
                                   const Limits& limits);

// Reads one request from `fd`. `pending` holds bytes read past the previous
// request (pipelining) and keeps those past this one. `first`: whether this is
// the connection's first request (the idle wait applies to later ones).
std::optional<ReadError> readRequest(int fd, std::string& pending, Request& out, const Limits& limits,
                                     bool first);

// Writes all of `data` within the write time-out per write; false when the
// client is gone or too slow.
bool writeAll(int fd, std::string_view data, milliseconds timeout);

const char* statusText(int status);

// A response head with the usual headers; `length` < 0 means chunked.
std::string responseHead(int status, std::string_view contentType, long long length, bool keepAlive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

// Writes a whole response.
bool respond(int fd, int status, std::string_view contentType, std::string_view body, bool keepAlive,
             milliseconds timeout, const std::vector<std::pair<std::string, std::string>>& extra = {});

// Ends the connection after an error answer without destroying the answer:
// shuts the sending side and drops what the client still sends, for a
// bounded time and amount. The caller closes the descriptor.
void lingerClose(int fd);

// Writes a chunked body piece by piece; finish() writes the last chunk.
class ChunkedWriter
{
public:
    ChunkedWriter(int fd, milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    bool write(const uint8_t* data, size_t n);
    bool write(std::string_view s) { return write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    bool finish();
    bool ok() const { return ok_; }

private:
    bool flush();
    int fd_;
    milliseconds timeout_;
    std::string buf_;
    bool ok_ = true;
};

} // namespace zarv::escl

#endif
