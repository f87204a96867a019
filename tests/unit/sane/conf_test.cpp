/*
 * zarv.conf: entries, comments and what is skipped with a reason; the
 * directories searched for it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvconf.h"

namespace {

using zarv::sane::configDirs;
using zarv::sane::parseConfig;

// One text carries the layouts that must still parse: a comment line, a tab, leading blanks, a
// trailing comment, an empty line and a CRLF ending. The entries are then checked in the order
// they were written.
TEST(SaneConf, EntriesCommentsAndBlankLines)
{
    auto c = parseConfig("# scanners\n"
                         "usb 0x1209 0x0001\n"
                         "  usb\t1209   # every product of the vendor\n"
                         "\n"
                         "net 192.168.1.50\r\n"
                         "usb 0xffff 0x0\n");
    // front() is reached only when the check fails, and then the list holds at least one problem;
    // on an empty list the call would be undefined.
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();
    ASSERT_EQ(c.usb.size(), 3u);
    EXPECT_EQ(c.usb[0].vid, 0x1209);
    EXPECT_EQ(c.usb[0].pid, 0x0001);
    EXPECT_TRUE(c.usb[0].matchPid);
    EXPECT_EQ(c.usb[1].vid, 0x1209);
    // With no PID on the line the entry matches by vendor alone, so pid is not checked here.
    EXPECT_FALSE(c.usb[1].matchPid);
    EXPECT_EQ(c.usb[2].vid, 0xffff);
    EXPECT_EQ(c.usb[2].pid, 0);
    // The carriage return of the CRLF ending must not become part of the address.
    EXPECT_EQ(c.net, std::vector<std::string>{"192.168.1.50"});
}

TEST(SaneConf, BadLinesAreSkippedAndNamed)
{
    struct Case {
        const char* line;
        const char* why;
    } cases[] = {
        {"usb", "usb VID [PID]"},
        {"usb 0x10000", "usb VID [PID]"},
        {"usb 04g9", "usb VID [PID]"},
        {"usb 0x", "usb VID [PID]"},
        {"usb 1 2 3", "usb VID [PID]"},
        {"net", "net ADDRESS"},
        {"net 300.1.1.1", "net ADDRESS"},
        {"net scanner.local", "net ADDRESS"},
        {"net 10.0.0.1 10.0.0.2", "net ADDRESS"},
        {"scanner 1209", "unknown entry \"scanner\""},
    };
    for (const auto& c : cases) {
        // The bad line stands between two good ones, which both still count.
        auto cfg = parseConfig(std::string("usb 1\n") + c.line + "\nnet 127.0.0.2\n");
        // Stops the test before problems[0] is read from an empty list.
        ASSERT_EQ(cfg.problems.size(), 1u) << c.line;
        EXPECT_EQ(cfg.problems[0].rfind("line 2: ", 0), 0u) << cfg.problems[0];
        EXPECT_NE(cfg.problems[0].find(c.why), std::string::npos) << c.line << ": " << cfg.problems[0];
        EXPECT_EQ(cfg.usb.size(), 1u) << c.line;
        EXPECT_EQ(cfg.net.size(), 1u) << c.line;
    }
}

TEST(SaneConf, RepeatedEntriesCountOnce)
{
    // Each scanner is asked for once, so it is listed once; entries that
    // only look alike all stay.
    auto c = parseConfig("net 127.0.0.2\nusb 1209 1\nnet 127.0.0.3\nusb 0x1209 0x0001\nnet 127.0.0.2\n"
                         "usb 1209\nusb 1209 2\nusb 1209\n");
    // A repeat is dropped silently, not reported as a problem.
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(c.net, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    // Six usb lines leave three: "1209 1" and "0x1209 0x0001" are the same numbers, "1209" comes
    // twice, and "1209 2" stands alone. The first occurrence keeps its place.
    ASSERT_EQ(c.usb.size(), 3u);
    EXPECT_TRUE(c.usb[0].matchPid && c.usb[0].pid == 1);
    EXPECT_FALSE(c.usb[1].matchPid);
    EXPECT_TRUE(c.usb[2].matchPid && c.usb[2].pid == 2);
}

TEST(SaneConf, SearchDirectories)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(configDirs(nullptr), (V{".", "/etc/sane.d"}));
    EXPECT_EQ(configDirs("/opt/cfg"), (V{"/opt/cfg"}));
    EXPECT_EQ(configDirs("/a:/b"), (V{"/a", "/b"}));
    // A trailing colon adds the default directories after the named ones; without it, as in the
    // line above, they are left out.
    EXPECT_EQ(configDirs("/a:"), (V{"/a", ".", "/etc/sane.d"}));
    EXPECT_EQ(configDirs(""), V{});
}

} // namespace
