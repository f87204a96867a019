// Spool file deletion: the exact page names an abort's deleteFileList takes, the check that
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

// A scan directory holding the page files of jobs 1, 2, 10 and 12 of process
// 7, names that come close to a page of job 1 without being one, the variant
// marker, and entries named as pages of job 1 that are not regular files.
class DeleteFileList : public testing::Test {
protected:
    // Needs a tree without the entries of an earlier test: create_symlink throws and mkfifo fails
    // when the name is already taken.
    void SetUp() override
    {
        fs::create_directories(kScanPath);
        fs::create_directories("/opt/outside");
        for (const std::string &n : regular)
            writeFile(kScanPath / n, "page");
        // Serves twice: as the target of the link below, and as a page of the right name in a
        // directory that a job name can point to.
        writeFile("/opt/outside/kelmotscandata_7_1_0.tmp", "keep");
        // Pages 5, 6 and 7 have exact page names of job 1, so nothing but their file type can keep
        // them from being deleted.
        fs::create_directory(kScanPath / "kelmotscandata_7_1_5.tmp");
        fs::create_symlink("/opt/outside/kelmotscandata_7_1_0.tmp", kScanPath / "kelmotscandata_7_1_6.tmp");
        ASSERT_EQ(mkfifo((kScanPath / "kelmotscandata_7_1_7.tmp").c_str(), 0600), 0);
    }

    // Lists the names whatever their type, so the directory, the link and the FIFO count as well
    // as the regular files.
    static std::set<std::string> remaining()
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(kScanPath))
            names.insert(e.path().filename());
        return names;
    }

    // Hands over writable, terminated copies, so the case's own strings cannot change. An empty
    // job name becomes a buffer holding just the terminator, not a null pointer.
    static int run(const std::string &base, const std::string &jobName)
    {
        std::vector<char> b(base.begin(), base.end()), p(jobName.begin(), jobName.end());
        b.push_back('\0');
        p.push_back('\0');
        return deleteFileList(b.data(), p.data());
    }

    // The first three are the real pages of job 1. Jobs 10 and 12 share its leading digit, and the
    // rest each break the page name in one way: a leading zero, a minus sign, no number, something
    // before or after, or other letter case.
    const std::vector<std::string> regular = {
        "kelmotscandata_7_1_0.tmp", "kelmotscandata_7_1_1.tmp", "kelmotscandata_7_1_12.tmp",
        "kelmotscandata_7_10_0.tmp", "kelmotscandata_7_12_0.tmp", "kelmotscandata_7_2_0.tmp",
        "kelmotscandata_7_1_01.tmp", "kelmotscandata_7_1_-1.tmp", "kelmotscandata_7_1_.tmp",
        "kelmotscandata_7_1_0.tmp.old", "kelmotscandata_7_1_0.TMP", "kelmotscandata_7_1_0x.tmp",
        "kelmotscandata_7_1", "x_kelmotscandata_7_1_0.tmp", "kw_ctrl.cfg"};
};

struct JobNameCase {
    std::string name;
    std::string jobName;            // the abort's name field
    std::set<std::string> deleted;  // of the regular files
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const JobNameCase &c, std::ostream *os) { *os << c.name; }

// Takes the directory tree from the plain fixture and adds the parameter, so both kinds of test
// start from the same files.
class DeleteJobPages : public DeleteFileList, public testing::WithParamInterface<JobNameCase> {};

const std::set<std::string> kJobOne = {"kelmotscandata_7_1_0.tmp", "kelmotscandata_7_1_1.tmp",
                                       "kelmotscandata_7_1_12.tmp"};

// Compares the whole directory listing, so a page left behind fails as surely as a file deleted by
// mistake. For job 1, three of the fifteen regular files go and the three special entries stay,
// which leaves fifteen names.
TEST_P(DeleteJobPages, DeletesThePagesOfTheNamedJobOnly)
{
    const JobNameCase &c = GetParam();
    // The result is 0 even when the name matches no page; finding nothing to delete is not an
    // error.
    EXPECT_EQ(run(kScanDir, c.jobName), 0);
    std::set<std::string> want = {"kelmotscandata_7_1_5.tmp", "kelmotscandata_7_1_6.tmp",
                                  "kelmotscandata_7_1_7.tmp"};
    for (const std::string &n : regular)
        if (!c.deleted.count(n))
            want.insert(n);
    EXPECT_EQ(remaining(), want);
    // Would fail if the link named as page 6 were followed, or if the directory part of the job
    // name were used to choose where to delete.
    EXPECT_EQ(readFile("/opt/outside/kelmotscandata_7_1_0.tmp"), "keep");
}

