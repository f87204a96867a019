/*
 * The client's waits against the daemon's: a wait that ends before the
 * daemon has given up on its peer abandons a job the daemon still starts.
 * The daemon's worst case is worked out from its own constants, so a change
 * there that the client does not follow fails here.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "zarvnet.h"
#include "zarvclient.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kMargin = 5s; // scheduling, and the reply's own way back

// The longest a network scan start keeps the daemon busy before it replies.
milliseconds daemonNetworkStartWorstCase() {
    const milliseconds io = std::chrono::seconds(ZARV_TCP_TIMEOUT_SEC); // one connect, send or receive
    const auto pause = std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(ZARV_DATA_CONNECT_PAUSE_US));
    milliseconds http = io + io + ZARV_HTTP_START_RECV_CALLS * io; // connect, send the form, RESULT
    milliseconds data = ZARV_DATA_CONNECT_ATTEMPTS * (io + pause);  // every attempt fails but the last
    milliseconds opening = 2 * ZARV_TCP_RECV_CALLS * io;           // the opening header and its block
    return http + data + opening;
}

TEST(ClientBounds, NetworkScanStartOutwaitsTheDaemon) {
    milliseconds worst = daemonNetworkStartWorstCase();
    EXPECT_GE(zarv::client::kNetworkStartWait, worst + kMargin);
    EXPECT_GE(zarv::client::kNetworkStartWait, 165s);
    EXPECT_EQ(zarv::client::Timeouts{}.networkStart, zarv::client::kNetworkStartWait);
}

} // namespace
