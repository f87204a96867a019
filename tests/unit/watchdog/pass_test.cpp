// Tests of one watchdog pass's decisions: when a pass restarts, which checks
// it asks, how the process list is read and how old a heartbeat may be.
#include "WatchdogPass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool g_bRunning;
bool g_bHeartbeat;
int g_iRunningAsked;
int g_iHeartbeatAsked;

bool FakeRunning()
{
    g_iRunningAsked++;
    return g_bRunning;
}

bool FakeHeartbeat()
{
    g_iHeartbeatAsked++;
    return g_bHeartbeat;
}

} // namespace

TEST(watchdogPass, DecidesRestartAndAsksOnlyTheChecksItNeeds)
{
    struct Case {
        int index;
        bool running, heartbeat;
        PassAction expected;
        int runningAsked, heartbeatAsked;
    } cases[] = {
        {3600, true, true, PASS_RESTART, 0, 0},   // forced restart, no checks
        {3600, false, false, PASS_RESTART, 0, 0},
        {3599, true, true, PASS_KEEP, 1, 1},
        {1, true, true, PASS_KEEP, 1, 1},
        {1, false, true, PASS_RESTART, 1, 0},     // heartbeat never examined
        {1, false, false, PASS_RESTART, 1, 0},
        {1, true, false, PASS_RESTART, 1, 1},
    };
    for (const Case& c : cases) {
        g_bRunning = c.running;
        g_bHeartbeat = c.heartbeat;
        g_iRunningAsked = g_iHeartbeatAsked = 0;
        EXPECT_EQ(DecidePass(c.index, FakeRunning, FakeHeartbeat), c.expected) << "index " << c.index;
        EXPECT_EQ(g_iRunningAsked, c.runningAsked) << "index " << c.index;
        EXPECT_EQ(g_iHeartbeatAsked, c.heartbeatAsked) << "index " << c.index;
    }
}

// The counter across passes: the forced restart comes on the 3600th pass
// after the last restart, whatever caused that one, and the pass after a
// restart counts 1 again.
TEST(watchdogPass, CounterStartsAgainAfterEveryRestart)
{
    struct Restart {
        int passOfRun; // 1-based pass of the whole run
        int number;    // the number the pass had since the previous restart
    };
    // Runs `passes` passes with the service healthy except on the passes in
    // `failing` (process check fails there) and returns the restarts.
    auto run = [](int passes, std::vector<int> failing) {
        std::vector<Restart> restarts;
        int index = 0;
        for (int i = 1; i <= passes; i++) {
            g_bRunning = std::find(failing.begin(), failing.end(), i) == failing.end();
            g_bHeartbeat = true;
            int pass = -1;
            if (StepPass(&index, &pass, FakeRunning, FakeHeartbeat) == PASS_RESTART)
                restarts.push_back({i, pass});
            else
                EXPECT_EQ(pass, index) << "pass " << i;
        }
        return restarts;
    };
    // "pass(#number)" of the first few restarts and how many there were.
    auto text = [](const std::vector<Restart>& r) {
        const size_t kShown = 8;
        std::ostringstream out;
        out << r.size() << " restarts:";
        for (size_t i = 0; i < r.size() && i < kShown; i++)
            out << " " << r[i].passOfRun << "(#" << r[i].number << ")";
        if (r.size() > kShown)
            out << " ...";
        return out.str();
    };

    struct Case {
        const char* what;
        std::vector<int> failing;
        std::vector<Restart> expected;
    } cases[] = {
        {"healthy", {}, {{3600, 3600}, {7200, 3600}}},
        {"failed check on pass 10", {10}, {{10, 10}, {3610, 3600}, {7210, 3600}}},
        {"failed checks in a row", {1, 2, 3}, {{1, 1}, {2, 1}, {3, 1}, {3603, 3600}, {7203, 3600}}},
        {"failed check right after a forced restart", {3601}, {{3600, 3600}, {3601, 1}, {7201, 3600}}},
    };
    for (const Case& c : cases) {
        auto got = run(7300, c.failing);
        EXPECT_EQ(text(got), text(c.expected)) << c.what;
    }
}

TEST(watchdogPass, CountsProcessListLinesNamingTheService)
{
    ASSERT_EQ(ServiceProcessName(), "kelmotQ227Servi");
    struct Case {
        const char* what;
        QByteArray list;
        int expected;
    } cases[] = {
        {"ps line", "     13 ?        00:00:00 kelmotQ227Servi\n", 1},
        {"header and no service", "    PID TTY          TIME CMD\n      7 ?   00:00:00 grep\n", 0},
        {"empty list", "", 0},
        {"three pieces", "13 ? kelmotQ227Servi\n", 0},
        {"five pieces, fourth matches", "13 ? 00:00:00 kelmotQ227Servi extra\n", 1},
        {"only the fifth matches", "13 ? 00:00:00 other kelmotQ227Servi\n", 0},
        {"other letter case", "13 ? 00:00:00 KELMOTq227SERVI\n", 1},
        {"uncut name", "13 ? 00:00:00 kelmotQ227Service\n", 0},
        {"several instances",
         "13 ? 00:00:00 kelmotQ227Servi\n14 ? 00:00:00 kelmotQ227Servi\n15 ? 00:00:00 kelmotQ227Servi", 3},
        {"tabs do not separate", "13\t?\t00:00:00\tkelmotQ227Servi\n", 0},
        {"trailing white space", "13 ? 00:00:00 kelmotQ227Servi \r\n", 1},
        {"text after a zero byte", QByteArray("13 ? 00:00:00 kelmotQ227Servi\0junk\n", 35), 1},
        {"zero byte before the name", QByteArray("13 ? 00:00:00\0 kelmotQ227Servi\n", 31), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CountServiceLines(c.list, ServiceProcessName()), c.expected) << c.what;
}

TEST(watchdogPass, HeartbeatIsFreshUpToNineWholeSeconds)
{
    const std::string kPath = "/opt/hb";
    std::filesystem::remove(kPath);
    EXPECT_FALSE(HeartbeatFresh(QString::fromStdString(kPath), QDateTime::currentDateTimeUtc()))
        << "missing file";

    { std::ofstream(kPath) << ""; }
    const time_t kModified = 1700000000;
    struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, kPath.c_str(), times, 0), 0);
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(kModified, Qt::UTC);

    struct Case {
        qint64 ageMs;
        bool fresh;
    } cases[] = {
        {0, true},
        {9000, true},
        {9999, true},      // the fraction is dropped
        {10000, false},
        {3600000, false},
        {-5000, true},     // modified in the future
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeartbeatFresh(QString::fromStdString(kPath), modified.addMSecs(c.ageMs)), c.fresh)
            << "age " << c.ageMs << " ms";
}
