/*
 * The command stream over real TCP as clients really send it: deletes one
 * send each and back to back, as a client ends a job, so that the daemon
 * falls behind and TCP hands requests over cut to what the window still
 * takes; a request cut on purpose with a pause between its pieces; and a
 * client that goes before its replies are sent.
 *
 * Every case writes spool files, deletes them through the daemon, and
 * checks that none is left and that exactly the replies of the commands
 * with replies came back.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using zarv::client::Client;
using zarv::client::describe;
using zarv::e2e::Daemon;

constexpr auto kWait = 10s;
constexpr auto kEnd = 60s; // the end of a stream of a thousand deletes
constexpr int kAnyHandle = 900; // closing it always answers 0

template <class T>
Bytes image(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes command(uint32_t code, const Bytes& request) { return image(code) + request; }

Bytes closeCommand() {
    USBCommonReq r{};
    r.devfd = kAnyHandle;
    return command(USB_CLOSE_DEV, image(r));
}

std::string spoolName(int i) { return "kelmotscandata_3_0_" + std::to_string(i) + ".tmp"; }

Bytes deleteCommand(int i) {
    CmdDeleteFileReq r{};
    zarv::client::copyText(r.fileName, std::string(zarv::e2e::kScanDirAsNamed) + "/" + spoolName(i));
    return command(CMD_DELETE_FILE, image(r));
}

void writeSpoolFiles(int count) {
    for (int i = 0; i < count; ++i) std::ofstream(std::string(zarv::e2e::kScanDir) + "/" + spoolName(i)) << "page";
}

class CommandStream : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.start()) << daemon.error();
        auto c = daemon.connect(kWait);
        ASSERT_TRUE(c.ok()) << describe(c.error());
        client = std::move(c).value();
        int on = 1; // every send its own segment, as a client's small commands go out
        ASSERT_EQ(setsockopt(client.socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    }
    void send(const Bytes& b) {
        auto s = client.sendRaw(b);
        ASSERT_TRUE(s.ok()) << describe(s.error());
    }
    // Everything the daemon sends until it ends the connection after ours.
    Bytes rest() {
        EXPECT_TRUE(client.shutdownWrite().ok());
        auto r = client.readUntilClosed(kEnd);
        EXPECT_TRUE(r.ok()) << describe(r.error());
        return r.ok() ? *r : Bytes{};
    }

    Daemon daemon;
    Client client;
};

struct SendCase {
    std::string name;
    int deletes;
    size_t cut;                     // 0: each delete in one send; else its first send's bytes
    std::chrono::milliseconds pause; // between the two sends of a cut delete
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class DeleteSends : public CommandStream, public testing::WithParamInterface<SendCase> {};

TEST_P(DeleteSends, EveryDeleteCarriedOutAndOnlyTheCloseAnswered) {
    const SendCase& c = GetParam();
    writeSpoolFiles(c.deletes);
    for (int i = 0; i < c.deletes; ++i) {
        Bytes d = deleteCommand(i);
        if (c.cut == 0) {
            ASSERT_NO_FATAL_FAILURE(send(d));
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(send(Bytes(d.begin(), d.begin() + static_cast<long>(c.cut))));
        std::this_thread::sleep_for(c.pause);
        ASSERT_NO_FATAL_FAILURE(send(Bytes(d.begin() + static_cast<long>(c.cut), d.end())));
    }
    ASSERT_NO_FATAL_FAILURE(send(closeCommand()));
    EXPECT_EQ(rest(), image(0));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteSends,
    testing::Values(SendCase{"ThousandInSeparateSends", 1000, 0, 0ms},
                    SendCase{"OneCutMidRecordWithAPause", 1, 100, 300ms}),
    [](const testing::TestParamInfo<SendCase>& i) { return i.param.name; });

// The client sends deletes, three commands with replies and more deletes,
// and is gone before the connection process reads any of it: every reply
// meets a closed connection, is lost, and the deletes behind them are still
// carried out; the connection process ends normally after the last.
TEST_F(CommandStream, ClientGoneBeforeItsRepliesStillHasItsDeletesDone) {
    constexpr int kDeletes = 100; // all of it fits the connection's buffers at once
    writeSpoolFiles(kDeletes);
    Bytes stream;
    for (int i = 0; i < kDeletes / 2; ++i) stream = stream + deleteCommand(i);
    for (int i = 0; i < 3; ++i) stream = stream + closeCommand();
    for (int i = kDeletes / 2; i < kDeletes; ++i) stream = stream + deleteCommand(i);

    ASSERT_TRUE(daemon.waitForConnectionCount(1, kWait));
    auto conns = daemon.connectionProcesses();
    ASSERT_EQ(conns.size(), 1u);
    const pid_t conn = conns[0];
    ASSERT_EQ(kill(conn, SIGSTOP), 0);
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            for (auto& p : daemon.processes())
                if (p.pid == conn) return p.state == 'T';
            return false;
        },
        kWait));
    ASSERT_NO_FATAL_FAILURE(send(stream));
    client.close();
    // With the main process gone the connection process is the test's
    // child, and its end can be told from a death by signal.
    ASSERT_TRUE(daemon.quitAndWaitExitCode(kWait).has_value());
    ASSERT_EQ(kill(conn, SIGCONT), 0);

    auto st = daemon.waitExit(conn, kEnd);
    ASSERT_TRUE(st.has_value()) << "the connection process did not end";
    EXPECT_TRUE(WIFEXITED(*st)) << (WIFSIGNALED(*st) ? strsignal(WTERMSIG(*st)) : "");
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{});
}

} // namespace
