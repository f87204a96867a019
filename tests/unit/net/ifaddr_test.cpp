// GetHostIPAddress over interfaces made in the sandbox's own network
// namespace: tun devices are point-to-point, tap devices have broadcast,
// and the multicast flag is switched off where a case needs it. The sandbox
// starts with the loopback interface alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcpcommanddef.h"

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";

bool setAddress(int s, const std::string& name, unsigned long request, const char* ip) {
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    std::memcpy(request == SIOCSIFDSTADDR ? &r.ifr_dstaddr : &r.ifr_addr, &a, sizeof a);
    return ioctl(s, request, &r) == 0;
}

bool setFlags(int s, const std::string& name, bool up, bool multicast) {
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    if (ioctl(s, SIOCGIFFLAGS, &r) != 0) return false;
    r.ifr_flags = static_cast<short>(up ? r.ifr_flags | IFF_UP : r.ifr_flags & ~IFF_UP);
    r.ifr_flags = static_cast<short>(multicast ? r.ifr_flags | IFF_MULTICAST : r.ifr_flags & ~IFF_MULTICAST);
    return ioctl(s, SIOCSIFFLAGS, &r) == 0;
}

// One test interface; it lives while its tun descriptor is open, and is
// running (carrier on) because that descriptor is attached.
struct Interface {
    enum Kind { PointToPoint, Broadcast };
    std::string name;
    int fd = -1;
    ~Interface() {
        if (fd >= 0) close(fd);
    }
};

struct Spec {
    std::string name;
    Interface::Kind kind;
    const char* address;
    bool up = true;
    bool multicast = true;
};

// Makes the interfaces in order (so they are listed in that order), or
// says why it could not.
std::string makeInterfaces(const std::vector<Spec>& specs, std::vector<std::unique_ptr<Interface>>& out) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    std::string err;
    for (const Spec& spec : specs) {
        auto itf = std::make_unique<Interface>();
        itf->name = spec.name;
        itf->fd = open(kTunDevice, O_RDWR | O_CLOEXEC);
        if (itf->fd < 0) {
            err = std::string(kTunDevice) + ": " + std::strerror(errno);
            break;
        }
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", spec.name.c_str());
        r.ifr_flags = static_cast<short>((spec.kind == Interface::PointToPoint ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
        bool ok = ioctl(itf->fd, TUNSETIFF, &r) == 0 && setAddress(s, spec.name, SIOCSIFADDR, spec.address);
        if (ok && spec.kind == Interface::PointToPoint) ok = setAddress(s, spec.name, SIOCSIFDSTADDR, "10.99.0.2");
        if (ok) ok = setFlags(s, spec.name, spec.up, spec.multicast);
        if (!ok) {
            err = spec.name + ": " + std::strerror(errno);
            break;
        }
        out.push_back(std::move(itf));
    }
    close(s);
    return err;
}

unsigned interfaceFlags(const std::string& name) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    unsigned flags = ioctl(s, SIOCGIFFLAGS, &r) == 0 ? static_cast<unsigned short>(r.ifr_flags) : 0;
    close(s);
    return flags;
}

// The kernel reports an interface running once its link state has been
// taken in, which may come a moment after it went up.
bool waitRunning(const std::string& name) {
    for (int i = 0; i < 500; i++) {
        if (interfaceFlags(name) & IFF_RUNNING) return true;
        usleep(10000);
    }
    return false;
}

class NetHostAddress : public testing::Test {
protected:
    void make(const std::vector<Spec>& specs) {
        if (access(kTunDevice, F_OK) != 0) GTEST_SKIP() << "no " << kTunDevice << " in the sandbox (scripts/sandbox --tun)";
        std::string err = makeInterfaces(specs, interfaces_);
        ASSERT_EQ(err, "");
        for (const Spec& spec : specs) {
            if (spec.up) {
                ASSERT_TRUE(waitRunning(spec.name)) << spec.name;
            }
        }
    }

    // Result, and the buffer of `size` bytes (`wBufSize`) that started as 'X's.
    std::pair<int, std::string> lookUp(uint16_t size = ZARV_HOST_ADDR_LEN) {
        std::vector<char> buf(size + 4, 'X');
        int r = GetHostIPAddress(buf.data(), size);
        return {r, std::string(buf.begin(), buf.end())};
    }

    static std::string untouched(uint16_t size = ZARV_HOST_ADDR_LEN) { return std::string(size + 4, 'X'); }
    static std::string copied(const std::string& ip, uint16_t size = ZARV_HOST_ADDR_LEN) {
        return ip + std::string(size + 4 - ip.size(), 'X'); // no terminator written
    }

    std::vector<std::unique_ptr<Interface>> interfaces_;
};

TEST_F(NetHostAddress, LoopbackOnlyGivesNothing) {
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
    // A second address on the loopback interface: no broadcast there either.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(setAddress(s, "lo:1", SIOCSIFADDR, "10.98.0.1")) << std::strerror(errno);
    close(s);
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
}

TEST_F(NetHostAddress, PointToPointLinkIsSkipped) {
    make({{"zptp0", Interface::PointToPoint, "10.99.0.1"}});
    unsigned f = interfaceFlags("zptp0");
    ASSERT_EQ(f & (IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_POINTOPOINT),
              unsigned(IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_POINTOPOINT));
    ASSERT_EQ(f & IFF_BROADCAST, 0u);
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
}

TEST_F(NetHostAddress, NonMulticastAndDownAreSkippedForTheNextQualifying) {
    make({{"znomc0", Interface::Broadcast, "10.1.0.1", true, false},
          {"zdown0", Interface::Broadcast, "10.2.0.1", false, true},
          {"zok0", Interface::Broadcast, "10.3.0.1"},
          {"zok1", Interface::Broadcast, "10.4.0.1"}});
    ASSERT_EQ(interfaceFlags("znomc0") & (IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST),
              unsigned(IFF_UP | IFF_RUNNING | IFF_BROADCAST));
    EXPECT_EQ(lookUp(), std::make_pair(0, copied("10.3.0.1")));
}

TEST_F(NetHostAddress, FirstQualifyingDecidesEvenWhenItDoesNotFit) {
    make({{"zlong0", Interface::Broadcast, "10.200.100.123"}, {"zshort0", Interface::Broadcast, "10.5.0.1"}});
    EXPECT_EQ(lookUp(13), std::make_pair(-1, untouched(13)));   // 14 characters do not fit; no later try
    EXPECT_EQ(lookUp(14), std::make_pair(0, copied("10.200.100.123", 14))); // exactly fits, unterminated
}

} // namespace
