// Spool file deletion: the substring match of deleteFileList, the check that
// CMD_DELETE_FILE only removes entries inside the scan directory, and the
// variant marker, which neither ever removes.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonHelper.h"
#include "test_fs.h"

namespace {

using namespace zarvtest;

// A scan directory holding spool files of jobs 1, 2 and 12 of process 7 and
// the variant marker, plus entries that are not regular files but match the
// same pattern.
class DeleteFileList : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(kScanPath);
        fs::create_directories("/opt/outside");
        for (const char *n : {"kelmotscandata_7_1_0.tmp", "kelmotscandata_7_1_1.tmp",
                              "kelmotscandata_7_12_0.tmp", "kelmotscandata_7_2_0.tmp"})
            writeFile(kScanPath / n, "page");
        writeFile(kScanPath / "kw_ctrl.cfg", "");
        writeFile("/opt/outside/kelmotscandata_7_1_target", "keep");
        fs::create_directory(kScanPath / "kelmotscandata_7_1_dir");
        fs::create_symlink("/opt/outside/kelmotscandata_7_1_target", kScanPath / "kelmotscandata_7_1_link");
        ASSERT_EQ(mkfifo((kScanPath / "kelmotscandata_7_1_fifo").c_str(), 0600), 0);
    }

    static std::set<std::string> remaining()
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(kScanPath))
            names.insert(e.path().filename());
        return names;
    }

    static int run(const std::string &base, const std::string &pattern)
    {
        std::vector<char> b(base.begin(), base.end()), p(pattern.begin(), pattern.end());
        b.push_back('\0');
        p.push_back('\0');
        return deleteFileList(b.data(), p.data());
    }

    const std::set<std::string> nonRegular = {"kelmotscandata_7_1_dir", "kelmotscandata_7_1_link",
                                              "kelmotscandata_7_1_fifo"};
};

TEST_F(DeleteFileList, JobOnePatternAlsoTakesJobTwelveButNoOtherEntries)
{
    EXPECT_EQ(run(kScanDir, kScanDir + "/kelmotscandata_7_1"), 0);
    std::set<std::string> want = nonRegular;
    want.insert("kelmotscandata_7_2_0.tmp");
    want.insert("kw_ctrl.cfg");
    EXPECT_EQ(remaining(), want);
    EXPECT_EQ(readFile("/opt/outside/kelmotscandata_7_1_target"), "keep");
}

TEST_F(DeleteFileList, PatternInTheDirectoryPathTakesEveryRegularFile)
{
    EXPECT_EQ(run(kScanDir, "kelmot-printer-q227//scan"), 0);
    std::set<std::string> want = nonRegular;
    want.insert("kw_ctrl.cfg");
    EXPECT_EQ(remaining(), want);
}

TEST_F(DeleteFileList, VariantMarkerIsPassedOverByEveryPattern)
{
    for (const std::string &pattern :
         std::vector<std::string>{"kw", "kw_ctrl.cfg", "scan/kw", kScanDir + "/kw_ctrl.cfg", kScanDir + "/"}) {
        EXPECT_EQ(run(kScanDir, pattern), 0) << pattern;
        EXPECT_TRUE(entryExists(kScanPath / "kw_ctrl.cfg")) << pattern;
    }
    // The scan directory named another way is still the scan directory.
    EXPECT_EQ(run("/opt/kelmot/kelmot-printer-q227/scan", "kw"), 0);
    EXPECT_TRUE(entryExists(kScanPath / "kw_ctrl.cfg"));
    // A file of that name anywhere else is no marker.
    fs::create_directories("/opt/other");
    writeFile("/opt/other/kw_ctrl.cfg", "");
    EXPECT_EQ(run("/opt/other", "kw"), 0);
    EXPECT_FALSE(entryExists("/opt/other/kw_ctrl.cfg"));
}

TEST_F(DeleteFileList, EmptyOrUnmatchedPatternDeletesNothing)
{
    auto before = remaining();
    EXPECT_EQ(run(kScanDir, ""), 0);
    EXPECT_EQ(run(kScanDir, "kelmotscandata_8_"), 0);
    EXPECT_EQ(remaining(), before);
}

TEST_F(DeleteFileList, MissingDirectoryIsMinusOne)
{
    EXPECT_EQ(run("/opt/no/such/dir", "x"), -1);
    // The empty pattern is decided before the directory is opened.
    EXPECT_EQ(run("/opt/no/such/dir", ""), 0);
}

