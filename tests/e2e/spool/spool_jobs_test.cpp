/*
 * Scan jobs among the other commands of their connection, end to end: a
 * running job owns its device handle (scanner commands on it are busy, a
 * second start is refused), jobs on two scanners of one connection are
 * aborted one by one, what a job leaves on the shared endpoint does not
 * confuse later commands, and a scanner whose job is dropped is told so.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "spool_support.h"

namespace spooltest {
namespace {

constexpr uint8_t kClassScan = 0x53;
constexpr uint8_t kCodeProperties = 0x03;
constexpr uint8_t kCodeUnlock = 0x06;
constexpr const char* kMarker = "/opt/kelmot/kelmot-printer-q227/scan/kw_ctrl.cfg";

size_t requestsWith(usbsim::Device& d, uint8_t cls, uint8_t code)
{
    auto reqs = d.scanner().requests();
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const Bytes& r) {
        return r.size() >= 3 && r[1] == cls && r[2] == code;
    }));
}

bool sawAbort(usbsim::Device& d)
{
    return requestsWith(d, kClassScan, kCodeAbort) > 0;
}

// The results of the six scanner commands on `h`, in the order lock, unlock,
// feeder status, power-on, scan sizes, device properties; the feeder status
// and the properties bytes are checked against `busy`.
std::vector<int> scannerCommands(Client& c, int h, bool busy)
{
    std::vector<int> out;
    auto keep = [&](const zarv::client::Result<int>& r) { out.push_back(r.ok() ? *r : -1); };
    keep(c.lock(h, zarv::client::toSettingInfo({})));
    keep(c.unlock(h));
    auto feeder = c.feederStatus(h);
    out.push_back(feeder.ok() ? feeder->result : -1);
    if (feeder.ok()) {
        EXPECT_EQ(static_cast<int>(feeder->st), busy ? 0 : ADF_STATUS_LOADED);
    }
    keep(c.powerOn(h));
    keep(c.getScanSizes(h));
    auto props = c.deviceProperties(h);
    out.push_back(props.ok() ? props->result : -1);
    if (props.ok() && busy) {
        EXPECT_EQ(props->st.majorVersion, 0) << "a busy reply carries no properties";
        EXPECT_EQ(props->st.deviceCaps, 0);
    }
    if (props.ok() && !busy) {
        EXPECT_EQ(props->st.majorVersion, 1) << "the scanner's own properties answer";
        EXPECT_EQ(props->st.deviceCaps, 0x5566);
    }
    return out;
}

const std::vector<int> kAllBusy(6, SANE_STATUS_DEVICE_BUSY);
const std::vector<int> kAllGood(6, SANE_STATUS_GOOD);

// A connection with two scanners: A (the bed's) and B.
class SpoolJobs : public SpoolBed
{
protected:
    void SetUp() override
    {
        SpoolBed::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        devB = &addScannerB(u"SPOOL02");
        auto found = client.findDevices(kVid, kPidB, true);
        ASSERT_TRUE(found.ok()) << describe(found.error());
        ASSERT_EQ(found->count, 1);
        handleB = found->devices[0].fd;
        ASSERT_GT(handleB, 0);
        ASSERT_NE(handleB, handle);
        // Unanswered aborts: a held job's data process then stays in its
        // record read until it is killed, and sends no cancelled record.
        dev->scanner().setDefault(kCodeAbort, usbsim::Answer::none());
        devB->scanner().setDefault(kCodeAbort, usbsim::Answer::none());
    }
    void TearDown() override
    {
        SpoolBed::TearDown();
        std::remove(kMarker);
    }

    // Starts `job` on scanner `d` (handle `h`), holding after `holdAfter`
    // data records; reads the replies up to the hold and returns the data
    // process. Call with ASSERT_NO_FATAL_FAILURE.
    void startHeld(usbsim::Device& d, int h, usbsim::ScanJob job, size_t holdAfter, int jobNo, pid_t* data)
    {
        std::vector<pid_t> before = daemon->dataProcesses();
        job.fault = usbsim::ScanJob::Fault::Hold;
        job.faultAfter = holdAfter;
        d.scanner().setJob(job);
        auto start = client.startScan(h);
        ASSERT_TRUE(start.ok()) << describe(start.error());
        ASSERT_EQ(start->result, SANE_STATUS_GOOD);
        ASSERT_EQ(zarv::client::fieldText(start->fileName, sizeof start->fileName), baseName(jobNo));
        auto want = expectedReplies(job);
        want.resize(2 + holdAfter); // begin of scan, begin of page, the data records before the hold
        ASSERT_EQ(records(want.size()), want);
        ASSERT_TRUE(d.scanner().waitForHold(kWait));
        ASSERT_TRUE(daemon->waitForDataCount(before.size() + 1, kWait));
        for (pid_t p : daemon->dataProcesses())
            if (std::find(before.begin(), before.end(), p) == before.end())
                *data = p;
        ASSERT_GT(*data, 0);
    }

    bool dataProcessRuns(pid_t p) const
    {
        auto data = daemon->dataProcesses();
        return std::find(data.begin(), data.end(), p) != data.end();
    }

    usbsim::Device* devB = nullptr;
    int handleB = -1;
};

// While a job runs on a handle, every scanner command on that handle is busy
// at once and never reaches the scanner (whose endpoint the job is reading);
// the other scanner of the connection is served as usual. Once the job has
// ended by itself, the handle is served again.
TEST_F(SpoolJobs, ScannerCommandsOnTheHandleOfARunningJobAreBusy)
{
    Bytes page = pattern(3000, 1);
    usbsim::ScanJob job = oneJob({page}, 1000);
    pid_t data = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, job, 1, 0, &data));
    size_t sentToA = dev->scanner().requests().size();

    EXPECT_EQ(scannerCommands(client, handle, true), kAllBusy);
    EXPECT_EQ(dev->scanner().requests().size(), sentToA)
        << "a command reached the scanner of the running job";
    EXPECT_EQ(scannerCommands(client, handleB, false), kAllGood);
    EXPECT_EQ(devB->scanner().requests().size(), 6u);
    EXPECT_TRUE(dataProcessRuns(data));

    dev->scanner().release();
    auto want = expectedReplies(job);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    EXPECT_EQ(readFile(pagePath(0, 0)), page) << "the commands took records of the job";
    ASSERT_TRUE(Daemon::waitGone(data, kWait));
    EXPECT_EQ(scannerCommands(client, handle, false), kAllGood);
    EXPECT_EQ(dev->scanner().requests().size(), sentToA + 6);
}

// A second start on a handle whose job runs is refused with 3: the scanner is
// not started again and the job goes on, while the job name is used up.
TEST_F(SpoolJobs, StartOnTheHandleOfARunningJobIsBusyAndStartsNothing)
{
    Bytes page = pattern(2500, 2);
    usbsim::ScanJob job = oneJob({page}, 1000);
    pid_t data = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, job, 1, 0, &data));

    auto again = client.startScan(handle);
    ASSERT_TRUE(again.ok()) << describe(again.error());
    EXPECT_EQ(again->result, SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(zarv::client::fieldText(again->fileName, sizeof again->fileName), baseName(1));
    EXPECT_EQ(requestsWith(*dev, kClassScan, kCodeStart), 1u);
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "no record reply for the refused start";
    EXPECT_EQ(daemon->dataProcesses(), std::vector<pid_t>{data});

    dev->scanner().release();
    auto want = expectedReplies(job);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    EXPECT_EQ(readFile(pagePath(0, 0)), page);
    ASSERT_TRUE(Daemon::waitGone(data, kWait));
    dev->scanner().setJob(oneJob({pattern(100, 3)}, 1000));
    auto next = client.runScan(handle);
    ASSERT_TRUE(next.ok()) << describe(next.error());
    EXPECT_EQ(zarv::client::fieldText(next->start.fileName, sizeof next->start.fileName), baseName(2));
    EXPECT_EQ(next->finalResult(), SANE_STATUS_EOF);
}

// Lets a seized process run from system call to system call until it is
// about to end (entering exit_group), and holds it there. False when it did
// not come so far.
bool holdAtExit(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, __WALL | WNOHANG);
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            ::usleep(100);
            continue;
        }
        if (r != pid || !WIFSTOPPED(st))
            return false;
        int sig = WSTOPSIG(st);
        if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            std::memset(&info, 0, sizeof info);
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_exit_group)
                return true;
            sig = 0;
        } else if (sig == SIGTRAP || (st >> 16) != 0) {
            sig = 0; // the seizing's own stop
        }
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, sig) != 0)
            return false;
    }
}

// The handle is free as soon as the job's final reply has been sent, even
// while its data process has not yet ended (it is held at its exit here):
// a client that goes on at once with the same scanner is served.
TEST_F(SpoolJobs, HandleIsFreeFromTheFinalReplyOn)
{
    if (!zarv::e2e::canTraceProcesses())
        GTEST_SKIP() << "no ptrace here";
    usbsim::ScanJob job = oneJob({pattern(2000, 9)}, 1000);
    pid_t data = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, job, 1, 0, &data));
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, data, nullptr, PTRACE_O_TRACESYSGOOD), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, data, nullptr, 0), 0) << std::strerror(errno);
    dev->scanner().release();
    ASSERT_TRUE(holdAtExit(data)) << "the data process did not come to its end";
    auto want = expectedReplies(job);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    ASSERT_TRUE(dataProcessRuns(data));

    auto unlock = client.unlock(handle);
    ASSERT_TRUE(unlock.ok()) << describe(unlock.error());
    EXPECT_EQ(*unlock, SANE_STATUS_GOOD);
    EXPECT_EQ(requestsWith(*dev, kClassScan, kCodeUnlock), 1u);
    dev->scanner().setJob(oneJob({pattern(300, 10)}, 1000));
    auto next = client.runScan(handle);
    ASSERT_TRUE(next.ok()) << describe(next.error());
    EXPECT_EQ(next->start.result, SANE_STATUS_GOOD);
    EXPECT_EQ(next->finalResult(), SANE_STATUS_EOF);

    ASSERT_EQ(::ptrace(PTRACE_DETACH, data, nullptr, 0), 0) << std::strerror(errno);
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
}

// Two scanners on one connection, each with a held job: the abort of one
// ends that job alone, the other goes on to its end; either way round. The
// job to be aborted starts first.
struct AbortCase {
    const char* name;
    bool abortsB; // else A's job is aborted
};

void PrintTo(const AbortCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpoolJobsAbort : public SpoolJobs, public ::testing::WithParamInterface<AbortCase>
{
};

TEST_P(SpoolJobsAbort, AbortEndsTheJobOfItsHandleOnly)
{
    struct Side {
        usbsim::Device* d;
        int h;
        Bytes page;
        usbsim::ScanJob job;
        pid_t data = 0;
    };
    Bytes pageA = pattern(3000, 3), pageB = pattern(2200, 4);
    Side a{dev, handle, pageA, oneJob({pageA}, 1000)}, b{devB, handleB, pageB, oneJob({pageB}, 700)};
    Side& aborted = GetParam().abortsB ? b : a;
    Side& other = GetParam().abortsB ? a : b;
    ASSERT_NO_FATAL_FAILURE(startHeld(*aborted.d, aborted.h, aborted.job, 1, 0, &aborted.data));
    ASSERT_NO_FATAL_FAILURE(startHeld(*other.d, other.h, other.job, 1, 1, &other.data));

    auto abort = client.abortScan(aborted.h, baseName(0));
    ASSERT_TRUE(abort.ok()) << describe(abort.error());
    EXPECT_EQ(abort->result, SANE_STATUS_GOOD);
    EXPECT_TRUE(abort->records.empty());
    EXPECT_TRUE(Daemon::waitGone(aborted.data, kWait)) << "the aborted job goes on";
    EXPECT_TRUE(dataProcessRuns(other.data)) << "the abort ended the other scanner's job";
    EXPECT_TRUE(sawAbort(*aborted.d));
    EXPECT_FALSE(sawAbort(*other.d));

    other.d->scanner().release();
    auto want = expectedReplies(other.job);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    EXPECT_EQ(readFile(pagePath(1, 0)), other.page);
    EXPECT_TRUE(Daemon::waitGone(other.data, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{pageName(1, 0)});
    expectConnectionServes();
}

INSTANTIATE_TEST_SUITE_P(, SpoolJobsAbort,
                         ::testing::Values(AbortCase{"OfScannerA", false}, AbortCase{"OfScannerB", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the connection process's descriptor `fd` is, as /proc shows it.
std::string linkOf(pid_t pid, int fd)
{
    return procfs::descriptorTarget(pid, fd);
}

// The pidfds and gates of running jobs are descriptors of the connection
// process, not device handles: a client closing their numbers closes
// nothing, and the jobs can still be aborted and still end as usual.
TEST_F(SpoolJobs, JobDescriptorsAreNoHandlesToClose)
{
    usbsim::ScanJob jobA = oneJob({pattern(3000, 11)}, 1000), jobB = oneJob({pattern(2000, 12)}, 1000);
    pid_t dataA = 0, dataB = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, jobA, 1, 0, &dataA));
    ASSERT_NO_FATAL_FAILURE(startHeld(*devB, handleB, jobB, 1, 1, &dataB));

    std::vector<int> jobFds;
    for (auto& [fd, link] : procfs::descriptors(connPid)) {
        if (link == "anon_inode:[pidfd]" || (link.starts_with("socket:") && fd < 500))
            jobFds.push_back(fd);
    }
    ASSERT_EQ(jobFds.size(), 5u) << "two pidfds, two gates and the client connection";
    for (int fd : jobFds) {
        auto r = client.closeDevice(fd);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(*r, 0);
    }
    for (int fd : jobFds)
        EXPECT_FALSE(linkOf(connPid, fd).empty()) << "descriptor " << fd << " was closed";

    auto abortA = client.abortScan(handle, baseName(0));
    ASSERT_TRUE(abortA.ok()) << describe(abortA.error());
    EXPECT_TRUE(Daemon::waitGone(dataA, kWait)) << "the abort could not stop A's job";
    EXPECT_EQ(scannerCommands(client, handleB, true), kAllBusy) << "B's job no longer holds its handle";
    devB->scanner().release();
    auto want = expectedReplies(jobB);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    EXPECT_TRUE(Daemon::waitGone(dataB, kWait));
    EXPECT_EQ(scannerCommands(client, handleB, false), kAllGood);
}

// Another handle's answer reaches the job's record read (a second client on
// the same scanner): it is no record and is passed over. Its byte 8 is 1,
// which taken as a record's status would end the job as finished.
TEST_F(SpoolJobs, StrayAnswerAmongTheRecordsDoesNotEndTheJob)
{
    Bytes page = pattern(3000, 5);
    usbsim::ScanJob job = oneJob({page}, 1000);
    pid_t data = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, job, 1, 0, &data));
    ASSERT_TRUE(dev->waitForPendingRead(kWait));
    usbsim::Answer props;
    props.body = {1, 2, 0, 3, 24, 8, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x07, 0};
    dev->queueIn(usbsim::responseMessage(kCodeProperties, props));
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return dev->queuedIn() == 0; }, kWait));
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "the stray answer made a record reply";

    dev->scanner().release();
    auto want = expectedReplies(job);
    EXPECT_EQ(recordsToEnd(), std::vector<USBScanRecordRes>(want.begin() + 3, want.end()));
    EXPECT_EQ(readFile(pagePath(0, 0)), page);
}

// A data process killed between a record's header and its page data leaves
// the page bytes on the endpoint. The next client's commands pass them over
// and get their own answers, in both variants.
TEST_F(SpoolJobs, NextClientAfterAJobKilledMidRecordIsAnsweredRight)
{
    for (bool kw : {false, true}) {
        SCOPED_TRACE(kw ? "KW" : "plain");
        if (kw) {
            std::ofstream(kMarker).put('\n');
            ASSERT_TRUE(exists(kMarker));
        }
        // Flags 0x87: a good start of a scanner that sends only what the test queues.
        dev->scanner().script(kCodeStart, usbsim::Answer::withFlags(0x87));
        auto start = client.startScan(handle);
        ASSERT_TRUE(start.ok()) << describe(start.error());
        ASSERT_EQ(start->result, SANE_STATUS_GOOD);
        ASSERT_TRUE(daemon->waitForDataCount(1, kWait));
        pid_t data = daemon->dataProcesses()[0];
        dev->clearTransfers();
        dev->queueIn(usbsim::scanRecord(SCAN_STATUS_OPERATION_CONTINUOUS, 23 + 1003));
        ASSERT_TRUE(dev->waitForTransfers(
            [](const std::vector<usbsim::Transfer>& log) {
                return std::any_of(log.begin(), log.end(), [](const usbsim::Transfer& t) {
                    return t.kind == usbsim::Transfer::Bulk && t.isIn() && t.result > 0;
                });
            },
            kWait));
        ASSERT_TRUE(dev->waitForPendingRead(kWait)) << "the data process does not wait for the page data";
        ASSERT_EQ(::kill(data, SIGKILL), 0);
        ASSERT_TRUE(Daemon::waitGone(data, kWait));
        dev->queueIn(pattern(1003, 6)); // the page data arrives after all

        client.close();
        ASSERT_TRUE(Daemon::waitGone(connPid, kWait));
        auto c = daemon->connect(kWait);
        ASSERT_TRUE(c.ok()) << describe(c.error());
        Client next = std::move(c).value();
        auto found = next.findDevices(kVid, kPid, true);
        ASSERT_TRUE(found.ok()) << describe(found.error());
        ASSERT_EQ(found->count, 1);
        int h = found->devices[0].fd;
        EXPECT_EQ(scannerCommands(next, h, false), kAllGood);
        EXPECT_EQ(scannerCommands(next, h, false), kAllGood);
        EXPECT_EQ(dev->queuedIn(), 0u);

        client = std::move(next);
        handle = h;
        auto conns = daemon->connectionProcesses();
        ASSERT_EQ(conns.size(), 1u);
        connPid = conns[0];
    }
}

// ---- the scanner is told when its job is dropped ----

// The lowest descriptor number that `pid` has free.
int lowestFreeDescriptor(pid_t pid)
{
    auto open = procfs::descriptors(pid);
    for (int fd = 0;; ++fd)
        if (!open.count(fd))
            return fd;
}

// No data process can be made (the connection process has no descriptor
// left for the start gate): the start reply says 10, and the scanner, which
// was started, has been told to abort before that reply arrived.
TEST_F(SpoolJobs, StartWithoutADataProcessTellsTheScannerToAbort)
{
    struct rlimit old {
    };
    ASSERT_EQ(::prlimit(connPid, RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(connPid));
    ASSERT_EQ(::prlimit(connPid, RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);

    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    EXPECT_EQ(start->result, SANE_STATUS_NO_MEM);
    EXPECT_EQ(zarv::client::fieldText(start->fileName, sizeof start->fileName), baseName(0));
    auto reqs = dev->scanner().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0][2], kCodeStart);
    EXPECT_EQ(reqs[1][2], kCodeAbort) << "the scanner was not told to abort before the reply";
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    EXPECT_TRUE(daemon->dataProcesses().empty());

    ASSERT_EQ(::prlimit(connPid, RLIMIT_NOFILE, &old, nullptr), 0) << std::strerror(errno);
    auto next = client.runScan(handle);
    ASSERT_TRUE(next.ok()) << describe(next.error());
    EXPECT_EQ(zarv::client::fieldText(next->start.fileName, sizeof next->start.fileName), baseName(1));
    EXPECT_EQ(next->finalResult(), SANE_STATUS_EOF);
}

// The client goes away mid-job: the next record reply cannot be sent, and
// the data process tells the scanner to abort before it ends.
TEST_F(SpoolJobs, ClientGoneMidJobTellsTheScannerToAbort)
{
    usbsim::ScanJob job = oneJob({pattern(6000, 7)}, 1000);
    pid_t data = 0;
    ASSERT_NO_FATAL_FAILURE(startHeld(*dev, handle, job, 1, 0, &data));
    client.close();
    ASSERT_TRUE(Daemon::waitGone(connPid, kWait));
    ASSERT_FALSE(sawAbort(*dev));

    dev->scanner().release();
    EXPECT_TRUE(dev->scanner().waitForRequests(2, kWait)) << "the scanner was never told";
    EXPECT_TRUE(sawAbort(*dev));
    EXPECT_TRUE(Daemon::waitGone(data, kWait));
    EXPECT_FALSE(dev->scanner().jobRunning());
}

// The daemon's end of the client connection, as a descriptor of this test
// (the same socket, so its options are the daemon's), or -1.
int daemonEndOf(pid_t connPid, int clientSock)
{
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(clientSock, reinterpret_cast<sockaddr*>(&mine), &len) != 0)
        return -1;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, connPid, 0));
    if (pidfd < 0)
        return -1;
    int found = -1;
    for (auto& [fd, target] : procfs::descriptors(connPid)) {
        int dup = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (dup < 0)
            continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (::getpeername(dup, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
            found = dup;
            break;
        }
        ::close(dup);
    }
    ::close(pidfd);
    return found;
}

// A client that stops reading: once a record reply has waited a minute for
// room, it counts as not sent, the scanner is told to abort, and the data
// process ends. Small buffers at both ends of the connection make it full
// after a few hundred replies.
TEST_F(SpoolJobs, SlowClientThatStopsReadingIsDroppedAndTheScannerTold)
{
    int small = 4096;
    ASSERT_EQ(::setsockopt(client.socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int daemonEnd = daemonEndOf(connPid, client.socket());
    ASSERT_GE(daemonEnd, 0) << "the daemon's end of the connection: " << std::strerror(errno);
    ASSERT_EQ(::setsockopt(daemonEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ::close(daemonEnd);

    usbsim::ScanJob job = oneJob({pattern(50000, 8)}, 1); // a record reply per page byte
    dev->scanner().setJob(job);
    auto start = client.startScan(handle);
    ASSERT_TRUE(start.ok()) << describe(start.error());
    ASSERT_EQ(start->result, SANE_STATUS_GOOD);
    pid_t data = soleDataProcess();
    ASSERT_GT(data, 0);

    EXPECT_TRUE(dev->scanner().waitForRequests(2, std::chrono::seconds(120))) << "the scanner was never told";
    EXPECT_TRUE(sawAbort(*dev));
    EXPECT_TRUE(Daemon::waitGone(data, kWait)) << "the data process waits on";
    EXPECT_LT(readFile(pagePath(0, 0)).value_or(Bytes{}).size(), 50000u) << "the job ran to its end";
    EXPECT_EQ(daemon->connectionProcesses(), std::vector<pid_t>{connPid});
}

} // namespace
} // namespace spooltest
