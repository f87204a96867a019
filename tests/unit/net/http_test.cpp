// The four HTTP exchanges against the simulated scanner's port 80: the exact
// request bytes, how each response is taken by its framing (whole, or cut by
// a stall, a close or a reset), and the scan start up to the evaluation of
// its result (the data connection it then opens is tested with the data
// channel).
//
// Requests are written out here from the request formats. The sandbox has
// only its loopback interface, so the host address is empty in every Host
// line but the scan start's, which carries the fixed form address.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "net_support.h"
#include "netsim.h"
#include "standing_capabilities.h"
#include "zarvnet.h"

namespace {

using namespace std::chrono_literals;
using netsim::HttpKind;
using netsim::Reply;
using nettest::filled;
using nettest::sameCaps;

constexpr const char* kScannerIp = "127.0.0.2";
constexpr const char* kScanDir = "/opt/kelmot/kelmot-printer-q227/scan";
constexpr const char* kMarker = "/opt/kelmot/kelmot-printer-q227/scan/kw_ctrl.cfg";
// Where the count of receives matters: long enough that each segment is a
// receive of its own, even on a loaded machine.
constexpr auto kSegmentGap = 250ms;

const std::string kAccept = "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n";
const std::string kCapabilitiesRequest =
    "GET /netscan/capabilites HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
    "User-Agent: Jav/1.6.0_18\r\nHost: \r\n\r\nConnection: Keep-Alive\r\n" +
    kAccept + "Content-Type: application/x-www-form-urlencoded\r\n\n";

std::string postRequest(const std::string& path, const std::string& host, const std::string& body)
{
    return "POST " + path +
           " HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           kAccept + "User-Agent: HttpScanConnection\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nHost: " + host + "\r\n\r\n" + body;
}

const std::string kAdfRequest =
    postRequest("/cgi-bin/dynamic/printer/netscan/adfStatus.html", "", "GETADFSTATUS");
const std::string kAbortRequest = postRequest("/netscan/post", "", "SCANTYPE=4");

netsim::Bytes response(const std::string& body)
{
    return netsim::httpResponse(body);
}

// What the scanner received on the port's connection `i`, once it ended.
std::string received(const netsim::Scanner& scanner, size_t i = 0, uint16_t port = netsim::kHttpPort)
{
    if (!scanner.waitForEnded(port, i + 1, 10s))
        return "<connection not ended>";
    return scanner.connections(port).at(i).text();
}

// A descriptor for the tcpFromScanner field whose closing the test can see.
int spareDescriptor()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    close(fds[1]);
    return fds[0];
}

// ---- capabilities ---------------------------------------------------------------

TEST(NetCapabilitiesQuery, RequestByteForByteAndEveryField)
{
    netsim::Scanner scanner(kScannerIp);
    ScannerCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    EXPECT_EQ(zarv_http_DeviceProperties(nettest::scannerAt(kScannerIp), &caps), SANE_STATUS_GOOD);
    EXPECT_EQ(received(scanner), kCapabilitiesRequest);
    EXPECT_TRUE(sameCaps(caps, standingCapabilities()));
}

struct CapsCase {
    std::string name;
    Reply reply;
    int status;
    ScannerCapabilities expected;
};

void PrintTo(const CapsCase& c, std::ostream* os)
{
    *os << c.name;
}

ScannerCapabilities filledWith(void (*change)(ScannerCapabilities&))
{
    ScannerCapabilities c = filled();
    change(c);
    return c;
}

// A body whose COLOR line starts beyond the first 8192 bytes of the response.
std::string beyondTheBuffer()
{
    std::string head = "HTTP/1.1 200 OK\r\n\r\nMAXRES=600\r\n";
    return head + std::string(8192 - head.size(), 'x') + "\r\nCOLOR=COLOR\r\n";
}

// `whole` with its last `missing` bytes left out.
netsim::Bytes cut(netsim::Bytes whole, size_t missing)
{
    whole.erase(whole.end() - static_cast<long>(std::min(missing, whole.size())), whole.end());
    return whole;
}

