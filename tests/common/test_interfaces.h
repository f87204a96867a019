// Network interfaces made for a test in its sandbox's own network namespace
// (scripts/sandbox --tun): tun devices are point-to-point links, tap devices
// have broadcast, and either can be made without the multicast flag or left
// down. An interface lives while its Interfaces object does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace testnet {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr const char* kPeerAddress = "10.99.0.2"; // the far end of every point-to-point link

inline bool haveTun() { return access(kTunDevice, F_OK) == 0; }

struct Iface {
    std::string name;
    bool pointToPoint = false; // tun, else tap
    std::string address;
    bool up = true;
    bool multicast = true;
};

inline unsigned interfaceFlags(const std::string& name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    unsigned flags = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0 ? static_cast<unsigned short>(r.ifr_flags) : 0;
    if (s >= 0) close(s);
    return flags;
}

// Adds an address to an interface (an alias such as "lo:1" too).
inline bool setAddress(const std::string& name, unsigned long request, const std::string& ip) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    std::memcpy(request == SIOCSIFDSTADDR ? &r.ifr_dstaddr : &r.ifr_addr, &a, sizeof a);
    bool ok = ioctl(s, request, &r) == 0;
    close(s);
    return ok;
}

class Interfaces {
public:
    Interfaces() = default;
    Interfaces(const Interfaces&) = delete;
    Interfaces& operator=(const Interfaces&) = delete;
    ~Interfaces() {
        for (int fd : fds_) close(fd);
    }

    // Makes the interfaces in order (the system lists them in that order)
    // and waits until those that are up run; "" or what went wrong.
    std::string make(const std::vector<Iface>& ifaces) {
        for (const Iface& iface : ifaces) {
            std::string err = makeOne(iface);
            if (!err.empty()) return err;
        }
        for (const Iface& iface : ifaces) {
            if (iface.up && !waitRunning(iface.name)) return iface.name + ": not running";
        }
        return "";
    }

private:
    std::string makeOne(const Iface& iface) {
        // The device lives while this descriptor is open, and runs (carrier on)
        // because the descriptor is attached to it.
        int fd = open(kTunDevice, O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string(kTunDevice) + ": " + std::strerror(errno);
        fds_.push_back(fd);
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", iface.name.c_str());
        r.ifr_flags = static_cast<short>((iface.pointToPoint ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
        bool ok = ioctl(fd, TUNSETIFF, &r) == 0 && setAddress(iface.name, SIOCSIFADDR, iface.address);
        if (ok && iface.pointToPoint) ok = setAddress(iface.name, SIOCSIFDSTADDR, kPeerAddress);
        if (ok) ok = setFlags(iface);
        return ok ? "" : iface.name + ": " + std::strerror(errno);
    }

    static bool setFlags(const Iface& iface) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", iface.name.c_str());
        bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
        r.ifr_flags = static_cast<short>(iface.up ? r.ifr_flags | IFF_UP : r.ifr_flags & ~IFF_UP);
        r.ifr_flags = static_cast<short>(iface.multicast ? r.ifr_flags | IFF_MULTICAST : r.ifr_flags & ~IFF_MULTICAST);
        ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
        close(s);
        return ok;
    }

    // The kernel reports an interface running once it has taken in its link
    // state, which may come a moment after it went up.
    static bool waitRunning(const std::string& name) {
        for (int i = 0; i < 500; i++) {
            if (interfaceFlags(name) & IFF_RUNNING) return true;
            usleep(10000);
        }
        return false;
    }

    std::vector<int> fds_;
};

} // namespace testnet
