/*
 * zarv-escl's server: the configuration, the listening sockets, one thread
 * per client connection (at most a configured number), the scanners the
 * daemon serves and their scan jobs.
 *
 * A job is a daemon job with a worker thread that reads its record replies;
 * a client's NextDocument takes the next page and streams it, converted, as
 * its bytes reach the spool file, and deletes the spool file once it has
 * gone out. A scanner has at most one job that is not finished: a second
 * start gets 503 until the first one's pages are fetched, it is cancelled,
 * or it is left unfetched for longer than the abandon time.
 */
#ifndef ZARV_ESCL_SERVER_H
#define ZARV_ESCL_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "zarvconf.h"

namespace zarv::escl {

// An allowed network: address and prefix length.
struct Network {
    int family = 0;          // AF_INET or AF_INET6
    unsigned char addr[16]{};
    int prefix = 0;
};
bool parseNetwork(std::string_view text, Network& out);
// Whether a peer address (sockaddr of the connection) may use the server:
// loopback always, others when an allowed network holds them.
bool allowedPeer(const void* sockaddr, const std::vector<Network>& allow);

struct ServerConfig {
    zarv::sane::Config scanners;      // usb/net entries in the backend's syntax
    std::vector<std::string> listen;  // addresses; none: loopback only
    int port = 8090;
    std::vector<Network> allow;
    int maxConnections = 16;
    std::string name = "Zarv";        // service names start with it
    bool verbose = false;             // every request line to stderr
    Limits limits;
    std::vector<std::string> problems; // "line N: why" for skipped lines
};

ServerConfig parseServerConfig(std::string_view text);

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server(); // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; false with error() on failure.
    bool start();
    const std::string& error() const;
    void stop();
    int port() const; // the bound port (the configured one, or the kernel's choice for 0)

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace zarv::escl

#endif
