/*
 * First end-to-end checks of the real daemon: it starts in the sandbox, keeps
 * reading commands after an unassigned code, leaves no connection process
 * behind a client that closes at once, and stops on SIGQUIT without cutting
 * off a client that is already connected.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using zarv::client::Client;
using zarv::client::describe;
using zarv::client::Silence;
using zarv::e2e::Daemon;

constexpr auto kWait = 5s;
constexpr auto kQuiet = 300ms;

class Smoke : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.start()) << daemon.error();
    }

    Client connect() {
        auto c = daemon.connect(kWait);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : describe(c.error()));
        return c.ok() ? std::move(c).value() : Client{};
    }

    Daemon daemon;
};

// Code 20 is no command: nothing after it is read as a request, so the close
// request behind it is the next command and gets the only reply.
TEST_F(Smoke, UnassignedCodeIsSkippedAndNextCommandAnswered) {
    Client c = connect();
    ASSERT_TRUE(c.connected());
    const uint32_t wire[] = {20, USB_CLOSE_DEV, 7};
    ASSERT_TRUE(c.sendRaw(std::span(reinterpret_cast<const uint8_t*>(wire), sizeof wire)).ok());
    auto result = c.readResult(kWait);
    ASSERT_TRUE(result.ok()) << describe(result.error());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(c.expectSilence(kQuiet), Silence::Quiet);
}

TEST_F(Smoke, ClientThatClosesAtOnceLeavesNoConnectionProcess) {
    {
        Client early = connect();
        ASSERT_TRUE(early.connected());
    } // closed before sending anything
    // Connections are accepted in order, so once a later client is answered
    // the early one has had its connection process.
    Client later = connect();
    auto r = later.closeDevice(1);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(daemon.waitForConnectionCount(1, kWait)) << "connection processes: "
                                                          << daemon.connectionProcesses().size();
    later.close();
    EXPECT_TRUE(daemon.waitForConnectionCount(0, kWait));
}

TEST_F(Smoke, SigquitEndsMainProcessWhileConnectedClientIsStillServed) {
    Client c = connect();
    auto first = c.closeDevice(3);
    ASSERT_TRUE(first.ok()) << describe(first.error());
    auto conns = daemon.connectionProcesses();
    ASSERT_EQ(conns.size(), 1u);

    auto code = daemon.quitAndWaitExitCode(kWait);
    ASSERT_TRUE(code.has_value()) << "main process did not exit normally";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(zarv::e2e::listeningOn());

    auto again = c.closeDevice(3);
    ASSERT_TRUE(again.ok()) << describe(again.error());
    EXPECT_EQ(*again, 0);

    // The orphaned connection process is now the test's child: its exit
    // status after the client leaves is collectable.
    c.close();
    auto st = daemon.waitExit(conns[0], kWait);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 0);
}

} // namespace
