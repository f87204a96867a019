// Spool files: always new files with mode 0666, never opened through an
// entry planted at their name, and written with write(2) so a full disk
// shows up as a short count (which the record reply turns into 9).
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

TEST_F(SpoolFile, PageFileIsCreatedWithMode0666AndEmpty)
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

// Whatever entry stands at the spool name is replaced by a new regular file;
// nothing it pointed to or held is touched, and what cannot be removed fails.
struct Planted {
    std::string name;
    void (*plant)(const fs::path &at);
    bool opens;
};

void PrintTo(const Planted &c, std::ostream *os) { *os << c.name; }

int g_fifoReader = -1;

class SpoolName : public SpoolFile, public testing::WithParamInterface<Planted> {
protected:
    void TearDown() override
    {
        if (g_fifoReader >= 0)
            close(g_fifoReader);
        g_fifoReader = -1;
    }
};

TEST_P(SpoolName, EntryAtTheNameIsReplacedByANewFile)
{
    const Planted &c = GetParam();
    const fs::path at = kScanPath / "kelmotscandata_731_0_0.tmp";
    c.plant(at);
    int fd = zarvOpenSpool(kJob.c_str(), 0);
    if (c.opens) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "page", 4), 4);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(readFile(at), "page");
    } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(readFile(at / "inside"), "kept");
    }
    EXPECT_EQ(readFile("/opt/outside/victim"), "keep");
    EXPECT_FALSE(entryExists("/opt/outside/absent"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolName,
    testing::Values(
        Planted{"OldFile", [](const fs::path &at) { writeFile(at, "old content"); }, true},
        Planted{"Symlink", [](const fs::path &at) { fs::create_symlink("/opt/outside/victim", at); }, true},
        Planted{"DanglingSymlink", [](const fs::path &at) { fs::create_symlink("/opt/outside/absent", at); },
                true},
        Planted{"HardLinkToFileOutside", [](const fs::path &at) { fs::create_hard_link("/opt/outside/victim", at); },
                true},
        Planted{"Fifo",
                [](const fs::path &at) {
                    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
                    // With a reader, an open that followed the FIFO would
                    // fail the checks below instead of blocking.
                    g_fifoReader = open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    ASSERT_GE(g_fifoReader, 0);
                },
                true},
        Planted{"EmptyDirectory", [](const fs::path &at) { fs::create_directory(at); }, true},
        Planted{"DirectoryWithEntries",
                [](const fs::path &at) {
                    fs::create_directory(at);
                    writeFile(at / "inside", "kept");
                },
                false}),
    [](const testing::TestParamInfo<Planted> &i) { return i.param.name; });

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
