/*
 * Scan jobs on a full disk: the scan directory is a small file system of its
 * own (the binary's sandbox gives it), so a spool write really falls short.
 * A filler file takes most of the space while the job starts; it is removed
 * while the scanner holds the job when the records after the shortfall are
 * to have room again.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "program.h"
#include "spool_support.h"

namespace spooltest {
namespace {

constexpr const char* kFiller = "/opt/kelmot/kelmot-printer-q227/scan/filler";
constexpr size_t kPayload = 16384;

// Fills the scan directory's file system until `leave` bytes are free.
bool fillLeaving(size_t leave)
{
    struct statvfs vfs;
    if (::statvfs(zarv::e2e::kScanDir, &vfs) != 0)
        return false;
    size_t avail = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
    if (avail <= leave)
        return false;
    int fd = ::open(kFiller, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    Bytes zeros(avail - leave, 0);
    bool ok = ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    ::close(fd);
    return ok;
}

using SpoolSmallDisk = SpoolBed;

TEST_F(SpoolSmallDisk, ShortWriteReportsIoErrorAndJobGoesOn)
{
    // Room for one and a half records: the second falls short.
    ASSERT_TRUE(fillLeaving(kPayload + kPayload / 2)) << std::strerror(errno);
    Bytes page = pattern(4 * kPayload, 1);
    usbsim::ScanJob job = oneJob({page}, kPayload);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 2));
    const int size = static_cast<int>(kPayload);
    EXPECT_EQ(records(4),
              (std::vector<USBScanRecordRes>{
                  rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0), rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0),
                  rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
                  rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, SANE_STATUS_IO_ERROR)}));

    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    ASSERT_EQ(::unlink(kFiller), 0) << std::strerror(errno);
    dev->scanner().release();
    EXPECT_EQ(recordsToEnd(),
              (std::vector<USBScanRecordRes>{rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
                                             rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
                                             rec(SCAN_STATUS_END_OF_PAGE, 1, 0, 0),
                                             rec(SCAN_STATUS_END_OF_DATA, 1, 0, SANE_STATUS_EOF)}));

    // The first record whole, what of the second fitted, then the last two whole.
    auto file = readFile(pagePath(0, 0));
    ASSERT_TRUE(file.has_value());
    ASSERT_GE(file->size(), 3 * kPayload);
    EXPECT_LT(file->size(), 4 * kPayload) << "the short record's missing bytes are not made up";
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + kPayload, file->begin()));
    EXPECT_TRUE(std::equal(page.begin() + 2 * kPayload, page.end(), file->end() - 2 * kPayload))
        << "records after the shortfall are written whole";
}

// A disk that stays full: every data record after the first falls short,
// also those of which not a byte lands, and each says so with its length;
// the job runs to its end, whose reply alone has length 0. The client
// library reads on to that end and names the page.
TEST_F(SpoolSmallDisk, EveryShortfallKeepsItsLengthAndTheJobRunsToItsEnd)
{
    ASSERT_TRUE(fillLeaving(kPayload + kPayload / 2)) << std::strerror(errno);
    usbsim::ScanJob job = oneJob({pattern(4 * kPayload, 2)}, kPayload);
    dev->scanner().setJob(job);
    auto run = client.runScan(handle);
    ASSERT_TRUE(run.ok()) << describe(run.error());
    ASSERT_EQ(run->start.result, SANE_STATUS_GOOD);
    EXPECT_EQ(run->finalResult(), SANE_STATUS_EOF);
    EXPECT_EQ(run->incompletePages(), std::vector<int>{0});
    const int size = static_cast<int>(kPayload);
    EXPECT_EQ(
        run->records,
        (std::vector<USBScanRecordRes>{
            rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0), rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0),
            rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
            rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, SANE_STATUS_IO_ERROR),
            rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, SANE_STATUS_IO_ERROR),
            rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, SANE_STATUS_IO_ERROR),
            rec(SCAN_STATUS_END_OF_PAGE, 1, 0, 0), rec(SCAN_STATUS_END_OF_DATA, 1, 0, SANE_STATUS_EOF)}));
    EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
}

// zarvscan on a full disk: it reads on past the shortfalls to the end of the
// job, names the incomplete page, exits with 1, and the unlock after the job
// gets the scanner's own answer (scripted to 9 here), not a record reply.
TEST_F(SpoolSmallDisk, ZarvscanReadsToTheEndAndNamesTheIncompletePage)
{
    ASSERT_TRUE(fillLeaving(kPayload + kPayload / 2)) << std::strerror(errno);
    dev->scanner().setJob(oneJob({pattern(4 * kPayload, 3)}, kPayload));
    constexpr uint8_t kCodeUnlock = 0x06;
    dev->scanner().script(kCodeUnlock, usbsim::Answer::withFlags(0x81));

    testprog::Program zarvscan(
        ZARV_ZARVSCAN_PATH,
        {"scan", "--usb", "1209:0001", "--compression", "none", "--output", "/opt/zarvscan-out"},
        {.stdoutPath = "/opt/program.out", .stderrPath = "/opt/program.err"});
    auto status = zarvscan.wait(60s);
    const std::string out = zarvscan.out(), err = zarvscan.err();
    ASSERT_TRUE(status.has_value()) << "zarvscan did not end\n" << out << err;
    SCOPED_TRACE("zarvscan said:\n" + out + err);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(out.find("scan end: SANE_STATUS_EOF (5), 1 page(s)"), std::string::npos);
    EXPECT_NE(out.find("1 of them incomplete"), std::string::npos);
    EXPECT_NE(err.find("page 1 is incomplete"), std::string::npos);
    EXPECT_NE(err.find("unlock: SANE_STATUS_IO_ERROR (9)"), std::string::npos);
    auto copied = readFile("/opt/zarvscan-out/page-1.raw");
    ASSERT_TRUE(copied.has_value());
    EXPECT_GE(copied->size(), kPayload);
    EXPECT_LT(copied->size(), 4 * kPayload);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{"filler"})
        << "zarvscan leaves no spool file behind";
}

} // namespace
} // namespace spooltest