// A whole answer, then `after` on the connection a second later, then the
// connection held open.
Reply kept(const netsim::Bytes& whole, const std::string& after)
{
    Reply r = Reply::of(whole);
    r.segments.push_back({netsim::bytes(after), 1000ms});
    return r.thenHold();
}

class NetCapabilitiesResponse : public testing::TestWithParam<CapsCase>
{
};

TEST_P(NetCapabilitiesResponse, StatusAndFields)
{
    const CapsCase& c = GetParam();
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptHttp(HttpKind::Capabilities, c.reply);
    ScannerCapabilities caps = filled();
    EXPECT_EQ(zarv_http_DeviceProperties(nettest::scannerAt(kScannerIp), &caps), c.status);
    EXPECT_TRUE(sameCaps(caps, c.expected));
    EXPECT_EQ(received(scanner), kCapabilitiesRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetCapabilitiesResponse,
    testing::Values(
        CapsCase{"OnlyColor", Reply::of(response("COLOR=COLOR")), 0,
                 filledWith([](auto& c) { c.color = true; })},
        CapsCase{"ErrorPageCountsAsResponse", Reply::of(netsim::httpResponse("DUPLEX=false", 500)), 0,
                 filledWith([](auto& c) { c.duplex = false; })},
        CapsCase{"InThreeSegmentsBeforeTheClose",
                 Reply::split(response("MINRES=150\r\nMAXRES=600=x"), 3, 100ms), 0, filledWith([](auto& c) {
                     c.minres = 150;
                     c.maxres = 600;
                 })},
        // Without a Content-Length the body runs to the close.
        CapsCase{"BodyToTheClose", Reply::of("HTTP/1.1 200 OK\r\n\r\nMAXRES=600"), 0,
                 filledWith([](auto& c) { c.maxres = 600; })},
        CapsCase{"OnlyTheFirst8192BytesCount", Reply::of(beyondTheBuffer()).thenHold(), 0,
                 filledWith([](auto& c) { c.maxres = 600; })},
        // A whole answer is taken at once: what the scanner sends after it
        // on the kept-open connection is no part of it.
        CapsCase{"KeptOpenAfterTheAnswer", kept(response("MAXRES=2400"), "\r\nDUPLEX=false\r\n"), 0,
                 filledWith([](auto& c) { c.maxres = 2400; })},
        // Cut answers fail the query and leave every field as it was.
        CapsCase{"HeadNeverEndsBeforeTheClose", Reply::of("HTTP/1.1 200 OK\r\nDUPLEX=false\r\nMINRES=1\r\n"),
                 9, filled()},
        CapsCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, filled()},
        // Each piece well within a receive's time-out, the whole answer not
        // within the query's five seconds.
        CapsCase{"TrickleBeyondTheQuerysBound", Reply::split(response("MAXRES=2400"), 8, 900ms), 9, filled()},
        CapsCase{"CutBeforeItsAnnouncedEnd", Reply::of(cut(response("MAXRES=2400\r\nMINRES=150"), 10)), 9,
                 filled()},
        CapsCase{"ResetAfterPartOfTheBody",
                 Reply::of(cut(response("MAXRES=2400\r\nMINRES=150"), 10)).thenReset(), 9, filled()},
        // No framing to read it by: failed, however much follows.
        CapsCase{
            "LengthThatIsNoNumber",
            Reply::of("HTTP/1.1 200 OK\r\nContent-Length: 1O\r\n\r\nMAXRES=2400\r\n" + std::string(9000, 'x'))
                .thenHold(),
            9, filled()},
        CapsCase{"Silent", Reply::silence(), 9, filled()}),
    [](const testing::TestParamInfo<CapsCase>& i) { return i.param.name; });

