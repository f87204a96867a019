/*
 * The simulated network scanner scanning its document, driven by the
 * daemon's own network primitives as a job drives it: the form's settings
 * give testpage's scan byte for byte, the feeder's stack runs out, a jam
 * cancels, and a second start during a job is answered busy. Each test runs
 * in its own sandbox, where 127.0.0.2 is a local address.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commDef.h"
#include "netsim.h"
#include "zarvnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kIp = "127.0.0.2";

ZarvSocket scanner() {
    ZarvSocket s;
    std::memset(&s, 0, sizeof s);
    s.tcpFromScanner = -1;
    std::strncpy(s.szScannerIP, kIp, sizeof s.szScannerIP - 1);
    return s;
}

SettingInfo settings(const testpage::Scan& s, bool jpeg, bool feeder = false, bool multiPage = true) {
    SettingInfo i;
    std::memset(&i, 0, sizeof i);
    i.bitDepth = static_cast<unsigned char>(s.depth);
    i.compType = jpeg ? COMPRESSION_JPEG : COMPRESSION_NONE;
    i.width = s.width, i.height = s.height, i.xStart = s.x, i.yStart = s.y;
    i.xResolution = i.yResolution = static_cast<unsigned short>(s.xRes);
    i.feederEnabled = feeder;
    i.isClient = multiPage ? 1 : 0;
    i.BrightnessParam = static_cast<unsigned char>(s.brightness);
    i.ContrastParam = static_cast<unsigned char>(s.contrast);
    return i;
}

struct Job {
    int start = -1;  // the scan start's result
    int last = -1;   // the result of the record that ended the job
    std::vector<Bytes> pages;
};

// Reads the records of a started job to its end.
void readJob(const ZarvSocket& sock, Job& j) {
    char* buf = nullptr;
    int cap = 0;
    for (;;) {
        ScanStatus st;
        int len = 0;
        int r = zarv_tcp_ScanRecord(sock, &st, &buf, &cap, &len);
        if (r != 0) {
            j.last = r;
            break;
        }
        if (st == SCAN_STATUS_BEGIN_OF_PAGE) j.pages.emplace_back();
        else if (len > 0 && !j.pages.empty()) j.pages.back().insert(j.pages.back().end(), buf, buf + len);
    }
    std::free(buf);
}

Job scan(SettingInfo info) {
    ZarvSocket sock = scanner();
    Job j;
    j.start = zarv_http_ScanStart(&sock, &info);
    if (j.start == 0) readJob(sock, j);
    return j;
}

int feeder() {
    ADFStatus st = static_cast<ADFStatus>(0);
    return zarv_http_adfstatus(scanner(), &st) == 0 ? static_cast<int>(st) : -1;
}

// Which page of the stack's first six a scanned page is (0: none of them).
int pageNumber(testpage::Scan s, const Bytes& page) {
    for (s.page = 1; s.page <= 6; ++s.page)
        if (page == testpage::raw(s)) return s.page;
    return 0;
}

TEST(NetsimDocument, FlatbedScansWhatTheFormAsks) {
    netsim::Scanner net(kIp);
    netsim::Document doc;
    doc.blockSize = 5000;
    net.loadDocument(doc);
    testpage::Scan grey = testpage::areaScan(8, 150, 40, 25, 120, 90);
    testpage::Scan colour = testpage::areaScan(24, 100, 10, 300, 64, 48);
    colour.brightness = 70, colour.contrast = 35;
    testpage::Scan lineart = testpage::areaScan(1, 300, 61, 100, 77, 40);
    struct Case {
        testpage::Scan s;
        bool jpeg;
        Bytes expected;
    } cases[] = {
        {grey, false, testpage::raw(grey)},
        {colour, false, testpage::raw(colour)},
        {colour, true, testpage::jpeg(colour, 70)},
        {lineart, true, testpage::raw(lineart)}, // lineart is never compressed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.s.depth << " jpeg " << c.jpeg);
        Job j = scan(settings(c.s, c.jpeg));
        EXPECT_EQ(j.start, 0);
        EXPECT_EQ(j.last, 5);
        ASSERT_EQ(j.pages.size(), 1u);
        EXPECT_EQ(j.pages[0], c.expected);
    }
    EXPECT_EQ(feeder(), ADF_STATUS_LOADED) << "the flatbed takes nothing from the feeder";
    EXPECT_EQ(scan(settings(testpage::areaScan(24, 1201, 0, 0, 8, 8), false)).start, 4) << "a resolution it has not";
    EXPECT_EQ(scan(settings(testpage::areaScan(24, 300, 0, 4190, 8, 20), false)).start, 4) << "an area off the bed";
}

TEST(NetsimDocument, FeederScansEachSheetOnceThenRunsEmpty) {
    testpage::Scan top = testpage::areaScan(8, 75, 0, 0, 620, 110); // with the page number
    struct Case {
        const char* what;
        bool duplex, singlePage;
        int jamAt;
        std::vector<std::vector<int>> jobs; // page numbers of each job; -2: cancelled (a jam)
        std::vector<int> statusAfter;
    } cases[] = {
        {"simplex", false, false, 0, {{1, 2, 3}, {}}, {1, 1}},
        {"duplex", true, false, 0, {{1, 2, 3, 4, 5, 6}, {}}, {1, 1}},
        {"a sheet per start", false, true, 0, {{1}, {2}, {3}, {}}, {2, 2, 1, 1}},
        {"a jam at sheet 3", true, false, 3, {{1, 2, 3, 4, -2}, {-2}}, {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netsim::Scanner net(kIp);
        netsim::Document doc;
        doc.stack.duplex = c.duplex;
        doc.stack.jamAtSheet = c.jamAt;
        net.loadDocument(doc);
        ScannerCapabilities caps{};
        ASSERT_EQ(zarv_http_DeviceProperties(scanner(), &caps), 0);
        EXPECT_EQ(caps.duplex, c.duplex);
        EXPECT_EQ(caps.maxWidth, 2550u);
        EXPECT_EQ(caps.maxHeight, 4200u);
        EXPECT_EQ(caps.basicres, 300u);
        EXPECT_EQ(feeder(), ADF_STATUS_LOADED);
        for (size_t k = 0; k < c.jobs.size(); ++k) {
            Job j = scan(settings(top, false, true, !c.singlePage));
            ASSERT_EQ(j.start, 0);
            std::vector<int> numbers;
            for (const Bytes& p : j.pages) numbers.push_back(pageNumber(top, p));
            if (j.last == 2) numbers.push_back(-2);
            else EXPECT_EQ(j.last, 5);
            EXPECT_EQ(numbers, c.jobs[k]) << "job " << k;
            EXPECT_EQ(feeder(), c.statusAfter[k]) << "after job " << k;
        }
        EXPECT_EQ(net.sheetsLeft(), c.jamAt ? 3 - c.jamAt + 1 : 0);
    }
}

TEST(NetsimDocument, SecondStartDuringAJobIsBusy) {
    netsim::Scanner net(kIp);
    net.loadDocument({});
    // Raw colour, large enough that its data waits in the connection while
    // nobody reads it.
    testpage::Scan big = testpage::areaScan(24, 300, 0, 0, 2000, 2000);
    SettingInfo first = settings(big, false);
    ZarvSocket a = scanner();
    ASSERT_EQ(zarv_http_ScanStart(&a, &first), 0);

    SettingInfo small = settings(testpage::areaScan(8, 75, 0, 0, 10, 10), false);
    EXPECT_EQ(scan(small).start, 3) << "RESULT=91 while the first job runs";

    Job j;
    readJob(a, j);
    EXPECT_EQ(j.last, 5);
    ASSERT_EQ(j.pages.size(), 1u);
    EXPECT_EQ(j.pages[0].size(), testpage::rawSize(big));
    EXPECT_EQ(scan(small).start, 0) << "free once the job has been sent";

    // An abort frees the scanner too.
    ZarvSocket b = scanner();
    ASSERT_EQ(zarv_http_ScanStart(&b, &first), 0);
    EXPECT_EQ(scan(small).start, 3);
    EXPECT_EQ(zarv_http_ScanAbort(b), 0);
    EXPECT_EQ(scan(small).start, 0);
}

} // namespace