// The job is picked by the last part of the name, and only if its directory is the scan directory
// or is not given at all. A name that stops short of the job number, or goes on to a page, matches
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteJobPages,
    testing::Values(
        JobNameCase{"JobBaseName", kScanDir + "/kelmotscandata_7_1", kJobOne},
        JobNameCase{"ScanDirectorySpelledOtherwise", "/opt/kelmot/kelmot-printer-q227/scan/kelmotscandata_7_1",
                    kJobOne},
        JobNameCase{"BareJobName", "kelmotscandata_7_1", kJobOne},
        JobNameCase{"JobTen", kScanDir + "/kelmotscandata_7_10", {"kelmotscandata_7_10_0.tmp"}},
        JobNameCase{"ShortName", "tmp", {}},
        JobNameCase{"PrefixOfJobNames", kScanDir + "/kelmotscandata_7", {}},
        JobNameCase{"PageFileName", kScanDir + "/kelmotscandata_7_1_0.tmp", {}},
        JobNameCase{"MarkerName", "kw_ctrl.cfg", {}},
        JobNameCase{"ScanDirectoryOnly", kScanDir + "/", {}},
        JobNameCase{"OtherDirectory", "/opt/outside/kelmotscandata_7_1", {}},
        JobNameCase{"Empty", "", {}}),
    [](const testing::TestParamInfo<JobNameCase> &i) { return i.param.name; });

// Sets a directory that cannot be opened (-1) apart from one in which no page matches (0).
TEST_F(DeleteFileList, MissingDirectoryIsMinusOne)
{
    EXPECT_EQ(run("/opt/no/such/dir", "x"), -1);
    // The empty name is decided before the directory is opened.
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
        // This directory gets two entries, so it is still not empty when one of them is removed.
        fs::create_directories(kScanPath / "full");
        fs::create_directories(kScanPath / "empty");
        fs::create_directories("/opt/outside");
        writeFile(kScanPath / "a.tmp", "x");
        writeFile(kScanPath / "full/b.tmp", "x");
        // Has the marker's name but not its place; the marker is protected by its full location,
        // not by name alone.
        writeFile(kScanPath / "full/kw_ctrl.cfg", "x");
        writeFile(kScanPath / "kw_ctrl.cfg", "");
        writeFile("/opt/outside/victim", "keep");
        // A sibling whose name begins with the scan directory's name.
        fs::create_directories(kSibling.parent_path());
        writeFile(kSibling, "keep");
        // One link is itself the last part of a path, the other stands in the middle of one; the
        // first may be removed, the second must not lead outside.
        fs::create_symlink("/opt/outside/victim", kScanPath / "link");
        fs::create_symlink("/opt/outside", kScanPath / "linkdir");
    }
};

// Each case runs on a fresh set of entries and makes one call, then checks both the return value
// and what is left on disk.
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
    // A refusal or a failed removal must leave the scan directory's entries as they were.
    // Successful cases skip this, since one of the listed names may be the entry just removed.
    if (c.expected != 0) {
        for (const char *kept : {"a.tmp", "link", "full/b.tmp", "full/kw_ctrl.cfg", "empty"})
            EXPECT_TRUE(entryExists(kScanPath / kept)) << kept;
    }
}

// Spelled with a double slash, so a check that compares the text of paths without normalising them
// would treat this and the single-slash form as different directories.
const std::string D = "/opt/kelmot/kelmot-printer-q227//scan";

// Results 1 and -1 differ in where the path leads: a missing entry or a full directory inside
// gives -1, a path that resolves elsewhere gives 1. Three steps up from scan reach /opt, so the
// DotDotOutOfScanDir path names the existing /opt/outside/victim, and its refusal cannot be
// mistaken for a missing file.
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
