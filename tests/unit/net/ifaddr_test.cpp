// GetHostIPAddress over interfaces made in the sandbox's own network
// namespace, which starts with its loopback interface alone.
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zarvnet.h"
#include "test_interfaces.h"

namespace {

using testnet::Iface;

class NetHostAddress : public testing::Test {
protected:
    void make(const std::vector<Iface>& ifaces) {
        if (!testnet::haveTun()) GTEST_SKIP() << "no " << testnet::kTunDevice << " in the sandbox (scripts/sandbox --tun)";
        ASSERT_EQ(interfaces_.make(ifaces), "");
    }

    // Result, and the buffer of `size` bytes (`wBufSize`) that started as 'X's.
    static std::pair<int, std::string> lookUp(uint16_t size = ZARV_HOST_ADDR_LEN) {
        std::vector<char> buf(size + 4, 'X');
        int r = GetHostIPAddress(buf.data(), size);
        return {r, std::string(buf.begin(), buf.end())};
    }
    static std::string untouched(uint16_t size = ZARV_HOST_ADDR_LEN) { return std::string(size + 4, 'X'); }
    static std::string copied(const std::string& ip, uint16_t size = ZARV_HOST_ADDR_LEN) {
        return ip + std::string(size + 4 - ip.size(), 'X'); // no terminator written
    }

    testnet::Interfaces interfaces_;
};

TEST_F(NetHostAddress, LoopbackOnlyGivesNothing) {
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
    // A second address on the loopback interface: no broadcast there either.
    ASSERT_TRUE(testnet::setAddress("lo:1", SIOCSIFADDR, "10.98.0.1")) << std::strerror(errno);
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
}

TEST_F(NetHostAddress, PointToPointLinkIsSkipped) {
    make({{"zptp0", true, "10.99.0.1"}});
    unsigned f = testnet::interfaceFlags("zptp0");
    const unsigned others = IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_POINTOPOINT;
    ASSERT_EQ(f & others, others);
    ASSERT_EQ(f & IFF_BROADCAST, 0u);
    EXPECT_EQ(lookUp(), std::make_pair(-1, untouched()));
}

TEST_F(NetHostAddress, NonMulticastAndDownAreSkippedForTheNextQualifying) {
    make({{"znomc0", false, "10.1.0.1", true, false},
          {"zdown0", false, "10.2.0.1", false, true},
          {"zok0", false, "10.3.0.1"},
          {"zok1", false, "10.4.0.1"}});
    ASSERT_EQ(testnet::interfaceFlags("znomc0") & (IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST),
              unsigned(IFF_UP | IFF_RUNNING | IFF_BROADCAST));
    EXPECT_EQ(lookUp(), std::make_pair(0, copied("10.3.0.1")));
}

TEST_F(NetHostAddress, FirstQualifyingDecidesEvenWhenItDoesNotFit) {
    make({{"zlong0", false, "10.200.100.123"}, {"zshort0", false, "10.5.0.1"}});
    EXPECT_EQ(lookUp(13), std::make_pair(-1, untouched(13))); // 14 characters do not fit; no later try
    EXPECT_EQ(lookUp(14), std::make_pair(0, copied("10.200.100.123", 14))); // exactly fits, unterminated
}

} // namespace