TEST(NetCapabilitiesQuery, NoListener)
{
    netsim::Scanner scanner(kScannerIp, {netsim::kOslPort});
    ScannerCapabilities caps = filled();
    EXPECT_EQ(zarv_http_DeviceProperties(nettest::scannerAt(kScannerIp), &caps), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(sameCaps(caps, filled()));
}

// ---- feeder status --------------------------------------------------------------

struct AdfCase {
    std::string name;
    Reply reply;
    int status;
    int st; // 77: left as it was
};

void PrintTo(const AdfCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetFeederQuery : public testing::TestWithParam<AdfCase>
{
};

TEST_P(NetFeederQuery, StatusFromTheLastByte)
{
    const AdfCase& c = GetParam();
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptHttp(HttpKind::FeederStatus, c.reply);
    ADFStatus st = static_cast<ADFStatus>(77);
    EXPECT_EQ(zarv_http_adfstatus(nettest::scannerAt(kScannerIp), &st), c.status);
    EXPECT_EQ(st, c.st);
    EXPECT_EQ(received(scanner), kAdfRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetFeederQuery,
    testing::Values(
        AdfCase{"Empty", Reply::of(response("ADFSTATUS=1")), 0, ADF_STATUS_EMPTY},
        AdfCase{"Loaded", Reply::of(response("ADFSTATUS=2")), 0, ADF_STATUS_LOADED},
        AdfCase{"Jam", Reply::of(response("3")), 0, ADF_STATUS_PAPER_JAM},
        AdfCase{"LineBreakLast", Reply::of(response("ADFSTATUS=2\n")), 0, 77},
        AdfCase{"OtherDigit", Reply::of(response("ADFSTATUS=0")), 0, 77},
        // The last byte of the answer, not of whatever follows it.
        AdfCase{"KeptOpenAfterTheAnswer", kept(response("ADFSTATUS=2"), "1"), 0, ADF_STATUS_LOADED},
        AdfCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, 77},
        AdfCase{"StatusCutAtTheVersionWithAStall", Reply::of("HTTP/1").thenHold(), 9, 77},
        AdfCase{"ResetBeforeTheHeadEnds", Reply::of("HTTP/1.1 200 OK\r\nContent-Le").thenReset(), 9, 77},
        AdfCase{"Silent", Reply::silence(), 9, 77}),
    [](const testing::TestParamInfo<AdfCase>& i) { return i.param.name; });

// ---- scan abort -----------------------------------------------------------------

TEST(NetScanAbort, ClosesTheDataConnectionAndPostsTheAbort)
{
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptHttp(HttpKind::ScanAbort, Reply::of(netsim::httpResponse("", 404))); // any response will do
    int data = spareDescriptor();
    ASSERT_GE(data, 0);
    EXPECT_EQ(zarv_http_ScanAbort(nettest::scannerAt(kScannerIp, data)), SANE_STATUS_GOOD);
    EXPECT_TRUE(testfd::closed(data));
    EXPECT_EQ(received(scanner), kAbortRequest);
}

TEST(NetScanAbort, FailuresStillCloseTheDataConnection)
{
    {
        netsim::Scanner scanner(kScannerIp, {netsim::kOslPort});
        int data = spareDescriptor();
        EXPECT_EQ(zarv_http_ScanAbort(nettest::scannerAt(kScannerIp, data)), SANE_STATUS_IO_ERROR);
        EXPECT_TRUE(testfd::closed(data));
    }
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptHttp(HttpKind::ScanAbort, Reply::closeAtOnce()); // no answer at all
    int data = spareDescriptor();
    EXPECT_EQ(zarv_http_ScanAbort(nettest::scannerAt(kScannerIp, data)), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(testfd::closed(data));
}

// An abort's answer is taken at once, as the queries' are: the connection
// ends from the daemon's side while the scanner still holds it.
TEST(NetScanAbort, WholeAnswerOnAKeptOpenConnection)
{
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptHttp(HttpKind::ScanAbort, Reply::of(response("")).thenHold());
    EXPECT_EQ(zarv_http_ScanAbort(nettest::scannerAt(kScannerIp, -1)), SANE_STATUS_GOOD);
    ASSERT_TRUE(scanner.waitForEnded(netsim::kHttpPort, 1, 10s));
    EXPECT_TRUE(scanner.connections(netsim::kHttpPort).at(0).peerClosed);
}

// ---- scan start -----------------------------------------------------------------

SettingInfo settings(unsigned char bitDepth, CompressionType comp, bool feeder, unsigned char isClient)
{
    SettingInfo s;
    std::memset(&s, 0, sizeof s);
    s.bitDepth = bitDepth;
    s.compType = comp;
    s.width = 2480;
    s.height = 3508;
    s.xStart = 10;
    s.yStart = 20;
    s.xResolution = 300;
    s.yResolution = 300;
    s.feederEnabled = feeder;
    s.BrightnessParam = 40;
    s.ContrastParam = 60;
    s.isClient = isClient;
    return s;
}

// The NAME value as the daemon's own query yields it in this process.
std::string loginName()
{
    char name[ZARV_LOGIN_NAME_LEN] = {};
    if (getlogin_r(name, sizeof name) != 0)
        return "";
    return std::string(name, strnlen(name, sizeof name));
}

std::string startRequest(const std::string& body)
{
    return postRequest("/netscan/post", "192.168.100.10", body);
}

class NetScanStart : public testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(kScanDir);
        std::remove(kMarker);
    }
    int start(SettingInfo s, int tcpFromScanner = -1)
    {
        ZarvSocket sock = nettest::scannerAt(kScannerIp, tcpFromScanner);
        nettest::resetRecvCalls();
        int r = zarv_http_ScanStart(&sock, &s);
        calls = nettest::recvCalls();
        if (r == SANE_STATUS_GOOD)
            close(sock.tcpFromScanner); /* the data connection it opened */
        return r;
    }
    netsim::Scanner scanner{kScannerIp};
    int calls = 0;
};

struct FormCase {
    std::string name;
    SettingInfo settings;
    bool kw;
    std::string body;
};

TEST_F(NetScanStart, FormBodiesByteForByte)
{
    const std::string n = loginName();
    const std::vector<FormCase> cases = {
        {"colour, no compression, flatbed", settings(24, COMPRESSION_NONE, false, 1), false,
         nettest::expectedForm("60", "", "40", "24", "", n, "300", "7", "RAW", "", "2480", "3508", "10",
                               "20")},
        {"the same with JPEG", settings(24, COMPRESSION_JPEG, false, 1), false,
         nettest::expectedForm("60", "", "40", "24", "70", n, "300", "7", "JPEG", "", "2480", "3508", "10",
                               "20")},
        {"feeder, single page", settings(24, COMPRESSION_NONE, true, 0), false,
         nettest::expectedForm("60", "", "40", "24", "", n, "300", "0", "RAW", "TRUE", "2480", "3508", "10",
                               "20")},
        {"black and white", settings(1, COMPRESSION_NONE, false, 1), false,
         nettest::expectedForm("60", "", "40", "other", "", n, "300", "7", "RAW", "", "2480", "3508", "10",
                               "20")},
        {"16 bits", settings(16, COMPRESSION_NONE, false, 1), false,
         nettest::expectedForm("60", "", "40", "24", "", n, "300", "7", "RAW", "", "2480", "3508", "10",
                               "20")},
        {"KW marker", settings(24, COMPRESSION_NONE, false, 1), true,
         nettest::expectedForm("60", "", "40", "24", "70", n, "300", "7", "JPEG", "", "2480", "3508", "10",
                               "20")},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].kw) {
            int fd = open(kMarker, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        EXPECT_EQ(start(cases[i].settings), SANE_STATUS_GOOD);
        EXPECT_EQ(received(scanner, i), startRequest(cases[i].body));
        std::remove(kMarker);
    }
}

TEST_F(NetScanStart, ClosesThePreviousDataConnectionFirst)
{
    int old = spareDescriptor();
    ASSERT_GE(old, 0);
    EXPECT_EQ(start(settings(24, COMPRESSION_JPEG, false, 1), old), SANE_STATUS_GOOD);
    EXPECT_TRUE(testfd::closed(old));
}

TEST(NetScanStartFailures, NoListenerStillClosesThePreviousDataConnection)
{
    netsim::Scanner scanner(kScannerIp, {netsim::kOslPort});
    int old = spareDescriptor();
    ZarvSocket sock = nettest::scannerAt(kScannerIp, old);
    SettingInfo s = settings(24, COMPRESSION_JPEG, false, 1);
    EXPECT_EQ(zarv_http_ScanStart(&sock, &s), SANE_STATUS_IO_ERROR);
    EXPECT_TRUE(testfd::closed(old));
}

struct ResultCase {
    std::string name;
    Reply reply;
    int status;
    int calls; // receive calls spent on the response; -1: not checked
};

void PrintTo(const ResultCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kHead = "HTTP/1.1 200 OK\r\n";
const std::string kType = "Content-Type: text/plain\r\n";
const std::string kLength11 = "Content-Length: 11\r\n";

// Ten and more segments of a head that never ends.
Reply noResult(size_t pieces)
{
    std::vector<std::string> parts = {kHead};
    for (size_t i = 1; i < pieces; i++)
        parts.push_back("X-Filler-" + std::to_string(i) + ": y\r\n");
    return Reply::pieces(parts, 100ms).thenHold();
}

class NetScanStartResult : public NetScanStart, public testing::WithParamInterface<ResultCase>
{
};

TEST_P(NetScanStartResult, Evaluated)
{
    const ResultCase& c = GetParam();
    scanner.scriptHttp(HttpKind::ScanStart, c.reply);
    EXPECT_EQ(start(settings(24, COMPRESSION_JPEG, false, 1)), c.status);
    if (c.calls >= 0) {
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_TRUE(scanner.waitForEnded(netsim::kHttpPort, 1, 10s)) << "the HTTP connection was not closed";
    if (c.status != SANE_STATUS_GOOD) {
        EXPECT_EQ(scanner.connectionCount(netsim::kDataPort), 0u)
            << "a data connection after a refused start";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetScanStartResult,
    testing::Values(
        ResultCase{"Accepted", Reply::of(response("RESULT=0\r\n")), 0, -1},
        ResultCase{"DeviceBusy", Reply::of(response("RESULT=91\r\n")), 3, -1},
        ResultCase{"BadField", Reply::of(response("RESULT=1\r\n")), 4, -1},
        ResultCase{"ErrorPageWithBusy", Reply::of(netsim::httpResponse("RESULT=91", 503)), 3, -1},
        // The answer is evaluated once whole, so digits that come in a later
        // segment than the marker count: one receive per segment.
        ResultCase{
            "DigitsAfterTheMarkerInALaterSegment",
            Reply::pieces({kHead, kType, kLength11, "\r\n", "RESULT=9", "1\r\n"}, kSegmentGap).thenHold(), 3,
            6},
        ResultCase{"BodyToTheClose", Reply::of("HTTP/1.1 200 OK\r\n\r\nRESULT=91"), 3, -1},
        // A whole answer without a result is taken as busy.
        ResultCase{"WholeAnswerWithoutAResult", Reply::of(response("STATE=1\r\n")).thenHold(), 3, 1},
        // Cut answers fail the start, whatever part of a result they hold.
        ResultCase{"ResultCutToItsFirstDigit", Reply::of(cut(response("RESULT=91\r\n"), 3)), 9, -1},
        ResultCase{"ResetRightAfterTheMarker", Reply::of(cut(response("RESULT=0\r\n"), 3)).thenReset(), 9,
                   -1},
        ResultCase{"NeverAWholeHead", noResult(12), 9, 10},
        ResultCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, 1},
        // The marker in a header line: the body has no RESULT line, which
        // accepts. One receive of the answer, then the data connection's
        // opening header and block.
        ResultCase{"MarkerOutsideTheBody",
                   Reply::of("HTTP/1.1 200 OK\r\nX-RESULT=91\r\nContent-Length: 7\r\n\r\nSTATE=1").thenHold(),
                   0, 3}),
    [](const testing::TestParamInfo<ResultCase>& i) { return i.param.name; });

} // namespace
