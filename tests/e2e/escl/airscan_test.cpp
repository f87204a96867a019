/*
 * zarv-escl against a client nobody here wrote: Debian's sane-airscan,
 * through Debian's unchanged scanimage, with a static device entry for the
 * server. The simulated scanners scan their document as the server asks;
 * scanimage's PNG output is decoded here and compared pixel for pixel with
 * testpage's scan for those settings.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "escl_fixture.h"
#include "netsim.h"

namespace zarv::e2e::escl {
namespace {

namespace fs = std::filesystem;

// 2 by 1 inches at 100 dpi: 200 by 100 pixels, 600 by 300 in eSCL's units.
constexpr int kWidth = 200, kHeight = 100;
const std::vector<std::string> kArea = {"--resolution", "100", "-x", "50.8", "-y", "25.4"};
// The top of the sheet with its page number, 8 by 1.6 inches at 75 dpi.
constexpr int kTopWidth = 600, kTopHeight = 120;
const std::vector<std::string> kTop = {"--resolution", "75", "-x", "203.2", "-y", "40.64"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Airscan : public EsclTest {};

TEST_F(Airscan, ListsTheScannerAndItsOptions)
{
    std::string device = airscanDevice();
    ASSERT_FALSE(device.empty());
    // Duplex is offered when the scanner's feeder scans both sides as the
    // daemon drives it: not by a one-sided scanner, and not on the KW
    // variant, where the daemon asks for one side only.
    struct Case {
        const char* name;
        bool duplex, kw;
        const char* sources;
    } cases[] = {{"duplex", true, false, "--source Flatbed|ADF|ADF Duplex ["},
                 {"one-sided", false, false, "--source Flatbed|ADF ["},
                 {"duplex, KW variant", true, true, "--source Flatbed|ADF ["}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loadStack({1, c.duplex});
        setKwMarker(c.kw);
        Outcome r = scanimage({"-d", device, "-A"}, "options");
        ASSERT_EQ(r.status, 0) << r.err;
        // What the capabilities offer, as sane-airscan makes options of them.
        for (const char* line : {"--resolution 75|100|150|200|300|600|1200dpi", "--mode Color|Gray", c.sources,
                                 "-x 0..215.9mm"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    }
}

TEST_F(Airscan, BackendTestOfScanimagePasses)
{
    Outcome r = scanimage(with({"-d", airscanDevice(), "-T"}, kArea), "T");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stepped read, 3 bytes... \tPASS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    expectScanDirEmpty();
}

TEST_F(Airscan, FlatbedPagesEqualTheScannersPage)
{
    // Colour and grey as the scanner scans them (raw, as the server asks
    // for a PNG). Lineart is asked for over HTTP in the protocol test, as
    // sane-airscan offers only Color and Gray. Last, a scanner that sends
    // JPEG where raw was asked: what sane-airscan receives then is the
    // decoded JPEG, as the scanner made it.
    Bytes jpeg = usbsim::encodeJpeg(usbsim::testPageRgb(1, kWidth, kHeight), kWidth, kHeight);
    struct Case {
        const char* name;
        const char* mode;
        Image want;
        uint8_t lockDepth;
        Bytes scripted; // empty: the document
    } cases[] = {
        {"colour", "Color", expectedScan(24, 100, kWidth, kHeight), 3, {}},
        {"grey", "Gray", expectedScan(8, 100, kWidth, kHeight), 2, {}},
        {"colour as JPEG", "Color", decodeJpeg(jpeg), 3, jpeg},
    };
    std::string device = airscanDevice();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted.empty())
            loadStack({}, 1000); // records that end mid-line
        else
            setPages({c.scripted}, kWidth, kHeight, 1000);
        std::string file = std::string(kWorkDir) + "/flatbed.png";
        fs::remove(file);
        Outcome r = scanimage(with({"-d", device, "--mode", c.mode, "--format=png", "-o", file}, kArea), "flatbed");
        EXPECT_EQ(r.status, 0) << r.err;
        expectImage(readPng(file), c.want, c.name);
        auto locks = scannerRequests(0x05);
        ASSERT_FALSE(locks.empty());
        EXPECT_EQ(locks.back()[8], c.lockDepth);
        EXPECT_EQ(locks.back()[32], 1) << "flatbed";
        expectScanDirEmpty();
    }
}

TEST_F(Airscan, ScanAreaAtAResolution)
{
    // 1 by 0.5 inch at 150 dpi, 0.5 inch from the left and 1 inch from the
    // top: 150 by 75 pixels from pixel 75, 150.
    constexpr int w = 150, h = 75;
    std::string file = std::string(kWorkDir) + "/area.png";
    Outcome r = scanimage({"-d", airscanDevice(), "--resolution", "150", "-l", "12.7", "-t", "25.4", "-x", "25.4",
                           "-y", "12.7", "--format=png", "-o", file},
                          "area");
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPng(file), expectedScan(testpage::areaScan(24, 150, 75, 150, w, h)), "area");
    auto locks = scannerRequests(0x05);
    ASSERT_FALSE(locks.empty());
    const Bytes& l = locks.back();
    auto le32 = [&](size_t o) { return l[o] | l[o + 1] << 8 | l[o + 2] << 16 | uint32_t(l[o + 3]) << 24; };
    EXPECT_EQ(le32(12), uint32_t(w));
    EXPECT_EQ(le32(16), uint32_t(h));
    EXPECT_EQ(le32(20), 75u) << "x offset";
    EXPECT_EQ(le32(24), 150u) << "y offset";
    EXPECT_EQ(l[28] | l[29] << 8, 150) << "resolution";
}

TEST_F(Airscan, FeederBatchDeliversEverySheetAndEndsWithTheStack)
{
    // Three sheets of a scanner that scans one side, in one feeder job; two
    // sheets of a duplex scanner (pages 1 to 4 printed on them) scanned on
    // both sides, or on their fronts only, also on the KW variant (where the
    // daemon asks for fronts only, always as JPEG and at contrast 0): every
    // page asked for comes out, in order, the batch ends after the last and
    // the feeder is empty.
    struct Case {
        const char* source;
        testpage::Stack stack;
        std::vector<int> printed; // the printed page of each page scanned
        bool kw = false;
    } cases[] = {{"ADF", {3, false}, {1, 2, 3}},
                 {"ADF Duplex", {2, true}, {1, 2, 3, 4}},
                 {"ADF", {2, true}, {1, 3}},
                 {"ADF", {2, true}, {1, 3}, true}};
    std::string device = airscanDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.kw ? ", KW variant" : ""));
        loadStack(c.stack, 1500);
        setKwMarker(c.kw);
        size_t starts = dev->scanner().scansStarted();
        std::string dir = std::string(kWorkDir) + "/batch";
        fs::remove_all(dir);
        fs::create_directories(dir);
        Outcome r = scanimage(
            with({"-d", device, "--source", c.source, "--format=png", "--batch=" + dir + "/page%d.png"}, kTop),
            "batch");
        EXPECT_EQ(r.status, 0) << r.err;
        int pages = static_cast<int>(c.printed.size());
        for (int p = 1; p <= pages; ++p) {
            testpage::Scan s = testpage::areaScan(24, 75, 0, 0, kTopWidth, kTopHeight);
            s.page = c.printed[p - 1];
            s.contrast = c.kw ? 0 : s.contrast;
            expectImage(readPng(dir + "/page" + std::to_string(p) + ".png"),
                        c.kw ? decodeJpeg(testpage::jpeg(s, testpage::kDefaultQuality)) : expectedScan(s),
                        "page " + std::to_string(p));
        }
        EXPECT_FALSE(fs::exists(dir + "/page" + std::to_string(pages + 1) + ".png"));
        EXPECT_EQ(dev->scanner().sheetsLeft(), 0);
        EXPECT_EQ(dev->scanner().scansStarted(), starts + 1) << "one feeder job for the stack";
        auto locks = scannerRequests(0x05);
        ASSERT_FALSE(locks.empty());
        EXPECT_EQ(locks.back()[32], 3) << "the feeder, many pages";
        setKwMarker(false);
        expectScanDirEmpty();
    }
}

TEST_F(Airscan, EmptyFeederIsReportedAsSuch)
{
    loadStack({0, true}); // the feeder holds no sheet
    size_t starts = dev->scanner().scansStarted();
    Outcome r = scanimage(with({"-d", airscanDevice(), "--source", "ADF", "--format=png", "-o",
                                std::string(kWorkDir) + "/none.png"},
                               kArea),
                          "empty");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Document feeder out of documents"), std::string::npos) << r.err;
    EXPECT_EQ(dev->scanner().scansStarted(), starts) << "no job was started";
}

TEST_F(Airscan, CancelMidPageLeavesNothingAndTheNextScanWorks)
{
    // A scripted job that stops mid-page until released, so the cancel
    // comes while the page is being read.
    setHeldPage(kWidth, kHeight, 10);
    std::string device = airscanDevice();
    size_t aborts = scannerRequests(kCodeAbort).size();
    auto scan = spawnScanimage(with({"-d", device, "--format=png", "-o", std::string(kWorkDir) + "/c.png"}, kArea),
                               "cancel");
    ASSERT_TRUE(dev->scanner().waitForHold(kRunWait));
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return !zarv::e2e::Daemon::scanDirEntries().empty(); }, kWait));
    // Mid-page for sane-airscan too: it is reading the page.
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return serverSaw("GET " + std::string(kRoot) + "/ScanJobs/"); }, kWait));
    scan->signal(SIGINT);
    Outcome r = scan->finish();
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(zarv::e2e::waitUntil([&] { return scannerRequests(kCodeAbort).size() == aborts + 1; }, kWait))
        << "the scanner was told to abort";
    dev->scanner().release();
    expectScanDirEmpty();

    loadStack({});
    std::string file = std::string(kWorkDir) + "/next.png";
    r = scanimage(with({"-d", device, "--format=png", "-o", file}, kArea), "next");
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPng(file), expectedScan(24, 100, kWidth, kHeight), "the scan after the cancel");
    expectScanDirEmpty();
}

// A network scanner of the daemon, at its own root.
class AirscanNet : public EsclTest {
protected:
    AirscanNet() : EsclTest(std::nullopt) {}
};

TEST_F(AirscanNet, NetworkScannerPageEqualsItsPage)
{
    netsim::Scanner scanner("127.0.0.2");
    netsim::Document doc;
    doc.blockSize = 1000; // blocks that end mid-line
    scanner.loadDocument(doc);
    startServer("net 127.0.0.2\n");
    std::ofstream(saneDir + "/airscan.conf", std::ios::trunc)
        << "[devices]\n\"Zarv Net\" = http://127.0.0.1:" << kPort << "/net-127.0.0.2/eSCL, eSCL\n"
        << "[options]\ndiscovery = disable\nws-discovery = off\n";
    std::string file = std::string(kWorkDir) + "/net.png";
    Outcome r = scanimage(with({"-d", "airscan:e0:Zarv Net", "--format=png", "-o", file}, kArea), "net");
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPng(file), expectedScan(24, 100, kWidth, kHeight), "the network scanner's page");
    EXPECT_EQ(scanner.connectionCount(netsim::kDataPort), 1u) << "one job, one data connection";
    expectScanDirEmpty();

    // Its feeder scans both sides of every sheet: a one-sided batch gets the fronts.
    struct Case {
        const char* source;
        std::vector<int> printed;
    } cases[] = {{"ADF Duplex", {1, 2, 3, 4}}, {"ADF", {1, 3}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        doc.stack = {2, true};
        scanner.loadDocument(doc);
        std::string dir = std::string(kWorkDir) + "/net-batch";
        fs::remove_all(dir);
        fs::create_directories(dir);
        r = scanimage(with({"-d", "airscan:e0:Zarv Net", "--source", c.source, "--format=png",
                            "--batch=" + dir + "/page%d.png"},
                           kTop),
                      "net batch");
        EXPECT_EQ(r.status, 0) << r.err;
        int pages = static_cast<int>(c.printed.size());
        for (int p = 1; p <= pages; ++p)
            expectImage(readPng(dir + "/page" + std::to_string(p) + ".png"),
                        expectedScan(24, 75, kTopWidth, kTopHeight, c.printed[p - 1]), "page " + std::to_string(p));
        EXPECT_FALSE(fs::exists(dir + "/page" + std::to_string(pages + 1) + ".png"));
        expectScanDirEmpty();
    }
}

} // namespace
} // namespace zarv::e2e::escl
