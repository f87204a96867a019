/*
 * The daemon under load: every client connected at once, each with a
 * multi-page job on a scanner of its own (USB scanners on the usbfs
 * stand-in, network scanners on 127.0.0.N), all jobs running side by side.
 *
 * Each client must get exactly its own job's record replies in order and
 * find exactly its own pages in the spool files; when they are gone, the
 * daemon must be back where it started: only the main process, with the
 * descriptors it had, and an empty scan directory.
 *
 * Under SIGQUIT the main process stops accepting and ends, while the
 * connection processes serving their clients go on: the scanners hold every
 * job in mid-page while the signal arrives, so every job is known to be
 * running then, and the jobs finish once they are let go.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "load_support.h"

namespace loadtest {
namespace {

using zarv::e2e::Daemon;
using zarv::e2e::waitUntil;

constexpr milliseconds kMeetWait = 300s; // every client connected, every job at its hold
constexpr milliseconds kSettle = 60s;    // connection and data processes end after their clients
constexpr milliseconds kQuitWait = 10s;  // the main process ends after SIGQUIT

class Load : public ::testing::Test {
protected:
    explicit Load(bool hold = false) : hold_(hold) {}

    void SetUp() override {
        std::cout << "load: " << kUsbClients << " USB and " << kNetClients << " network clients at once" << std::endl;
        fleet = std::make_unique<Fleet>(kUsbClients, kNetClients, hold_);
        daemon = std::make_unique<Daemon>();
        ASSERT_TRUE(daemon->start()) << daemon->error();
        mainPid = daemon->mainPid();
        fdsBefore = descriptors(mainPid);
        ASSERT_FALSE(fdsBefore.empty());
    }

    void TearDown() override {
        if (runner.joinable()) {
            // An assertion left early: let every session run to its end.
            phases.go.open();
            phases.quit.open();
            for (auto& s : fleet->seats) s.releaseScanner();
            phases.release.open();
            phases.leave.open();
            runner.join();
        }
        daemon.reset(); // before the scanners it talks to
        fleet.reset();
    }

    size_t clients() const { return fleet->seats.size(); }

    // Whether only `allowed` of the daemon is left. A daemon process whose
    // parent ended before it is handed to the test (a child subreaper, where
    // a real system's init would take it) and collected here into `ended`.
    static bool settle(std::map<pid_t, int>& ended, const std::vector<pid_t>& allowed) {
        ended.merge(reapEndedChildren());
        return strays(allowed).empty();
    }

    // Every process collected ended on its own with status 0, none by a signal.
    static void expectExitedWithZero(const std::map<pid_t, int>& ended) {
        for (auto& [pid, st] : ended)
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "process " << pid << " ended with wait status " << st;
    }

    // Starts every session; they meet at `phases.connected`.
    void startSessions() {
        runner = std::thread([this] { runAll(fleet->seats, report, phases); });
    }
    void joinSessions() { runner.join(); }

    // All clients connected at once, each served by a connection process.
    void expectAllConnected() {
        ASSERT_TRUE(phases.connected.waitFor(clients(), kMeetWait))
            << phases.connected.count() << " of " << clients() << " clients connected\n"
            << report.text();
        ASSERT_TRUE(report.empty()) << report.text();
        EXPECT_EQ(daemon->connectionProcesses().size(), clients());
    }

    std::unique_ptr<Fleet> fleet;
    std::unique_ptr<Daemon> daemon;
    pid_t mainPid = 0;
    std::map<int, std::string> fdsBefore;
    Report report;
    Phases phases;
    std::thread runner;

private:
    bool hold_;
};

TEST_F(Load, EveryClientAtOnceGetsItsOwnPagesAndRepliesAndNothingIsLeft) {
    startSessions();
    ASSERT_NO_FATAL_FAILURE(expectAllConnected());
    phases.go.open();

    // Every job done, every client still connected: each data process has
    // ended with its job and none is left a zombie of its connection process.
    EXPECT_TRUE(phases.finished.waitFor(clients(), kMeetWait)) << report.text();
    auto connections = daemon->connectionProcesses();
    std::vector<pid_t> serving = connections;
    serving.push_back(mainPid);
    EXPECT_EQ(connections.size(), clients());
    std::map<pid_t, int> orphans;
    EXPECT_TRUE(waitUntil([&] { return settle(orphans, serving); }, kSettle))
        << "left beside the connection processes:\n" << describe(strays(serving));
    phases.leave.open();
    joinSessions();
    EXPECT_TRUE(report.empty()) << report.text();

    // Each connection process ends with its client, each data process with
    // its job: the main process alone is left, without a zombie beside it.
    bool settled = waitUntil([&] { return settle(orphans, {mainPid}); }, kSettle);
    EXPECT_TRUE(settled) << "left in the process table:\n" << describe(strays({mainPid}));
    expectExitedWithZero(orphans);
    EXPECT_TRUE(daemon->mainAlive());
    EXPECT_EQ(descriptors(mainPid), fdsBefore) << "descriptors of the main process, after and before";
    EXPECT_TRUE(Daemon::scanDirEntries().empty()) << "left in the scan directory:\n" << scanDirListing();

    auto c = daemon->connect();
    ASSERT_TRUE(c.ok()) << zarv::client::describe(c.error());
    auto r = c->closeDevice(kUnusedHandle);
    ASSERT_TRUE(r.ok()) << zarv::client::describe(r.error());
    EXPECT_EQ(*r, 0);
}

class LoadStop : public Load {
protected:
    LoadStop() : Load(true) {}
};

TEST_F(LoadStop, SigquitEndsTheMainProcessWhileRunningJobsFinish) {
    startSessions();
    ASSERT_NO_FATAL_FAILURE(expectAllConnected());
    auto connections = daemon->connectionProcesses();
    phases.go.open();
    ASSERT_TRUE(phases.held.waitFor(clients(), kMeetWait))
        << phases.held.count() << " of " << clients() << " jobs reached their hold\n"
        << report.text();
    ASSERT_TRUE(report.empty()) << report.text();
    EXPECT_EQ(daemon->dataProcesses().size(), clients()) << "every job runs while the signal arrives";

    auto code = daemon->quitAndWaitExitCode(kQuitWait);
    ASSERT_TRUE(code.has_value()) << "the main process did not end after SIGQUIT";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(zarv::e2e::listeningOn());
    auto late = zarv::client::Client::connect(milliseconds(0));
    ASSERT_FALSE(late.ok()) << "a connection was accepted after the stop";
    EXPECT_EQ(late.error().sysErrno, ECONNREFUSED);

    // Every connection process still answers while its job holds, then the
    // jobs run to their ends.
    phases.quit.open();
    EXPECT_TRUE(phases.served.waitFor(clients(), kMeetWait)) << report.text();
    for (auto& s : fleet->seats) s.releaseScanner();
    phases.release.open();
    phases.leave.open();
    joinSessions();
    EXPECT_TRUE(report.empty()) << report.text();

    // With the main process gone the connection processes are the test's
    // children: each ends with status 0 once its client has gone, and
    // nothing of the daemon is left.
    std::map<pid_t, int> ended;
    bool settled = waitUntil([&] { return settle(ended, {}); }, kSettle);
    EXPECT_TRUE(settled) << "left in the process table:\n" << describe(strays({}));
    for (pid_t pid : connections)
        EXPECT_TRUE(ended.count(pid)) << "connection process " << pid << " was not seen to end";
    expectExitedWithZero(ended);
    EXPECT_TRUE(Daemon::scanDirEntries().empty()) << "left in the scan directory:\n" << scanDirListing();
}

} // namespace
} // namespace loadtest
