/*
 * zarv-escl's configuration: its own lines (where it listens, who may use
 * it, its limits and name) and, among them, the scanner entries in the
 * backend's syntax, which the backend's parser reads.
 *
 * Loopback peers are always allowed; an allow line opens the server to a
 * network, never closes it to loopback.
 */
#ifndef ZARV_ESCL_SERVERCONFIG_H
#define ZARV_ESCL_SERVERCONFIG_H

#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "zarvconf.h"

namespace zarv::escl {

// An allowed network: address and prefix length.
struct Network {
    int family = 0; // AF_INET or AF_INET6
    unsigned char addr[16]{};
    int prefix = 0;
};
bool parseNetwork(std::string_view text, Network& out);
// Whether a peer address (sockaddr of the connection) may use the server:
// loopback always, others when an allowed network holds them.
bool allowedPeer(const void* sockaddr, const std::vector<Network>& allow);

struct ServerConfig {
    zarv::sane::Config scanners;     // usb/net entries in the backend's syntax
    std::vector<std::string> listen; // addresses; none: loopback only
    int port = 8090;
    std::vector<Network> allow;
    int maxConnections = 16;
    std::string name = "Zarv"; // service names start with it
    bool verbose = false;      // every request line to stderr
    Limits limits;
    std::vector<std::string> problems; // "line N: why" for skipped lines
};

ServerConfig parseServerConfig(std::string_view text);

} // namespace zarv::escl

#endif
