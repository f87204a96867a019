// serverTcpSendWithRetry: at most 11 send calls, n on success, -1 otherwise.
//
// The test binary defines `send`, so the library's calls land here: each call
// is counted and, when a per-call limit is set, moves at most that many bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonHelper.h"

namespace {
int g_sendCalls = 0;
size_t g_perCallLimit = 0; // 0: no limit
} // namespace

extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    ++g_sendCalls;
    if (g_perCallLimit != 0 && n > g_perCallLimit)
        n = g_perCallLimit;
    return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
};

enum class Sender { Blocking, NonBlocking, SendTimeout, Closed };

struct Case {
    std::string name;
    Sender sender;
    size_t perCallLimit;
    size_t n;
    int64_t expected; // n, or -1
    int calls;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SendRetry : public testing::TestWithParam<Case> {};

TEST_P(SendRetry, CountsCallsAndReportsOutcome)
{
    const Case &c = GetParam();
    Pair p;
    ASSERT_GE(p.a, 0);
    int fd = p.a;
    if (c.sender == Sender::NonBlocking) {
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }
    if (c.sender == Sender::SendTimeout) {
        timeval tv{0, 10000};
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), 0);
    }
    if (c.sender == Sender::Closed)
        fd = -1;
    // The peer never reads; a small receive buffer makes it fill quickly.
    int small = 4096;
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    std::vector<unsigned char> data(c.n, 0x5a);
    g_sendCalls = 0;
    g_perCallLimit = c.perCallLimit;
    int64_t r = serverTcpSendWithRetry(fd, data.data(), data.size(), 0);
    g_perCallLimit = 0;
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(g_sendCalls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendRetry,
    testing::Values(
        Case{"WholeRecordInOneCall", Sender::Blocking, 0, 3084, 3084, 1},
        Case{"PeerNeverReadsNonBlocking", Sender::NonBlocking, 0, 8 << 20, -1, 11},
        Case{"PeerNeverReadsSendTimeout", Sender::SendTimeout, 0, 8 << 20, -1, 11},
        Case{"NoProgressAtAll", Sender::Closed, 0, 16, -1, 11},
        // Partial progress uses up an attempt like a failure does.
        Case{"ElevenPartialCallsJustSuffice", Sender::Blocking, 100, 1100, 1100, 11},
        Case{"ElevenPartialCallsFallShort", Sender::Blocking, 100, 1101, -1, 11}),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
