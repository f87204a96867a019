// The command loop of a connection process, driven over a socket pair: which
// bytes it reads for each code, what it answers, and what it leaves unsaid.
//
// serveCommands runs in a forked child, as in the daemon; the test is the
// client. After the listed exchanges the client half-closes its end, and the
// child must then end the connection without sending anything more.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonHelper.h"
#include "scancommand.h"
#include "test_fs.h"

namespace {

using namespace zarvtest;
using Bytes = std::vector<unsigned char>;

constexpr int kWaitMs = 20000; // bound of every wait for the child

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename T> Bytes image(const T &v)
{
    Bytes b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

Bytes word(uint32_t v) { return image(v); }
Bytes num(int v) { return image(v); }
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes text(const std::string &s, size_t width)
{
    Bytes b(width, 0);
    memcpy(b.data(), s.data(), std::min(s.size(), width));
    return b;
}

// One connection process serving the test's end of a socket pair.
class Connection {
public:
    // `setup` runs in the child before the loop starts, with its socket.
    explicit Connection(const std::function<void(int)> &setup = {})
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            close(sv[0]);
            signal(SIGCHLD, SIG_IGN);
            if (setup)
                setup(sv[1]);
            serveCommands(sv[1]);
            _exit(0);
        }
        close(sv[1]);
        client_ = sv[0];
    }
    ~Connection()
    {
        if (client_ >= 0)
            close(client_);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    bool ok() const { return client_ >= 0 && child_ > 0; }

    // Closes the test's end for good, as a client that has gone.
    void hangUp()
    {
        close(client_);
        client_ = -1;
    }

    // The child's wait status once it has ended by itself, or -1.
    int exitStatus()
    {
        for (int waited = 0; waited < kWaitMs; waited += 10) {
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }

    void send(const Bytes &b) const
    {
        ASSERT_EQ(write(client_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    // Exactly n bytes, or fewer when the wait runs out or the peer closes.
    Bytes receive(size_t n) const
    {
        Bytes out;
        while (out.size() < n) {
            unsigned char buf[4096];
            ssize_t r = readSome(buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // Half-closes and returns whatever arrives before the child's end; sets
    // `ended` when the end of the stream was seen within the bound.
    Bytes finish(bool *ended) const
    {
        shutdown(client_, SHUT_WR);
        Bytes out;
        *ended = false;
        for (;;) {
            unsigned char buf[4096];
            ssize_t r = readSome(buf, sizeof(buf));
            if (r == 0)
                *ended = true;
            if (r <= 0)
                return out;
            out.insert(out.end(), buf, buf + r);
        }
    }

private:
    ssize_t readSome(unsigned char *buf, size_t n) const
    {
        pollfd p{client_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0)
            return -1;
        return read(client_, buf, n);
    }

    int client_ = -1;
    pid_t child_ = -1;
};

struct Exchange {
    Bytes send;
    Bytes expect;
};

struct LoopCase {
    std::string name;
    std::vector<Exchange> exchanges;
};

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class CommandLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(CommandLoop, AnswersExactlyTheExpectedBytes)
{
    Connection c;
    ASSERT_TRUE(c.ok());
    for (size_t i = 0; i < GetParam().exchanges.size(); i++) {
        const Exchange &x = GetParam().exchanges[i];
        c.send(x.send);
        EXPECT_EQ(c.receive(x.expect.size()), x.expect) << "exchange " << i;
    }
    bool ended = false;
    EXPECT_EQ(c.finish(&ended), Bytes{}) << "bytes after the last expected reply";
    EXPECT_TRUE(ended);
}

const Bytes kZero = num(0);
const Bytes kCloseAnything = word(USB_CLOSE_DEV) + num(0); // answered by 0

USBReopenDevReq reopenReq(const char *serial)
{
    USBReopenDevReq r;
    memset(&r, 0, sizeof(r));
    r.devfd = 77;
    r.vid = 0x1209;
    r.pid = 0x000f;
    snprintf(r.SerialNumber, sizeof(r.SerialNumber), "%s", serial);
    return r;
}

const Bytes kReopenNoMatch = num(SANE_STATUS_IO_ERROR) + num(ZARV_NO_HANDLE);

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLoop,
    testing::Values(
        LoopCase{"ClientClosesAtOnce", {}},
        LoopCase{"CodesAbove19ReadNoRequest",
                 {{word(20) + word(0xFFFFFFFFu) + word(CMD_CODE_COUNT) + kCloseAnything, kZero},
                  // The 4 bytes after code 20 are the next code, not its request.
                  {word(20) + word(USB_CLOSE_DEV) + num(5), kZero}}},
        LoopCase{"CloseAnswersZeroForAnyHandle",
                 {{word(USB_CLOSE_DEV) + num(-5), kZero}, {word(USB_CLOSE_DEV) + num(999999), kZero}}},
        LoopCase{"OpenAnswersZero", {{word(USB_OPEN_DEV) + num(3), kZero}}},
        // Zero-filled requests would read as USB_FIND_DEV codes if a request
        // were left in the stream.
        // No scanner address: the abort's post fails; descriptor 0 that it
        // names is no data connection of this connection and stays open.
        LoopCase{"NetworkAbortWithoutAddressAnswersNine",
                 {{word(TCP_SCAN_ABORT) + zeros(sizeof(TCPScanAbortReq)) + kCloseAnything,
                   num(SANE_STATUS_IO_ERROR) + kZero}}},
        // No scanner address: each query fails, its reply zero-filled beside the 9.
        LoopCase{"NetworkQueriesWithoutAddressAnswerNine",
                 {{word(TCP_SEND_OSL) + zeros(sizeof(TCPOSLReq)), num(SANE_STATUS_IO_ERROR) + num(0)},
                  {word(TCP_SCAN_ADFST) + zeros(sizeof(TCPCommonReq)), num(SANE_STATUS_IO_ERROR) + num(0)},
                  {word(TCP_SCAN_DEVPROPERTIES) + zeros(sizeof(TCPCommonReq)),
                   num(SANE_STATUS_IO_ERROR) + zeros(sizeof(ScannerCapabilities))}}},
        LoopCase{"DeleteAnswersNothingEvenForAnUnterminatedName",
                 {{word(CMD_DELETE_FILE) + Bytes(sizeof(CmdDeleteFileReq), 'a') + kCloseAnything, kZero}}},
        LoopCase{"ShortRequestIsDropped", {{word(USB_CLOSE_DEV) + zeros(2), {}}}},
        LoopCase{"ShortAbortIsDropped", {{word(USB_SCAN_ABORT) + zeros(100), {}}}},
        // 1000 of 1036 bytes: answered with 9; the other 36 are commands.
        LoopCase{"ShortReopenAnswersNineAndRestIsRead",
                 {{word(USB_REOPEN_DEV) + zeros(1000), kReopenNoMatch},
                  {kCloseAnything + word(20) + word(20) + word(20) + word(20) + word(20) + word(20) +
                       word(20),
                   kZero}}},
        LoopCase{"ReopenWithoutMatchingDeviceAnswersNine",
                 {{word(USB_REOPEN_DEV) + image(reopenReq("SN1")), kReopenNoMatch}}},
        LoopCase{"FindInEmptyUsbRootAnswersCountZeroAlone",
                 {{word(USB_FIND_DEV) + zeros(sizeof(USBFindDevReq)), kZero}}}),
    [](const testing::TestParamInfo<LoopCase> &i) { return i.param.name; });

TEST(CommandLoopUsb, FindWithoutUsbRootAnswersMinusOneAlone)
{
    ASSERT_EQ(rmdir("/dev/bus/usb"), 0); // the sandbox's private /dev
    Connection c;
    ASSERT_TRUE(c.ok());
    c.send(word(USB_FIND_DEV) + zeros(sizeof(USBFindDevReq)));
    EXPECT_EQ(c.receive(4), num(-1));
    bool ended = false;
    EXPECT_EQ(c.finish(&ended), Bytes{});
    EXPECT_TRUE(ended);
}

// Replies whose operation stored nothing carry zero bytes beside the result.
TEST(CommandLoopUsb, OutputRecordsStartZeroFilled)
{
    ADFStatus st = static_cast<ADFStatus>(0);
    const int adfResult = ScanADFStatus(-1, &st);
    ResScanDeviceProperties props;
    memset(&props, 0, sizeof(props));
    const int propResult = ScanDeviceProperties(-1, &props);
    ASSERT_NE(adfResult, 0);
    ASSERT_NE(propResult, 0);

    Connection c;
    ASSERT_TRUE(c.ok());
    c.send(word(USB_SCAN_ADFSTATUS) + num(-1));
    EXPECT_EQ(c.receive(sizeof(USBScanAdfStatusRes)), num(0) + num(adfResult));
    c.send(word(USB_SCAN_DEVPROPERTIES) + num(-1));
    EXPECT_EQ(c.receive(sizeof(USBScanDevicePropertiesRes)),
              zeros(sizeof(ResScanDeviceProperties)) + num(propResult));
}

// ---- requests that arrive in pieces ----

// A delete of `name` as one stream of bytes whose every 4-byte word after the
// name reads as code 20: once the loop has dropped the delete, whatever of
// it is still to come is taken as codes that read nothing and answer nothing.
Bytes deleteWithCodeFill(const std::string &name)
{
    Bytes req = text(name, (name.size() / 4 + 1) * 4);
    while (req.size() < sizeof(CmdDeleteFileReq))
        req = req + word(20);
    return word(CMD_DELETE_FILE) + req;
}

struct PiecesCase {
    std::string name;
    std::vector<size_t> cuts; // offsets into the stream, each a multiple of 4
    int gapMs;                // pause before every piece after the first
    bool whole;               // the delete is carried out
};

void PrintTo(const PiecesCase &c, std::ostream *os) { *os << c.name; }

class RequestInPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(RequestInPieces, WholeWithinTheBoundsDroppedBeyondThem)
{
    const PiecesCase &pc = GetParam();
    fs::create_directories(kScanPath);
    const fs::path spool = kScanPath / "kelmotscandata_7_0_0.tmp";
    writeFile(spool, "page");
    const Bytes stream = deleteWithCodeFill(kScanDir + "/kelmotscandata_7_0_0.tmp");

    Connection c;
    ASSERT_TRUE(c.ok());
    size_t at = 0;
    for (size_t i = 0; i <= pc.cuts.size(); i++) {
        size_t end = i < pc.cuts.size() ? pc.cuts[i] : stream.size();
        if (i > 0)
            usleep(static_cast<useconds_t>(pc.gapMs) * 1000);
        c.send(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end)));
        at = end;
    }
    c.send(kCloseAnything);
    EXPECT_EQ(c.receive(4), kZero); // the delete is over, one way or the other
    EXPECT_EQ(entryExists(spool), !pc.whole);
    bool ended = false;
    EXPECT_EQ(c.finish(&ended), Bytes{});
    EXPECT_TRUE(ended);
}

std::vector<size_t> everyBytes(size_t step, size_t total)
{
    std::vector<size_t> cuts;
    for (size_t at = step; at < total; at += step)
        cuts.push_back(at);
    return cuts;
}

constexpr size_t kDeleteStream = 4 + sizeof(CmdDeleteFileReq);

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestInPieces,
    testing::Values(
        PiecesCase{"CodeAloneThenTheRecord", {4}, 200, true},
        PiecesCase{"CutMidRecordWithAPause", {104}, 300, true},
        PiecesCase{"FourBytesAtATime", everyBytes(4, kDeleteStream), 0, true},
        // No byte for longer than the idle bound: the delete is dropped and
        // the rest of it read as codes.
        PiecesCase{"RestAfterASilenceBeyondTheBound", {104}, 2500, false},
        // Each pause within the idle bound, but the record takes longer than
        // the bound in all.
        PiecesCase{"TrickleBeyondTheWholeBound", everyBytes(20, kDeleteStream), 600, false}),
    [](const testing::TestParamInfo<PiecesCase> &i) { return i.param.name; });

// A client that sends deletes and a command with a reply, then goes before
// the reply: the reply is lost, and the deletes after it are carried out all
// the same (the connection process is not ended by SIGPIPE).
TEST(CommandLoopGoneClient, DeletesAfterALostReplyAreCarriedOut)
{
    fs::create_directories(kScanPath);
    Bytes stream;
    for (int i = 0; i < 3; i++)
        stream = stream + kCloseAnything;
    for (int i = 0; i < 20; i++) {
        std::string name = "kelmotscandata_8_0_" + std::to_string(i) + ".tmp";
        writeFile(kScanPath / name, "page");
        stream = stream + word(CMD_DELETE_FILE) + text(kScanDir + "/" + name, sizeof(CmdDeleteFileReq));
    }
    // The loop starts only once the client is gone, so every reply meets a
    // closed peer.
    Connection c([](int sock) {
        pollfd p{sock, POLLRDHUP, 0};
        poll(&p, 1, kWaitMs);
    });
    ASSERT_TRUE(c.ok());
    c.send(stream);
    c.hangUp();
    int status = c.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(fs::is_empty(kScanPath));
}

TEST(CommandLoopFiles, DeleteRemovesInsideOnlyAndNothingIsSent)
{
    fs::create_directories(kScanPath);
    fs::create_directories("/opt/outside");
    writeFile(kScanPath / "kelmotscandata_9_0_0.tmp", "x");
    writeFile("/opt/outside/victim", "keep");

    Connection c;
    ASSERT_TRUE(c.ok());
    c.send(word(CMD_DELETE_FILE) + text(kScanDir + "/kelmotscandata_9_0_0.tmp", 256) +
           word(CMD_DELETE_FILE) + text(kScanDir + "/../../../outside/victim", 256) +
           word(CMD_DELETE_FILE) + text("/opt/outside/victim", 256) + kCloseAnything);
    EXPECT_EQ(c.receive(4), kZero); // the deletes are done once this arrives
    EXPECT_FALSE(entryExists(kScanPath / "kelmotscandata_9_0_0.tmp"));
    EXPECT_EQ(readFile("/opt/outside/victim"), "keep");
}

// The abort kills the data process of the job on the handle it names
// through its pidfd, and deletes the matching spool files only once that
// process has ended. The handle is no device, so ScanAbort fails at once.
constexpr int kAbortHandle = -1;

class Abort : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(kScanPath);
        for (const char *n : {"kelmotscandata_5_1_0.tmp", "kelmotscandata_5_12_0.tmp",
                              "kelmotscandata_5_2_0.tmp"})
            writeFile(kScanPath / n, "page");
        ASSERT_EQ(pipe2(life_, O_CLOEXEC), 0);
        ScanAbortResult = ScanAbort(kAbortHandle);
    }
    void TearDown() override
    {
        for (int fd : life_)
            if (fd >= 0)
                close(fd);
    }

    // A stand-in data process: holds the write end of `life_` until it ends,
    // and ends by itself at once when `endsItself`.
    std::function<void(int)> fakeJob(bool endsItself)
    {
        int readEnd = life_[0], writeEnd = life_[1];
        return [=](int sock) {
            close(readEnd);
            pid_t pid = fork();
            if (pid == 0) {
                close(sock);
                if (!endsItself)
                    for (;;)
                        pause();
                _exit(0);
            }
            close(writeEnd);
            zarvAddJob(kAbortHandle, pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), -1, -1);
        };
    }

    // True when the stand-in has ended (its end of the pipe closed).
    bool jobEnded()
    {
        pollfd p{life_[0], POLLIN, 0};
        char b;
        return poll(&p, 1, kWaitMs) == 1 && read(life_[0], &b, 1) == 0;
    }

    static Bytes abortReq(const std::string &pattern)
    {
        return word(USB_SCAN_ABORT) + num(kAbortHandle) + text(pattern, ZARV_FILENAME_LEN);
    }

    static std::vector<std::string> left()
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(kScanPath))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    int life_[2] = {-1, -1};
    int ScanAbortResult = 0;
};

TEST_F(Abort, KillsRunningJobThenDeletesItsPages)
{
    Connection c(fakeJob(false));
    ASSERT_TRUE(c.ok());
    close(life_[1]);
    life_[1] = -1;
    c.send(abortReq(kScanDir + "/kelmotscandata_5_1"));
    EXPECT_EQ(c.receive(4), num(ScanAbortResult));
    EXPECT_TRUE(jobEnded());
    EXPECT_EQ(left(), (std::vector<std::string>{"kelmotscandata_5_12_0.tmp", "kelmotscandata_5_2_0.tmp"}));
}

TEST_F(Abort, JobThatEndedItselfAndEmptyPattern)
{
    Connection c(fakeJob(true));
    ASSERT_TRUE(c.ok());
    close(life_[1]);
    life_[1] = -1;
    ASSERT_TRUE(jobEnded());
    // Nothing to signal, nothing matched: still one bare result each.
    c.send(abortReq(""));
    EXPECT_EQ(c.receive(4), num(ScanAbortResult));
    c.send(abortReq(""));
    EXPECT_EQ(c.receive(4), num(ScanAbortResult));
    EXPECT_EQ(left().size(), 3u);
}

} // namespace
