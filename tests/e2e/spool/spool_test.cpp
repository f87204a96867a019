/*
 * USB scan jobs end to end: the real daemon runs jobs of the simulated
 * scanner into spool files, and a client checks the start and record
 * replies, the files on disk, the abort with its clean-up and the file
 * deletion command.
 *
 * Expected replies are derived from the job the scanner was given (its pages
 * and record payload), never from the daemon, and spool files are compared
 * with the bytes the scanner sent.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "spool_support.h"

namespace spooltest {
namespace {

namespace fs = std::filesystem;
using zarv::e2e::kScanDir;
using zarv::e2e::kScanDirAsNamed;

void writeFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string text(const std::string& path) {
    auto b = readFile(path);
    return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

std::set<std::string> scanDirSet() {
    auto v = Daemon::scanDirEntries();
    return {v.begin(), v.end()};
}

// ---- holding daemon processes at chosen points (ptrace) ----
//
// The order of two processes' writes, or of a write and a close, is only
// observable when one of them can be stopped at the right moment: a traced
// process stops before and after each system call, and goes on only when
// the test lets it.

// The next stop (or end) of a traced process, within `timeout`.
std::optional<int> nextStop(pid_t pid, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, __WALL | WNOHANG);
        if (r == pid) return st;
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(100);
    }
}

constexpr int eventOf(int status) { return status >> 16; }

// Lets a traced process, stopped at its seizing, run from system call to
// system call until it enters a send of exactly `len` bytes, and holds it
// there with that call not yet made. False when no such call came.
bool holdAtSendOf(pid_t pid, size_t len) {
    for (;;) {
        auto st = nextStop(pid, kWait);
        if (!st || !WIFSTOPPED(*st)) return false;
        int sig = WSTOPSIG(*st);
        if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            std::memset(&info, 0, sizeof info);
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_sendto && info.entry.args[2] == len)
                return true;
            sig = 0;
        } else if (sig == SIGTRAP || eventOf(*st) != 0) {
            sig = 0; // the seizing's own stop, not a signal to pass on
        }
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, sig) != 0) return false;
    }
}

// Record replies that have arrived, without waiting.
void drainRecords(int sock, Bytes& pending, std::vector<USBScanRecordRes>& out) {
    uint8_t chunk[512];
    ssize_t n;
    while ((n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) pending.insert(pending.end(), chunk, chunk + n);
    while (pending.size() >= sizeof(USBScanRecordRes)) {
        USBScanRecordRes r;
        std::memcpy(&r, pending.data(), sizeof r);
        pending.erase(pending.begin(), pending.begin() + sizeof r);
        out.push_back(r);
    }
}

using SpoolJob = SpoolBed;

// Begin of scan, begin of page, three data records, end of page, end of data.
TEST_F(SpoolJob, SevenRecordScanFillsOnePageFileBackToBack) {
    Bytes page = pattern(3000, 1);
    dev->scanner().setJob(oneJob({page}, 1000));

    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    EXPECT_EQ(start->result, SANE_STATUS_GOOD);
    EXPECT_EQ(zarv::client::fieldText(start->fileName, sizeof start->fileName), baseName(0));

    auto got = recordsToEnd();
    std::vector<USBScanRecordRes> want{
        rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0),         rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0),
        rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0), rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0),
        rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0), rec(SCAN_STATUS_END_OF_PAGE, 1, 0, 0),
        rec(SCAN_STATUS_END_OF_DATA, 1, 0, SANE_STATUS_EOF)};
    EXPECT_EQ(got, want);

    EXPECT_EQ(scanDirSet(), std::set<std::string>{pageName(0, 0)});
    EXPECT_EQ(readFile(pagePath(0, 0)), page);
    struct stat st;
    ASSERT_EQ(::stat(pagePath(0, 0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    EXPECT_TRUE(daemon->waitForDataCount(0, kWait)) << "the data process ends with its job";
    expectConnectionServes();
}

// The headline check: a three-page feeder job lands in three files that hold
// exactly what the scanner sent, and the next job of the connection is _1.
TEST_F(SpoolJob, ThreePageFeederJobSpoolsEachPageByteForByte) {
    zarv::client::ScanSettings settings;
    settings.feeder = true;
    auto lock = client.lock(handle, zarv::client::toSettingInfo(settings));
    ASSERT_TRUE(lock.ok()) << describe(lock.error());
    ASSERT_EQ(*lock, SANE_STATUS_GOOD);

    usbsim::ScanJob job = usbsim::makeTestJob(3, true);
    dev->scanner().setJob(job);
    auto run = client.runScan(handle);
    ASSERT_TRUE(run.ok()) << describe(run.error());
    EXPECT_EQ(run->start.result, SANE_STATUS_GOOD);
    EXPECT_EQ(zarv::client::fieldText(run->start.fileName, sizeof run->start.fileName), baseName(0));
    EXPECT_EQ(run->records, expectedReplies(job));
    for (int p = 0; p < 3; ++p) {
        auto file = readFile(pagePath(0, p));
        ASSERT_TRUE(file.has_value()) << pageName(0, p);
        EXPECT_TRUE(*file == job.pages[p].data) << pageName(0, p) << ": " << file->size() << " bytes, sent "
                                                << job.pages[p].data.size();
    }

    usbsim::ScanJob second = oneJob({pattern(500, 9)}, 4096);
    dev->scanner().setJob(second);
    auto again = client.runScan(handle);
    ASSERT_TRUE(again.ok()) << describe(again.error());
    EXPECT_EQ(zarv::client::fieldText(again->start.fileName, sizeof again->start.fileName), baseName(1));
    EXPECT_EQ(again->records, expectedReplies(second));
    EXPECT_EQ(readFile(pagePath(1, 0)), second.pages[0].data);
    EXPECT_EQ(scanDirSet(),
              (std::set<std::string>{pageName(0, 0), pageName(0, 1), pageName(0, 2), pageName(1, 0)}));
}

TEST_F(SpoolJob, FailedStartSendsNoRecordAndStillUsesUpTheJobNumber) {
    dev->scanner().script(kCodeStart, usbsim::Answer::withFlags(0x81));
    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    EXPECT_EQ(start->result, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(zarv::client::fieldText(start->fileName, sizeof start->fileName), baseName(0));
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "no record reply after a failed start";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_TRUE(scanDirSet().empty());

    auto next = client.runScan(handle);
    ASSERT_TRUE(next.ok()) << describe(next.error());
    EXPECT_EQ(next->start.result, SANE_STATUS_GOOD);
    EXPECT_EQ(zarv::client::fieldText(next->start.fileName, sizeof next->start.fileName), baseName(1));
    EXPECT_EQ(next->finalResult(), SANE_STATUS_EOF);
    EXPECT_EQ(scanDirSet(), std::set<std::string>{pageName(1, 0)});
}

// The start reply is the first thing on the connection for its job: while
// the connection process is held as it is about to send the start reply (so
// its data process exists, and the scanner has the first record ready), the
// data process sends nothing.
TEST_F(SpoolJob, StartReplyIsFirstOnTheConnectionEveryTime) {
    if (!zarv::e2e::canTraceProcesses()) GTEST_SKIP() << "no ptrace here";
    usbsim::ScanJob job = oneJob({pattern(10, 2)}, 4096);
    dev->scanner().setJob(job);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        ASSERT_TRUE(daemon->waitForDataCount(0, kWait));
        ASSERT_EQ(::ptrace(PTRACE_SEIZE, connPid, nullptr, PTRACE_O_TRACESYSGOOD), 0) << std::strerror(errno);
        ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, connPid, nullptr, 0), 0) << std::strerror(errno);
        ASSERT_TRUE(client.sendCommand(USB_SCAN_START, USBCommonReq{handle}).ok());
        ASSERT_TRUE(holdAtSendOf(connPid, sizeof(USBScanStartRes))) << "no start reply was sent";
        EXPECT_TRUE(daemon->waitForDataCount(1, kWait)) << "the start reply went before the fork";
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "a record reply went ahead of the start reply";
        ASSERT_EQ(::ptrace(PTRACE_DETACH, connPid, nullptr, 0), 0) << std::strerror(errno);

        auto raw = client.readExact(sizeof(USBScanStartRes), kWait);
        ASSERT_TRUE(raw.ok()) << describe(raw.error());
        USBScanStartRes start;
        std::memcpy(&start, raw->data(), sizeof start);
        ASSERT_EQ(start.result, SANE_STATUS_GOOD);
        ASSERT_EQ(zarv::client::fieldText(start.fileName, sizeof start.fileName), baseName(i));
        ASSERT_EQ(recordsToEnd(), expectedReplies(job));
    }
}

// Page data before the first page begin has no file to go to: it is dropped
// and its reply says 9, and the job goes on.
TEST_F(SpoolJob, DataBeforeFirstPageBeginIsDroppedWithIoError) {
    // Flags 0x87 are a successful start that makes the scanner run no job of
    // its own, so the records below are the whole stream.
    dev->scanner().script(kCodeStart, usbsim::Answer::withFlags(0x87));
    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    ASSERT_EQ(start->result, SANE_STATUS_GOOD);

    Bytes stray = pattern(100, 3), kept = pattern(50, 4);
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 100));
    dev->queueIn(stray);
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_BEGIN_OF_PAGE));
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 50));
    dev->queueIn(kept);
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_END_OF_DATA));

    auto got = records(4); // the first reply's 9 does not end the job
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].st, SCAN_STATUS_OPERATION_CONTINUOUS);
    EXPECT_EQ(got[0].fileIndex, 0);
    EXPECT_EQ(got[0].result, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(got[1], rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0));
    EXPECT_EQ(got[2], rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 50, 0));
    EXPECT_EQ(got[3], rec(SCAN_STATUS_END_OF_DATA, 1, 0, SANE_STATUS_EOF));
    EXPECT_EQ(scanDirSet(), std::set<std::string>{pageName(0, 0)});
    EXPECT_EQ(readFile(pagePath(0, 0)), kept);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectConnectionServes();
}

// Whatever entry was planted at a spool name is removed (a link itself,
// never its target) and the page goes into a new regular file of its own; an
// entry that cannot be removed gives 11 and ends the job. Pages before it stay.
TEST_F(SpoolJob, EntryPlantedAtSpoolNameIsReplacedByANewFile) {
    client.timeouts().record = kWait; // a FIFO that blocked the open would show as a missing reply
    const std::string outside = "/opt/outside-file", linkTarget = "/opt/target", absent = "/opt/new-target";
    writeFile(outside, "original bytes");
    writeFile(linkTarget, "target bytes");
    enum class Kind { Fifo, HardLink, Symlink, DanglingSymlink, FullDirectory };
    struct Case {
        const char* name;
        Kind kind;
        int page; // of a job with page + 1 pages
        bool spooled;
    };
    const Case cases[] = {
        {"fifo", Kind::Fifo, 0, true},
        {"hard link to a file outside", Kind::HardLink, 1, true},
        {"symbolic link", Kind::Symlink, 0, true},
        {"dangling symbolic link", Kind::DanglingSymlink, 1, true},
        {"directory with an entry", Kind::FullDirectory, 1, false},
    };
    int jobNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = pagePath(jobNo, c.page);
        switch (c.kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << std::strerror(errno); break;
        case Kind::HardLink: ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0) << std::strerror(errno); break;
        case Kind::Symlink: ASSERT_EQ(::symlink(linkTarget.c_str(), at.c_str()), 0) << std::strerror(errno); break;
        case Kind::DanglingSymlink: ASSERT_EQ(::symlink(absent.c_str(), at.c_str()), 0) << std::strerror(errno); break;
        case Kind::FullDirectory:
            ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << std::strerror(errno);
            writeFile(at + "/inside", "kept");
            break;
        }
        std::vector<Bytes> pages;
        for (int p = 0; p <= c.page; ++p) pages.push_back(pattern(300, static_cast<uint8_t>(jobNo * 4 + p)));
        usbsim::ScanJob job = oneJob(pages, 4096);
        dev->scanner().setJob(job);

        auto start = client.startScan(handle);
        ASSERT_TRUE(start.ok()) << describe(start.error());
        ASSERT_EQ(start->result, SANE_STATUS_GOOD);
        ASSERT_EQ(zarv::client::fieldText(start->fileName, sizeof start->fileName), baseName(jobNo));
        auto want = expectedReplies(job);
        if (!c.spooled) {
            // Everything up to the page begin of the planted page, which fails.
            auto cut = std::find(want.begin(), want.end(), rec(SCAN_STATUS_BEGIN_OF_PAGE, c.page, 0, 0));
            ASSERT_NE(cut, want.end());
            want.erase(cut, want.end());
            want.push_back(rec(SCAN_STATUS_OPERATION_CONTINUOUS, c.page, 0, SANE_STATUS_ACCESS_DENIED));
        }
        EXPECT_EQ(recordsToEnd(), want);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "the job has ended";

        struct stat st;
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        if (c.spooled) {
            ASSERT_TRUE(S_ISREG(st.st_mode)) << "mode " << std::oct << st.st_mode;
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            EXPECT_EQ(readFile(at), pages[c.page]);
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(text(at + "/inside"), "kept");
        }
        for (int p = 0; p < c.page; ++p) EXPECT_EQ(readFile(pagePath(jobNo, p)), pages[p]);
        EXPECT_EQ(text(outside), "original bytes");
        EXPECT_EQ(text(linkTarget), "target bytes");
        EXPECT_FALSE(exists(absent));
        EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
        ++jobNo;
    }
}

// A page read that fails ends the job, and the reply that ends it says that
// nothing of the record was written: its length is 0, unlike a write
// shortfall's 9, after which the job goes on.
TEST_F(SpoolJob, FailedPageReadEndsTheJobWithNothingWritten) {
    // Flags 0x87 are a successful start that makes the scanner run no job of
    // its own, so the records below are the whole stream.
    dev->scanner().script(kCodeStart, usbsim::Answer::withFlags(0x87));
    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    ASSERT_EQ(start->result, SANE_STATUS_GOOD);

    // A page begin, then a data record whose 4096 bytes never come: the
    // device goes away while the data process waits for them.
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_BEGIN_OF_PAGE));
    dev->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 4096));
    EXPECT_EQ(records(1), std::vector<USBScanRecordRes>{rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0)});
    ASSERT_TRUE(dev->waitForPendingRead(kWait)) << "the data process is not waiting for the page data";
    dev->unplug();

    EXPECT_EQ(records(1), std::vector<USBScanRecordRes>{
                              rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 0, SANE_STATUS_IO_ERROR)});
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "the job ends with the failed read";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(readFile(pagePath(0, 0)), Bytes{});
}

// Jam, cancel and out of memory end the job with their status as the last reply.
TEST_F(SpoolJob, ScannerFaultEndsJobWithItsResult) {
    struct Case {
        usbsim::ScanJob::Fault fault;
        int st, result;
        const char* name;
    };
    const Case cases[] = {
        {usbsim::ScanJob::Fault::Jam, SCAN_STATUS_ABORTED_PAPER_JAM, SANE_STATUS_JAMMED, "jam"},
        {usbsim::ScanJob::Fault::Cancel, SCAN_STATUS_ABORTED_BY_REQUEST, SANE_STATUS_CANCELLED, "cancel"},
        {usbsim::ScanJob::Fault::OutOfMemory, SCAN_STATUS_ABORTED_OUT_OF_MEMORY, SANE_STATUS_NO_MEM,
         "out of memory"},
    };
    int jobNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes page = pattern(2000, 5);
        usbsim::ScanJob job = oneJob({page}, 1000);
        job.fault = c.fault;
        job.faultAfter = 1;
        dev->scanner().setJob(job);
        auto run = client.runScan(handle);
        ASSERT_TRUE(run.ok()) << describe(run.error());
        std::vector<USBScanRecordRes> want{rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0), rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0),
                                           rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, 1000, 0),
                                           rec(c.st, 1, 0, c.result)};
        EXPECT_EQ(run->records, want);
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
        EXPECT_EQ(readFile(pagePath(jobNo, 0)), Bytes(page.begin(), page.begin() + 1000));
        EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
        ++jobNo;
    }
}

// A page's file is complete and closed when the reply that ends it is sent:
// the next page's begin for every page but the last, the final reply for
// the last one.
TEST_F(SpoolJob, PageFilesAreClosedBeforeTheRepliesThatEndThem) {
    if (!zarv::e2e::canTraceProcesses()) GTEST_SKIP() << "no ptrace here";
    Bytes p0 = pattern(2000, 6), p1 = pattern(2500, 7);
    usbsim::ScanJob job = oneJob({p0, p1}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 3)); // page 0 has two data records: hold after page 1's first

    auto all = expectedReplies(job);
    auto upToHold = std::vector<USBScanRecordRes>(all.begin(), all.begin() + 7);
    ASSERT_EQ(upToHold.back(), rec(SCAN_STATUS_OPERATION_CONTINUOUS, 2, 1000, 0));
    EXPECT_EQ(records(7), upToHold);
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    pid_t data = soleDataProcess();
    EXPECT_EQ(readFile(pagePath(0, 0)), p0);
    EXPECT_TRUE(holders(pagePath(0, 0)).empty()) << "page 0 still open after page 1 began";
    // The check sees a file that is still being written.
    EXPECT_EQ(holders(pagePath(0, 1)), std::vector<pid_t>{data});

    // From here on the data process stops before and after every system
    // call, so the last page is looked at before the data process makes any
    // call after the one that sent the final reply.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, data, nullptr, PTRACE_O_TRACESYSGOOD), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, data, nullptr, 0), 0) << std::strerror(errno);
    dev->scanner().release();
    std::vector<USBScanRecordRes> rest;
    Bytes pending;
    std::optional<Bytes> last;
    std::vector<pid_t> open;
    for (;;) {
        auto st = nextStop(data, kWait);
        ASSERT_TRUE(st.has_value()) << "data process neither stopped nor ended";
        ASSERT_TRUE(WIFSTOPPED(*st)) << "data process ended before its final reply was seen";
        drainRecords(client.socket(), pending, rest);
        if (!rest.empty() && rest.back().result != SANE_STATUS_GOOD) {
            last = readFile(pagePath(0, 1));
            open = holders(pagePath(0, 1));
            ASSERT_EQ(::ptrace(PTRACE_DETACH, data, nullptr, 0), 0) << std::strerror(errno);
            break;
        }
        bool syscallStop = WSTOPSIG(*st) == (SIGTRAP | 0x80) || eventOf(*st) != 0;
        ASSERT_EQ(::ptrace(PTRACE_SYSCALL, data, nullptr, syscallStop ? 0 : WSTOPSIG(*st)), 0);
    }
    EXPECT_EQ(rest, std::vector<USBScanRecordRes>(all.begin() + 7, all.end()));
    EXPECT_EQ(last, p1) << "the final reply came before the last page was on disk";
    EXPECT_TRUE(open.empty()) << "the last page was still open when the final reply was sent";
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
}

TEST_F(SpoolJob, ClientLeavingMidScanLeavesNoProcessBehind) {
    usbsim::ScanJob job = oneJob({pattern(5000, 8)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 1));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);

    client.close();
    EXPECT_TRUE(Daemon::waitGone(connPid, kWait)) << "connection process outlived its client";
    dev->scanner().release();
    EXPECT_TRUE(Daemon::waitGone(data, kWait)) << "data process outlived its client";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_TRUE(daemon->waitForConnectionCount(0, kWait));
    EXPECT_TRUE(daemon->mainAlive());
}

// The daemon does not create the scan directory: the first page gets 11.
class SpoolNoScanDir : public SpoolBed {
protected:
    SpoolNoScanDir() { options.createScanDir = false; }
};

TEST_F(SpoolNoScanDir, MissingScanDirectoryGivesAccessDenied) {
    ASSERT_FALSE(exists(kScanDir));
    dev->scanner().setJob(oneJob({pattern(300, 1)}, 4096));
    auto run = client.runScan(handle);
    ASSERT_TRUE(run.ok()) << describe(run.error());
    EXPECT_EQ(run->start.result, SANE_STATUS_GOOD);
    EXPECT_EQ(run->records, (std::vector<USBScanRecordRes>{rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0),
                                                           rec(SCAN_STATUS_OPERATION_CONTINUOUS, 0, 0,
                                                               SANE_STATUS_ACCESS_DENIED)}));
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectConnectionServes();
}

// ---- abort ----

// Hides the system shell and the kill program for the rest of the test (the
// sandbox is the test's own mount namespace), so an abort that needs either
// cannot stop its data process.
class NoShell {
public:
    bool hide() {
        int fd = ::open(kEmpty, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
        std::set<std::string> targets;
        for (const char* p : {"/bin/sh", "/usr/bin/sh", "/bin/kill", "/usr/bin/kill"}) {
            std::error_code ec;
            auto real = fs::canonical(p, ec);
            if (!ec) targets.insert(real.string());
        }
        for (auto& t : targets) {
            if (::mount(kEmpty, t.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
            mounted_.push_back(t);
        }
        return ::access("/bin/sh", X_OK) != 0;
    }
    ~NoShell() {
        for (auto& t : mounted_) ::umount2(t.c_str(), MNT_DETACH);
    }

private:
    static constexpr const char* kEmpty = "/opt/empty-program";
    std::vector<std::string> mounted_;
};

using SpoolAbort = SpoolBed;

// An abort mid-scan, with no shell to be had: the scanner is told, the data
// process is gone, the job's page files are deleted, and the rest stays: the
// pages of job 12, whose name begins with job 1's, and entries named like a
// page of job 1 that are no regular files.
TEST_F(SpoolAbort, AbortMidScanKillsDataProcessAndDeletesItsPagesOnly) {
    dev->scanner().setJob(oneJob({pattern(700, 1)}, 4096));
    auto first = client.runScan(handle);
    ASSERT_TRUE(first.ok()) << describe(first.error());
    ASSERT_EQ(first->finalResult(), SANE_STATUS_EOF);

    const std::string dir = kScanDir;
    writeFile(dir + "/" + jobName(12) + "_0.tmp", "job 12");
    writeFile(dir + "/" + jobName(2) + "_0.tmp", "job 2");
    writeFile(dir + "/unrelated.txt", "other");
    ASSERT_EQ(::mkdir((dir + "/" + jobName(1) + "_7.tmp").c_str(), 0755), 0);
    writeFile("/opt/abort-target", "target");
    ASSERT_EQ(::symlink("/opt/abort-target", (dir + "/" + jobName(1) + "_8.tmp").c_str()), 0);

    usbsim::ScanJob job = oneJob({pattern(5000, 2)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 2));
    ASSERT_EQ(zarv::client::fieldText(startReply.fileName, sizeof startReply.fileName), baseName(1));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);
    ASSERT_TRUE(exists(pagePath(1, 0)));

    NoShell noShell;
    ASSERT_TRUE(noShell.hide()) << std::strerror(errno);
    // The scanner sends no answer to the abort, so the data process stays in
    // its record read and only a kill ends it.
    dev->scanner().script(kCodeAbort, usbsim::Answer::none());

    // The four replies of the job so far are still unread: they come first,
    // then the abort's result.
    auto abort = client.abortScan(handle, baseName(1));
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    auto want = expectedReplies(job);
    EXPECT_EQ(abort->records, std::vector<USBScanRecordRes>(want.begin(), want.begin() + 4));

    EXPECT_TRUE(scannerSawAbort());
    EXPECT_TRUE(Daemon::waitGone(data, kWait)) << "data process survived the abort";
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0), jobName(1) + "_7.tmp", jobName(1) + "_8.tmp",
                                                   jobName(12) + "_0.tmp", jobName(2) + "_0.tmp", "unrelated.txt"}));
    EXPECT_EQ(text("/opt/abort-target"), "target");
    expectConnectionServes();
}

// The abort deletes the job's files only once its data process has ended:
// held in its exit after the kill, the data process keeps the abort waiting,
// and a page file that appears meanwhile (what a dying process may still
// have been writing) goes with the others.
TEST_F(SpoolAbort, DeletesOnlyOnceTheDataProcessHasEnded) {
    if (!zarv::e2e::canTraceProcesses()) GTEST_SKIP() << "no ptrace here";
    usbsim::ScanJob job = oneJob({pattern(5000, 9)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 2));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    ASSERT_EQ(records(4).size(), 4u);
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);
    ASSERT_TRUE(exists(pagePath(0, 0)));
    dev->scanner().script(kCodeAbort, usbsim::Answer::none()); // only a kill ends the data process
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, data, nullptr, PTRACE_O_TRACEEXIT), 0) << std::strerror(errno);

    USBScanAbortReq req{};
    req.devfd = handle;
    zarv::client::copyText(req.fileName, baseName(0));
    ASSERT_TRUE(client.sendCommand(USB_SCAN_ABORT, req).ok());
    auto st = nextStop(data, kWait);
    ASSERT_TRUE(st && WIFSTOPPED(*st) && eventOf(*st) == PTRACE_EVENT_EXIT) << "the data process was not ended";
    writeFile(pagePath(0, 1), "the page it was finishing");
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "the abort answered before its job had ended";
    ASSERT_EQ(::ptrace(PTRACE_DETACH, data, nullptr, 0), 0) << std::strerror(errno);

    auto result = client.readResult(kWait);
    ASSERT_TRUE(result.ok()) << describe(result.error());
    EXPECT_EQ(*result, SANE_STATUS_GOOD);
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
    EXPECT_FALSE(exists(pagePath(0, 0)));
    EXPECT_FALSE(exists(pagePath(0, 1))) << "a page file of the job outlived the abort";
}

TEST_F(SpoolAbort, AbortWithEmptyNameStopsJobButDeletesNothing) {
    usbsim::ScanJob job = oneJob({pattern(5000, 3)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 1));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);
    writeFile(std::string(kScanDir) + "/unrelated.txt", "other");
    dev->scanner().script(kCodeAbort, usbsim::Answer::none()); // only a kill ends the data process

    auto abort = client.abortScan(handle, "");
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_TRUE(scannerSawAbort());
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
    EXPECT_EQ(scanDirSet(), (std::set<std::string>{pageName(0, 0), "unrelated.txt"}));
    Bytes page = pattern(5000, 3);
    EXPECT_EQ(readFile(pagePath(0, 0)), Bytes(page.begin(), page.begin() + 1000));
}

// A process that sits still until it is killed; its pid is the one to guard.
pid_t forkIdleChildAt(pid_t want) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        std::string last = std::to_string(want - 1);
        bool ok = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
        ::close(fd);
        if (!ok) return -1;
        pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        if (child == want || child < 0) return child;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return -1;
}

// After a job ended by itself its data process's id is free; a process that
// the system has since given that id must survive a later abort.
TEST_F(SpoolAbort, AbortAfterJobEndedSignalsNoProcessThatTookItsId) {
    usbsim::ScanJob job = oneJob({pattern(3000, 4)}, 1000);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 1));
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);
    dev->scanner().release();
    auto got = recordsToEnd();
    ASSERT_EQ(got, expectedReplies(job));
    ASSERT_TRUE(Daemon::waitGone(data, kWait));
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return !exists("/proc/" + std::to_string(data)); }, kWait));

    pid_t heir = forkIdleChildAt(data);
    ASSERT_EQ(heir, data) << "could not give the freed id to a new process: " << std::strerror(errno);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{heir};

    auto abort = client.abortScan(handle, "");
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_TRUE(abort->records.empty());
    EXPECT_TRUE(scannerSawAbort());
    // A kill, had one been sent, was sent before the reply; give its
    // delivery the same quiet window that silence checks get.
    int status = 0;
    bool died = zarv::e2e::waitUntil([&] { return ::waitpid(heir, &status, WNOHANG) == heir; }, kQuiet);
    EXPECT_FALSE(died) << "the abort killed a process that took the ended job's id";
    if (died) reap.pid = -1;
    EXPECT_EQ(scanDirSet(), std::set<std::string>{pageName(0, 0)});
    expectConnectionServes();
}

// ---- file deletion ----

using SpoolDelete = SpoolBed;

// Only entries inside the scan directory (as resolved) go; nothing is ever
// sent back, and the next command is read as usual.
TEST_F(SpoolDelete, RemovesOnlyEntriesInsideTheScanDirectory) {
    const std::string dir = kScanDir, named = kScanDirAsNamed;
    const std::string outsideDir = "/opt/outside";
    // The scan directory itself, empty, is no entry inside it.
    ASSERT_TRUE(scanDirSet().empty());
    ASSERT_TRUE(client.deleteFile(named).ok());
    expectConnectionServes();
    EXPECT_TRUE(fs::is_directory(dir)) << "the scan directory itself was removed";

    ASSERT_EQ(::mkdir(outsideDir.c_str(), 0755), 0);
    writeFile("/opt/victim", "v1");
    writeFile("/opt/kelmot/kelmot-printer-q227/victim", "v2");
    writeFile(outsideDir + "/victim", "v3");
    // A sibling whose name begins with the scan directory's name.
    ASSERT_EQ(::mkdir("/opt/kelmot/kelmot-printer-q227/scanner", 0755), 0);
    writeFile("/opt/kelmot/kelmot-printer-q227/scanner/victim", "v5");
    writeFile("/opt/link-target", "v4");
    ASSERT_EQ(::symlink("/opt/link-target", (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outsideDir.c_str(), (dir + "/dirlink").c_str()), 0);
    writeFile(dir + "/kelmotscandata_1_0_0.tmp", "page");
    ASSERT_EQ(::mkdir((dir + "/emptydir").c_str(), 0755), 0);

    struct Case {
        std::string request; // what the client asks to delete
        std::string check;   // the path that must (not) remain
        bool removed;
    };
    const Case cases[] = {
        {"/opt/victim", "/opt/victim", false},
        {named + "/../victim", "/opt/kelmot/kelmot-printer-q227/victim", false},
        {named + "/link", "/opt/link-target", false},
        {named + "/dirlink/victim", outsideDir + "/victim", false},
        {named + "ner/victim", "/opt/kelmot/kelmot-printer-q227/scanner/victim", false},
        {named + "/missing.tmp", dir + "/missing.tmp", true},
        {named + "/kelmotscandata_1_0_0.tmp", dir + "/kelmotscandata_1_0_0.tmp", true},
        {dir + "/emptydir", dir + "/emptydir", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(client.deleteFile(c.request).ok());
        expectConnectionServes(); // no reply, and the next command is answered
        EXPECT_EQ(exists(c.check), !c.removed);
    }
    EXPECT_EQ(text("/opt/victim"), "v1");
    EXPECT_EQ(text("/opt/kelmot/kelmot-printer-q227/victim"), "v2");
    EXPECT_EQ(text(outsideDir + "/victim"), "v3");
    EXPECT_EQ(text("/opt/link-target"), "v4");
    EXPECT_EQ(text("/opt/kelmot/kelmot-printer-q227/scanner/victim"), "v5");
}

// The variant marker switches every process's exchanges at once; neither a
// deletion naming it nor any abort removes it; an abort takes its job's pages
// alone, whatever else its name is part of.
TEST_F(SpoolDelete, VariantMarkerOutlivesEveryDeletion) {
    const std::string dir = kScanDir, named = kScanDirAsNamed, marker = dir + "/kw_ctrl.cfg";
    writeFile(marker, "");
    for (const std::string& path : {named + "/kw_ctrl.cfg", dir + "/kw_ctrl.cfg", named + "/./kw_ctrl.cfg"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.deleteFile(path).ok());
        expectConnectionServes();
        EXPECT_TRUE(exists(marker));
    }

    writeFile(dir + "/kw_notes.tmp", "kw");
    writeFile(dir + "/kelmotscandata_5_0_0.tmp", "page");
    struct Case {
        const char* pattern;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"kw", {"kw_ctrl.cfg", "kw_notes.tmp", "kelmotscandata_5_0_0.tmp"}},
        {"scan", {"kw_ctrl.cfg", "kw_notes.tmp", "kelmotscandata_5_0_0.tmp"}},
        {"kw_ctrl.cfg", {"kw_ctrl.cfg", "kw_notes.tmp", "kelmotscandata_5_0_0.tmp"}},
        {"/opt/kelmot/kelmot-printer-q227//scan/kelmotscandata_5_0", {"kw_ctrl.cfg", "kw_notes.tmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto abort = client.abortScan(handle, c.pattern);
        ASSERT_TRUE(abort.ok()) << describe(abort.error());
        EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
        EXPECT_EQ(scanDirSet(), c.left);
    }
    expectConnectionServes();
}

} // namespace
} // namespace spooltest
