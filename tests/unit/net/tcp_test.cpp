// The TCP helpers against the simulated scanner's port 2080: connections and
// their time-outs, and the bounded receive of an exact block.
//
// Receive calls are counted (recv_counter.cpp), so the tests see how many
// receives a block took, not only whether it came.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "net_support.h"
#include "netsim.h"
#include "zarvnet.h"

namespace {

using namespace std::chrono_literals;
using netsim::Reply;

constexpr const char* kScannerIp = "127.0.0.2";

TEST(NetInitTcp, TextsThatAreNoAddressFailWithoutADescriptorLeft) {
    size_t before = testfd::openDescriptors();
    for (const char* text : {"", "not.an.address", "1.2.3.4.5", "256.1.1.1", "127.0.0.2 "}) {
        EXPECT_EQ(zarv_init_tcp(text, netsim::kDataPort), -1) << '"' << text << '"';
    }
    EXPECT_EQ(zarv_init_tcp(kScannerIp, netsim::kDataPort), -1); // nobody listens
    EXPECT_EQ(testfd::openDescriptors(), before);
}

TEST(NetInitTcp, ConnectsWithFiveSecondTimeouts) {
    netsim::Scanner scanner(kScannerIp, {netsim::kDataPort});
    for (const char* text : {kScannerIp, "127.2"}) { // the short numeric form names the same address
        int s = zarv_init_tcp(text, netsim::kDataPort);
        ASSERT_GE(s, 0) << text;
        for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
            timeval tv{};
            socklen_t len = sizeof tv;
            ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, &tv, &len), 0);
            EXPECT_EQ(tv.tv_sec, 5);
            EXPECT_EQ(tv.tv_usec, 0);
        }
        EXPECT_EQ(zarv_close_tcp(s), 0);
    }
    EXPECT_TRUE(scanner.waitForEnded(netsim::kDataPort, 2, 10s));
    EXPECT_EQ(zarv_close_tcp(-1), -1); // harmless
}

struct RecvCase {
    std::string name;
    Reply reply;   // what the scanner sends on the connection
    int length;    // the block asked for
    int expected;  // 0 or -1
    int calls;     // receive calls made
    std::string got; // the buffer's start afterwards
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

const std::string kBlock = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kHalf1 = kBlock.substr(0, kBlock.size() / 2);
const std::string kHalf2 = kBlock.substr(kBlock.size() / 2);

class NetRecvWithRetry : public testing::TestWithParam<RecvCase> {};

TEST_P(NetRecvWithRetry, AssemblesTheBlockOrGivesUp) {
    const RecvCase& c = GetParam();
    netsim::Scanner scanner(kScannerIp, {netsim::kDataPort});
    scanner.setHandler(netsim::kDataPort, [reply = c.reply](netsim::Link& link) { link.play(reply); });
    int s = zarv_init_tcp(kScannerIp, netsim::kDataPort);
    ASSERT_GE(s, 0);
    std::vector<char> storage(kBlock.size() + 16, '.');
    char* buf = storage.data();
    nettest::resetRecvCalls();
    EXPECT_EQ(zarv_tcp_recv_with_retry(s, &buf, c.length), c.expected);
    EXPECT_EQ(nettest::recvCalls(), c.calls);
    EXPECT_EQ(buf, storage.data()) << "the caller's pointer changed";
    EXPECT_EQ(std::string(storage.data(), c.got.size()), c.got);
    EXPECT_EQ(storage[kBlock.size()], '.') << "written past the block";
    zarv_close_tcp(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetRecvWithRetry,
    testing::Values(
        RecvCase{"WholeBlockAtOnce", Reply::of(kBlock).thenHold(), static_cast<int>(kBlock.size()), 0, 1, kBlock},
        RecvCase{"ThreePiecesWithinTheTimeout", Reply::pieces({kBlock.substr(0, 5), kBlock.substr(5, 30), kBlock.substr(35)}, 100ms).thenHold(),
                 static_cast<int>(kBlock.size()), 0, 1, kBlock},
        RecvCase{"MoreThanAsked", Reply::of(kBlock + "tail").thenHold(), static_cast<int>(kBlock.size()), 0, 1, kBlock},
        // Complete at once: a wait-for-all receive of nothing would sit out its time-out.
        RecvCase{"ZeroLengthBlock", Reply::silence(), 0, 0, 0, ""},
        // The first receive returns the first half when its time-out expires.
        RecvCase{"SecondHalfSixSecondsLate", Reply::pieces({kHalf1, kHalf2}, 6000ms).thenHold(),
                 static_cast<int>(kBlock.size()), 0, 2, kBlock},
        RecvCase{"PeerClosesHalfway", Reply::of(kHalf1), static_cast<int>(kBlock.size()), -1, 4, kHalf1},
        RecvCase{"NegativeLength", Reply::of(kBlock).thenHold(), -1, -1, 0, ""}),
    [](const testing::TestParamInfo<RecvCase>& i) { return i.param.name; });

} // namespace
