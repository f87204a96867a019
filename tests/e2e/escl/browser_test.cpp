/*
 * The scan page in headless Chromium (browser_check.py drives it): a flatbed
 * page and a feeder batch scanned from the page, each page shown at its
 * pixel size, the PDF downloaded and checked with pdfinfo; a cancel from the
 * page leaves nothing in the scan directory.
 */
#include <filesystem>

#include "escl_fixture.h"

namespace zarv::e2e::escl {
namespace {

namespace fs = std::filesystem;
constexpr int kWidth = 200, kHeight = 100; // 50.8 by 25.4 mm at 100 dpi

class Browser : public EsclTest {
protected:
    // The first argument is the script's command and goes before the server's address and the work
    // directory; the rest follow them as options. So args must not be empty.
    Outcome page(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", ZARV_BROWSER_CHECK,
                                         args[0], "http://127.0.0.1:" + std::to_string(kPort) + "/", kWorkDir};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return Program(argv, {"HOME=" + std::string(kWorkDir)}, "browser").finish(150s);
    }

    // Cuts one value out of the script's JSON as raw text: strings keep their quotes and numbers
    // stay text, which is how the tests compare them. The key must be followed by a colon and
    // exactly one space; a missing key gives an empty string.
    static std::string field(const std::string& json, const std::string& key)
    {
        size_t at = json.find("\"" + key + "\": ");
        if (at == std::string::npos)
            return {};
        // Steps over the key, its two quotes, the colon and the space: 5 + 4 = 9 characters for
        // "pages".
        at += key.size() + 4;
        size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
        // An array holds commas of its own, so it ends where the bracket depth is back at 0:
        // [[200, 100], [200, 100]] comes back whole.
        if (json[at] == '[') {
            int depth = 0;
            for (end = at; end < json.size(); ++end) {
                depth += json[end] == '[' ? 1 : json[end] == ']' ? -1 : 0;
                if (depth == 0)
                    break;
            }
            ++end;
        }
        return json.substr(at, end - at);
    }
};

TEST_F(Browser, ScansFromThePageShowsEachPageAndOffersThePdf)
{
    struct Case {
        const char* source;
        int sheets;
    } cases[] = {{"Platen", 1}, {"Feeder", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // A duplex scanner's sheets, scanned on one side: a page per sheet.
        loadStack({c.source == std::string("Feeder") ? c.sheets : 0, true});
        fs::remove_all(std::string(kWorkDir) + "/downloads");
        std::vector<std::string> args = {"scan", "--source", c.source, "--pages", std::to_string(c.sheets)};
        if (const char* shot = std::getenv("ZARV_ESCL_SCREENSHOT"))
            args.insert(args.end(), {"--screenshot", shot});
        Outcome r = page(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string sizes = "[";
        for (int p = 0; p < c.sheets; ++p)
            sizes.append(p ? ", " : "").append("[200, 100]");
        sizes.append("]");
        EXPECT_EQ(field(r.out, "sizes"), sizes) << r.out;
        std::string message = "\"";
        message.append(std::to_string(c.sheets)).append(" page(s) scanned.\"");
        EXPECT_EQ(field(r.out, "message"), message) << r.out;
        std::string pdf = std::string(kWorkDir) + "/downloads/scan.pdf";
        EXPECT_EQ(pdfinfo(pdf, "Pages"), std::to_string(c.sheets));
        EXPECT_EQ(pdfinfo(pdf, "Page size"), "144 x 72 pts");
        expectScanDirEmpty();
    }
}

TEST_F(Browser, CancelFromThePageLeavesNothing)
{
    setHeldPage(kWidth, kHeight, 10);
    // Counted before the scan, since the check below is for exactly one more abort.
    size_t aborts = scannerRequests(kCodeAbort).size();
    Outcome r = page({"cancel"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "pages"), "0") << r.out;
    EXPECT_EQ(field(r.out, "scanEnabled"), "true") << r.out;
    EXPECT_EQ(scannerRequests(kCodeAbort).size(), aborts + 1) << "the scanner was told to abort";
    dev->scanner().release();
    expectScanDirEmpty();
}

} // namespace
} // namespace zarv::e2e::escl
