/*
 * zarv-escl's two request time-outs, each with a server of its own whose
 * other time-out is far longer, so that each client is cut by the one
 * time-out meant for it and served despite the other. The margins are
 * wide: a gap between two pieces of a request is a sixth of the shorter
 * time-out, and a cut is looked for over five times that time-out.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "escl_fixture.h"

namespace zarv::e2e::escl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kGap = 500ms;
constexpr auto kCutWait = 15s;

std::string statusRequest()
{
    return "GET " + std::string(kRoot) + "/ScannerStatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// What became of a request sent in pieces.
struct Dripped {
    bool allSent = false;
    int status = 0; // of the answer, 0: none (the connection just ended)
};

// The status of an answer in `fd`, waiting up to `wait` for it; 0 when the
// connection ends or nothing comes.
int answerStatus(int fd, milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    char b[16];
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return 0;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    return n >= 12 && std::string(b, 9) == "HTTP/1.1 " ? std::atoi(b + 9) : 0;
}

// Sends `request` in `pieces` parts, kGap apart, looking before each part
// whether the server has answered or closed; then waits for the answer.
Dripped drip(const std::string& request, size_t pieces)
{
    Dripped d;
    int fd = connectServer();
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return d;
    size_t size = (request.size() + pieces - 1) / pieces, at = 0;
    while (at < request.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            break;
        size_t n = std::min(size, request.size() - at);
        if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        at += n;
        std::this_thread::sleep_for(kGap);
    }
    d.allSent = at == request.size();
    d.status = answerStatus(fd, kCutWait);
    ::close(fd);
    return d;
}

// Whether the server closes `fd` within `wait` without sending anything.
bool closedSilently(int fd, milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(fd, &b, 1, 0) == 0;
}

class ShortReadTimeout : public EsclTest
{
protected:
    ShortReadTimeout() : EsclTest("read-timeout 3\nrequest-timeout 30\n") {}
};

TEST_F(ShortReadTimeout, ASilentClientIsCutAndASteadySlowOneServed)
{
    // A connection that never sends a byte waits one read and is closed.
    int silent = connectServer();
    ASSERT_GE(silent, 0);
    auto opened = Clock::now();

    // A request in a dozen pieces over some six seconds: every read is
    // short, the whole request well within its time-out.
    Dripped d = drip(statusRequest(), 12);
    EXPECT_TRUE(d.allSent) << "cut while it kept sending";
    EXPECT_EQ(d.status, 200);

    auto left = std::chrono::duration_cast<milliseconds>(opened + kCutWait - Clock::now());
    EXPECT_TRUE(closedSilently(silent, std::max(left, milliseconds(0))))
        << "the silent client is still connected";
    ::close(silent);
}

class ShortRequestTimeout : public EsclTest
{
protected:
    ShortRequestTimeout() : EsclTest("read-timeout 30\nrequest-timeout 3\n") {}
};

TEST_F(ShortRequestTimeout, ADripThatNeverPausesLongIsCut)
{
    // Thirty pieces over some fifteen seconds, no gap near a read
    // time-out: the request's own time-out ends it long before its last
    // piece.
    Dripped d = drip(statusRequest(), 30);
    EXPECT_FALSE(d.allSent) << "the slow client was served to its end";
    EXPECT_EQ(d.status, 408);
}

} // namespace
} // namespace zarv::e2e::escl
