/*
 * Scan jobs on a full disk: the scan directory is a small file system of its
 * own (the binary's sandbox gives it), so a spool write really falls short.
 * A filler file takes most of the space while the job starts and is removed
 * while the scanner holds the job, so the records after the shortfall have
 * room again.
 */
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spool_support.h"

namespace spooltest {
namespace {

constexpr const char* kFiller = "/opt/kelmot/kelmot-printer-q227/scan/filler";
constexpr size_t kPayload = 16384;

// Fills the scan directory's file system until `leave` bytes are free.
bool fillLeaving(size_t leave) {
    struct statvfs vfs;
    if (::statvfs(zarv::e2e::kScanDir, &vfs) != 0) return false;
    size_t avail = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
    if (avail <= leave) return false;
    int fd = ::open(kFiller, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    Bytes zeros(avail - leave, 0);
    bool ok = ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    ::close(fd);
    return ok;
}

using SpoolSmallDisk = SpoolBed;

TEST_F(SpoolSmallDisk, ShortWriteReportsIoErrorAndJobGoesOn) {
    // Room for one and a half records: the second falls short.
    ASSERT_TRUE(fillLeaving(kPayload + kPayload / 2)) << std::strerror(errno);
    Bytes page = pattern(4 * kPayload, 1);
    usbsim::ScanJob job = oneJob({page}, kPayload);
    ASSERT_NO_FATAL_FAILURE(startHeldJob(job, 2));
    const int size = static_cast<int>(kPayload);
    EXPECT_EQ(records(4), (std::vector<USBScanRecordRes>{
                              rec(SCAN_STATUS_BEGIN_OF_SCAN, 0, 0, 0), rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 0, 0),
                              rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
                              rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, SANE_STATUS_IO_ERROR)}));

    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    ASSERT_EQ(::unlink(kFiller), 0) << std::strerror(errno);
    dev->scanner().release();
    EXPECT_EQ(recordsToEnd(), (std::vector<USBScanRecordRes>{
                                  rec(SCAN_STATUS_OPERATION_CONTINUOUS, 1, size, 0),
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

} // namespace
} // namespace spooltest