// zarvRemoveScanEntry: 0 removed, 1 refused, -1 removal failed.
struct RemoveCase {
    std::string name;
    std::string path;       // as the client sends it
    int expected;
    std::string gone;       // entry that must be gone afterwards ("" for none)
};

void PrintTo(const RemoveCase &c, std::ostream *os) { *os << c.name; }

class RemoveScanEntry : public testing::TestWithParam<RemoveCase> {
protected:
    const fs::path kSibling = "/opt/kelmot/kelmot-printer-q227/scanner/victim";

    void SetUp() override
    {
        fs::create_directories(kScanPath / "full");
        fs::create_directories(kScanPath / "empty");
        fs::create_directories("/opt/outside");
        writeFile(kScanPath / "a.tmp", "x");
        writeFile(kScanPath / "full/b.tmp", "x");
        writeFile(kScanPath / "full/kw_ctrl.cfg", "x");
        writeFile(kScanPath / "kw_ctrl.cfg", "");
        writeFile("/opt/outside/victim", "keep");
        // A sibling whose name begins with the scan directory's name.
        fs::create_directories(kSibling.parent_path());
        writeFile(kSibling, "keep");
        fs::create_symlink("/opt/outside/victim", kScanPath / "link");
        fs::create_symlink("/opt/outside", kScanPath / "linkdir");
    }
};

TEST_P(RemoveScanEntry, RemovesOnlyInsideTheScanDirectory)
{
    const RemoveCase &c = GetParam();
    EXPECT_EQ(zarvRemoveScanEntry(c.path.c_str()), c.expected);
    if (!c.gone.empty()) {
        EXPECT_FALSE(entryExists(c.gone));
    }
    // Nothing outside is ever touched, and the scan directory stays.
    EXPECT_EQ(readFile("/opt/outside/victim"), "keep");
    EXPECT_EQ(readFile(kSibling), "keep");
    EXPECT_TRUE(entryExists(kScanPath / "kw_ctrl.cfg"));
    EXPECT_TRUE(fs::is_directory(kScanPath));
    if (c.expected != 0) {
        for (const char *kept : {"a.tmp", "link", "full/b.tmp", "full/kw_ctrl.cfg", "empty"})
            EXPECT_TRUE(entryExists(kScanPath / kept)) << kept;
    }
}

const std::string D = "/opt/kelmot/kelmot-printer-q227//scan";

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveScanEntry,
    testing::Values(
        RemoveCase{"FileInside", D + "/a.tmp", 0, D + "/a.tmp"},
        RemoveCase{"FileInSubdirectory", D + "/full/b.tmp", 0, D + "/full/b.tmp"},
        RemoveCase{"EmptyDirectoryInside", D + "/empty", 0, D + "/empty"},
        RemoveCase{"NonEmptyDirectoryStays", D + "/full", -1, ""},
        RemoveCase{"MissingEntryInside", D + "/none.tmp", -1, ""},
        RemoveCase{"LinkIsRemovedNotItsTarget", D + "/link", 0, D + "/link"},
        RemoveCase{"ThroughLinkedDirectory", D + "/linkdir/victim", 1, ""},
        RemoveCase{"DotDotOutOfScanDir", D + "/../../../outside/victim", 1, ""},
        RemoveCase{"DotDotAsLastComponent", D + "/full/..", 1, ""},
        RemoveCase{"ScanDirectoryItself", D, 1, ""},
        RemoveCase{"TrailingSlash", D + "/empty/", 1, ""},
        RemoveCase{"OutsideAbsolute", "/opt/outside/victim", 1, ""},
        RemoveCase{"RelativeName", "a.tmp", 1, ""},
        RemoveCase{"SiblingWithScanDirNameAsPrefix", "/opt/kelmot/kelmot-printer-q227//scanner/victim", 1, ""},
        RemoveCase{"VariantMarker", D + "/kw_ctrl.cfg", 1, ""},
        RemoveCase{"VariantMarkerSpelledOtherwise", "/opt/kelmot/kelmot-printer-q227/scan/./kw_ctrl.cfg", 1, ""},
        RemoveCase{"MarkerNameInSubdirectoryIsNoMarker", D + "/full/kw_ctrl.cfg", 0, D + "/full/kw_ctrl.cfg"},
        RemoveCase{"Empty", "", 1, ""}),
    [](const testing::TestParamInfo<RemoveCase> &i) { return i.param.name; });

} // namespace
