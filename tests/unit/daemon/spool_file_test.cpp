// Spool files: created with mode 0666 and truncated, never opened through a
// link at their name, and written with write(2) so a full disk shows up as a
// short count (which the record reply turns into 9).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonHelper.h"
#include "test_fs.h"

namespace {

using namespace zarvtest;

const std::string kJob = kScanDir + "/kelmotscandata_731_0";

class SpoolFile : public testing::Test {
protected:
    void SetUp() override
    {
        umask(0); // as the daemon runs
        fs::create_directories(kScanPath);
        fs::create_directories("/opt/outside");
        writeFile("/opt/outside/victim", "keep");
    }
};

TEST_F(SpoolFile, PageFileIsCreatedWithMode0666AndTruncated)
{
    writeFile(kScanPath / "kelmotscandata_731_0_1.tmp", "old content");
    for (int page : {0, 1}) {
        int fd = zarvOpenSpool(kJob.c_str(), page);
        ASSERT_GE(fd, 0) << page;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
        fs::path p = kScanPath / ("kelmotscandata_731_0_" + std::to_string(page) + ".tmp");
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(st.st_size, 0);
    }
}

TEST_F(SpoolFile, LinkAtTheSpoolNameIsNotFollowed)
{
    fs::create_symlink("/opt/outside/victim", kScanPath / "kelmotscandata_731_0_0.tmp");
    fs::create_symlink("/opt/outside/absent", kScanPath / "kelmotscandata_731_0_1.tmp");
    EXPECT_EQ(zarvOpenSpool(kJob.c_str(), 0), -1);
    EXPECT_EQ(zarvOpenSpool(kJob.c_str(), 1), -1);
    EXPECT_EQ(readFile("/opt/outside/victim"), "keep");
    EXPECT_FALSE(entryExists("/opt/outside/absent"));
}

TEST_F(SpoolFile, MissingScanDirectoryFails)
{
    fs::remove_all(kScanPath);
    EXPECT_EQ(zarvOpenSpool(kJob.c_str(), 0), -1);
}

TEST(SpoolWrite, ReportsBytesThatReachedTheFile)
{
    const std::vector<unsigned char> page(256 * 1024, 0x42);

    fs::create_directories("/opt/w");
    int fd = open("/opt/w/whole", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zarv_write_with_retry(fd, page.data(), page.size()), page.size());
    close(fd);
    EXPECT_EQ(fs::file_size("/opt/w/whole"), page.size());

    fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zarv_write_with_retry(fd, page.data(), page.size()), 0u);
    close(fd);

    // A disk smaller than the page: some bytes land, the rest cannot.
    fs::create_directories("/opt/small");
    ASSERT_EQ(mount("tmpfs", "/opt/small", "tmpfs", 0, "size=64k"), 0);
    fd = open("/opt/small/page", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    size_t done = zarv_write_with_retry(fd, page.data(), page.size());
    close(fd);
    EXPECT_LT(done, page.size());
    EXPECT_EQ(fs::file_size("/opt/small/page"), done);
    umount("/opt/small");
}

} // namespace
