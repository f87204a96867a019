/*
 * The network scanner queries end to end: a client sends codes 13, 16 and
 * 17 to the real daemon, which queries the simulated network scanner on
 * 127.0.0.2; each test checks the reply bytes, the exact bytes the scanner
 * received, and that the same connection process goes on serving.
 *
 * Request texts are written out here from their formats, never made by the
 * daemon's own builders.
 */

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "netsim.h"
#include "scan_bed.h"
#include "standing_capabilities.h"
#include "test_interfaces.h"

namespace {

using namespace std::chrono_literals;
using netsim::HttpKind;
using netsim::Reply;
using zarv::client::Client;
using zarv::client::describe;
using zarv::client::Silence;
using zarv::e2e::Daemon;
using Bytes = std::vector<uint8_t>;

constexpr const char* kScannerIp = "127.0.0.2";
constexpr const char* kOtherScannerIp = "127.0.0.3";
constexpr const char* kNobodyIp = "127.0.0.9"; // no scanner listens there
// kQuiet is spent in full whenever a silence check passes, so it is short; kWait is only an upper
// bound for conditions that normally come true much sooner.
constexpr auto kQuiet = 300ms;
constexpr auto kWait = 10s;
// Where the count of receives matters: long enough that each segment is a
// receive of its own, even on a loaded machine.
constexpr auto kSegmentGap = 250ms;

// Gives the exact bytes expected for one attribute query: a four-byte prefix, then the XML text.
// The caller passes the last prefix byte instead of having it computed from the text, so a wrong
// length cannot hide itself; the first code 13 test checks the three values used against the real
// sizes.
std::string oslRequest(int id, const char* obj, const char* attrib, char lengthByte)
{
    std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                       "<method name=\"getAttribute\" requestID=\"" + std::to_string(id) + "\">\r\n" +
                       "  <arg name=\"objName\">" + obj + "</arg>\r\n" + "  <arg name=\"attribName\">" +
                       attrib + "</arg>\r\n" + "</method>\r\n";
    // The explicit count of 3 is needed: built from the literal alone, the string would stop at
    // the first zero byte and be empty.
    return std::string("\0\0\0", 3) + lengthByte + text;
}

const std::string kAccept = "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n";

// The result is compared byte for byte with what the scanner received, so the order of the lines,
// the spelling and every line end are part of the expectation. An empty `host` leaves "Host: "
// with nothing after it.
std::string capabilitiesRequest(const std::string& host)
{
    return "GET /netscan/capabilites HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
           "User-Agent: Jav/1.6.0_18\r\nHost: " +
           host + "\r\n\r\nConnection: Keep-Alive\r\n" + kAccept +
           "Content-Type: application/x-www-form-urlencoded\r\n\n";
}

// Content-Length 12 is the length of GETADFSTATUS, which ends the request without a line break; a
// change to the body needs a change to that number.
std::string feederRequest(const std::string& host)
{
    return "POST /cgi-bin/dynamic/printer/netscan/adfStatus.html HTTP/1.1\r\nConnection: Keep-Alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n" +
           kAccept + "User-Agent: HttpScanConnection\r\nContent-Length: 12\r\nHost: " + host +
           "\r\n\r\nGETADFSTATUS";
}

// Copies the object as it lies in memory, padding included, so `T` must be trivially copyable and
// a caller that compares the result must have set the padding as well.
template <class T> Bytes image(const T& v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// `whole` with its last `missing` bytes left out.
Bytes cut(Bytes whole, size_t missing)
{
    // The clamp keeps the iterator inside the vector: asking for more bytes than there are gives
    // an empty result, and 0 leaves `whole` as it was.
    whole.erase(whole.end() - static_cast<long>(std::min(missing, whole.size())), whole.end());
    return whole;
}

// A whole answer, then `after` a second later on the connection held open.
Reply keptOpen(const Bytes& whole, const std::string& after)
{
    Reply r = Reply::of(whole);
    r.segments.push_back({netsim::bytes(after), 1000ms});
    return r.thenHold();
}

// The 40-byte reply the daemon builds: zero bytes, then the result and fields.
Bytes capabilitiesReply(int result, void (*fill)(ScannerCapabilities&) = nullptr)
{
    TCPDevPropertiesRes res;
    // Must come before the fields are set. It clears the padding too, which the raw comparison in
    // the tests would otherwise read as indeterminate bytes.
    std::memset(&res, 0, sizeof res);
    res.result = result;
    // Without `fill` the fields stay zero, which is the form expected of a failed query.
    if (fill)
        fill(res.devPro);
    return image(res);
}

// Gives each test a fresh daemon, one client connection and a simulated scanner. Tests script the
// scanner's answer first, then send the query, then look at what the scanner received.
class NetE2E : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        // The scanner exists before the daemon starts, so no query can meet an address where
        // nothing listens yet.
        scanner = std::make_unique<netsim::Scanner>(kScannerIp);
        zarv::e2e::DaemonOptions opt;
        opt.preloadBridge = false; // no USB here: the daemon runs as it ships
        // A fatal assertion inside a helper returns from that helper only; the wrapper makes SetUp
        // stop too, so later steps do not run on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(startDaemon(opt));
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_NO_FATAL_FAILURE(soleConnection(&connection));
    }

    void TearDown() override
    {
        // The base class finishes first, while the scanner object still exists; only then is the
        // scanner destroyed.
        ScanBed::TearDown();
        scanner.reset();
    }

    // What the scanner got on a port's connection `i`, once it ended.
    std::string received(uint16_t port, size_t i, const netsim::Scanner* s = nullptr)
    {
        const netsim::Scanner& from = s ? *s : *scanner;
        // `i` counts from 0, so connection 0 needs one ended connection. Waiting for the end makes
        // the text complete, and on a timeout the placeholder makes the caller's comparison fail
        // readably instead of letting at() throw.
        if (!from.waitForEnded(port, i + 1, kWait))
            return "<connection not ended>";
        return from.connections(port).at(i).text();
    }

    // Nothing more on the client connection, and the same connection process
    // answers a query as it should.
    void expectStillServing()
    {
        // Checked before the next query, because a surplus byte would otherwise be taken for the
        // start of that query's reply.
        EXPECT_EQ(client.expectSilence(kQuiet), Silence::Quiet) << "bytes beyond the reply";
        // This query opens a connection to the scanner itself, so a test that counts connections
        // on that port has to do so before calling this method.
        auto r = client.attributeQuery(zarv::client::scannerSocket(kScannerIp), OSL_CMD_FAMILYTYPE);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(r->result, SANE_STATUS_GOOD);
        EXPECT_GT(r->bufferLen, 0);
        // Compares the whole list with the process id noted in SetUp: a replaced connection
        // process fails here, and so does a second one beside it.
        EXPECT_EQ(daemon->connectionProcesses(), std::vector<pid_t>{connection});
    }

    std::unique_ptr<netsim::Scanner> scanner;
    pid_t connection = 0;
};

// ---- code 13 ------------------------------------------------------------------

TEST_F(NetE2E, AttributeQueriesSendTheirRequestsAndForwardTheAnswers)
{
    const std::vector<std::pair<OSL_CMD_TYPE, std::string>> cases = {
        {OSL_CMD_FAMILYTYPE, oslRequest(10001, "system", "familyType", '\xB2')},
        {OSL_CMD_GETLIST, oslRequest(10002, "mfp.profileFactory", "getList", '\xBB')},
        {OSL_CMD_SUMMARY, oslRequest(10003, "mfp.scanner", "summary", '\xB4')},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].first);
        // The control bytes show that the answer is passed on unchanged. The space after \x02
        // matters: a "b" directly behind it would be read as another hex digit of the escape.
        std::string answer = "<value>answer " + std::to_string(i) + " \x01\x02 bytes as they are</value>";
        scanner->scriptOsl(Reply::of(netsim::oslAnswer(answer)));
        auto r = client.attributeQuery(zarv::client::scannerSocket(kScannerIp), cases[i].first);
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(r->result, SANE_STATUS_GOOD);
        EXPECT_EQ(r->bufferLen, static_cast<int>(answer.size()));
        EXPECT_EQ(std::string(r->answer.begin(), r->answer.end()), answer);
        // Each query uses a connection of its own, so query `i` is found as connection `i`.
        EXPECT_EQ(received(netsim::kOslPort, i), cases[i].second);
    }
    // Ties the hand-written length bytes to the texts: 0xB2 is 178, 0xBB is 187 and 0xB4 is 180,
    // each counted without the four prefix bytes.
    EXPECT_EQ(cases[0].second.size(), 4u + 178);
    EXPECT_EQ(cases[1].second.size(), 4u + 187);
    EXPECT_EQ(cases[2].second.size(), 4u + 180);
    expectStillServing();
}

struct OslCase {
    std::string name;
    Reply reply;
    int result;
    std::string answer; // when result is 0
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter;
// without it, a failure would print the object's raw bytes.
void PrintTo(const OslCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sends the announced length first and the body after it in `pieces` segments, so 11 pieces make
// 12 segments in all. `pieces` must be at least 1, since the first body segment is changed below.
Reply bodyInPieces(const std::string& body, size_t pieces)
{
    Reply r = Reply::split(netsim::bytes(body), pieces, kSegmentGap);
    r.segments.insert(r.segments.begin(), {netsim::oslAnnounce(static_cast<uint32_t>(body.size()), ""), 0ms});
    // After the insertion, index 1 is the first body piece. The gap keeps it from arriving
    // together with the announcement, which would lower the number of receives.
    r.segments[1].delay = kSegmentGap;
    return r;
}

const std::string kLongAnswer(700, 'q');

class NetE2EOslAnswer : public NetE2E, public testing::WithParamInterface<OslCase>
{
};

TEST_P(NetE2EOslAnswer, ReplyAndNothingMore)
{
    const OslCase& c = GetParam();
    scanner->scriptOsl(c.reply);
    auto r = client.attributeQuery(zarv::client::scannerSocket(kScannerIp), OSL_CMD_SUMMARY);
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, c.result);
    // For a failed query the expected answer is empty, so this also checks that no partial data is
    // handed on.
    EXPECT_EQ(r->bufferLen, static_cast<int>(c.answer.size()));
    EXPECT_EQ(std::string(r->answer.begin(), r->answer.end()), c.answer);
    EXPECT_EQ(received(netsim::kOslPort, 0), oslRequest(10003, "mfp.scanner", "summary", '\xB4'));
    expectStillServing();
}

// Result 9 is SANE_STATUS_IO_ERROR. "only this" is 9 bytes where 100 are announced, so the close
// leaves the answer incomplete. The 9000-byte answer is held open, so its failure cannot come from
// the scanner closing the connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetE2EOslAnswer,
    testing::Values(OslCase{"ThreeSegments", Reply::split(netsim::oslAnswer(kLongAnswer), 3, kSegmentGap), 0,
                            kLongAnswer},
                    OslCase{"ZeroBytes", Reply::of(netsim::oslAnswer("")), 0, ""},
                    OslCase{"ShorterThanAnnounced", Reply::of(netsim::oslAnnounce(100, "only this")), 9, ""},
                    OslCase{"MoreThanTenReceives", bodyInPieces(kLongAnswer, 11), 9, ""},
                    OslCase{"LongerThanTheBuffer",
                            Reply::of(netsim::oslAnswer(std::string(9000, 'z'))).thenHold(), 9, ""},
                    OslCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, ""}),
    [](const testing::TestParamInfo<OslCase>& i) { return i.param.name; });

TEST_F(NetE2E, AttributeQueryWithoutListenerAnswersNine)
{
    auto r = client.attributeQuery(zarv::client::scannerSocket(kNobodyIp), OSL_CMD_FAMILYTYPE);
    // A failed query is still a complete reply: ok() covers the exchange with the daemon, while
    // `result` carries the scanner's side.
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(r->bufferLen, 0);
    expectStillServing();
}

TEST_F(NetE2E, AttributeQueryOfNoKnownTypeMakesNoConnection)
{
    for (int type : {3, 7, -1}) {
        auto r =
            client.attributeQuery(zarv::client::scannerSocket(kScannerIp), static_cast<OSL_CMD_TYPE>(type));
        ASSERT_TRUE(r.ok()) << describe(r.error());
        EXPECT_EQ(r->result, SANE_STATUS_IO_ERROR) << type;
        EXPECT_EQ(r->bufferLen, 0) << type;
    }
    // Has to stand before expectStillServing, whose own query connects to this port.
    EXPECT_EQ(scanner->connectionCount(netsim::kOslPort), 0u);
    expectStillServing();
}

TEST_F(NetE2E, ShortAttributeRequestIsDropped)
{
    TCPOSLReq req;
    std::memset(&req, 0, sizeof req);
    req.socket = zarv::client::scannerSocket(kScannerIp);
    Bytes wire = image(static_cast<uint32_t>(TCP_SEND_OSL));
    Bytes rec = image(req);
    // Only the first 20 bytes of the record follow the four-byte command code, so the daemon is
    // left waiting for the rest.
    wire.insert(wire.end(), rec.begin(), rec.begin() + 20);
    ASSERT_TRUE(client.sendRaw(wire).ok());
    // No reply may come for the fragment. The wait also separates it from the next query, whose
    // bytes must be read as a new command and not as the missing rest of this record.
    EXPECT_EQ(client.expectSilence(zarv::e2e::kShortRequestGivenUp), Silence::Quiet);
    EXPECT_EQ(scanner->connectionCount(netsim::kOslPort), 0u);
    expectStillServing();
}

// ---- code 17 ------------------------------------------------------------------

struct CapsCase {
    std::string name;
    Reply reply;
    Bytes expected;
};

void PrintTo(const CapsCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetE2ECapabilities : public NetE2E, public testing::WithParamInterface<CapsCase>
{
};

// Raw bytes, so the reply's padding is compared too: zero, as the daemon
// builds every reply from zero bytes.

TEST_P(NetE2ECapabilities, ReplyByteForByte)
{
    scanner->scriptHttp(HttpKind::Capabilities, GetParam().reply);
    ASSERT_TRUE(
        client.sendCommand(TCP_SCAN_DEVPROPERTIES, TCPCommonReq{zarv::client::scannerSocket(kScannerIp)})
            .ok());
    auto reply = client.readExact(sizeof(TCPDevPropertiesRes), client.timeouts().network);
    ASSERT_TRUE(reply.ok()) << describe(reply.error());
    EXPECT_EQ(*reply, GetParam().expected);
    // The Host value is empty here; the last test in the file makes network interfaces and then
    // expects an address in its place.
    EXPECT_EQ(received(netsim::kHttpPort, 0), capabilitiesRequest(""));
    expectStillServing();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetE2ECapabilities,
    testing::Values(
        CapsCase{"EveryField", Reply::of(netsim::httpResponse(netsim::defaultCapabilities())),
                 capabilitiesReply(0, [](ScannerCapabilities& c) { c = standingCapabilities(); })},
        CapsCase{"ValueCases",
                 Reply::of(netsim::httpResponse("DUPLEX=TRUE\r\nPROFILE=\r\nMINRES=abc\r\nMAXRES=600=x")),
                 capabilitiesReply(0,
                                   [](ScannerCapabilities& c) {
                                       // Only two of the four lines leave a mark: the empty
                                       // PROFILE counts as true and MAXRES=600=x gives 600.
                                       // DUPLEX=TRUE and MINRES=abc leave their fields at zero,
                                       // like every field not named in the answer.
                                       c.profile = true;
                                       c.maxres = 600;
                                   })},
        CapsCase{"OnlyColor", Reply::of(netsim::httpResponse("COLOR=COLOR")),
                 capabilitiesReply(0, [](ScannerCapabilities& c) { c.color = true; })},
        // Answers cut before their end: the query fails, no field is filled.
        CapsCase{"HeadNeverEndsBeforeTheClose", Reply::of("HTTP/1.1 200 OK\r\nCOLOR=COLOR\r\n"),
                 capabilitiesReply(SANE_STATUS_IO_ERROR)},
        CapsCase{"ClosesWithoutAWord", Reply::closeAtOnce(), capabilitiesReply(SANE_STATUS_IO_ERROR)}),
    [](const testing::TestParamInfo<CapsCase>& i) { return i.param.name; });

// Raw bytes: a copy of the reply record need not keep its padding.
TEST_F(NetE2E, CapabilitiesWithoutListenerAnswerNine)
{
    ASSERT_TRUE(
        client.sendCommand(TCP_SCAN_DEVPROPERTIES, TCPCommonReq{zarv::client::scannerSocket(kNobodyIp)})
            .ok());
    auto reply = client.readExact(sizeof(TCPDevPropertiesRes), client.timeouts().network);
    ASSERT_TRUE(reply.ok()) << describe(reply.error());
    // Apart from the result, all 40 bytes are expected to be zero.
    EXPECT_EQ(*reply, capabilitiesReply(SANE_STATUS_IO_ERROR));
    expectStillServing();
}

TEST_F(NetE2E, EachQueryGoesToTheScannerItNames)
{
    netsim::Scanner other(kOtherScannerIp);
    // A value that only this scanner is given, so the 4800 in the reply shows which scanner was
    // asked.
    other.setCapabilities("MAXRES=4800");
    auto r = client.networkCapabilities(zarv::client::scannerSocket(kOtherScannerIp));
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, SANE_STATUS_GOOD);
    EXPECT_EQ(r->devPro.maxres, 4800u);
    EXPECT_EQ(received(netsim::kHttpPort, 0, &other), capabilitiesRequest(""));
    EXPECT_EQ(scanner->connectionCount(netsim::kHttpPort), 0u);
}

// ---- code 16 ------------------------------------------------------------------

struct FeederCase {
    std::string name;
    Reply reply;
    int result;
    // Held as an int so that a case can simply write 0 for "no status stored"; the test casts it
    // to the enum.
    int st;
};

void PrintTo(const FeederCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetE2EFeeder : public NetE2E, public testing::WithParamInterface<FeederCase>
{
};

TEST_P(NetE2EFeeder, StatusFromTheLastByte)
{
    scanner->scriptHttp(HttpKind::FeederStatus, GetParam().reply);
    ASSERT_TRUE(
        client.sendCommand(TCP_SCAN_ADFST, TCPCommonReq{zarv::client::scannerSocket(kScannerIp)}).ok());
    auto reply = client.readExact(sizeof(TCPADFStatusRes), client.timeouts().network);
    ASSERT_TRUE(reply.ok()) << describe(reply.error());
    TCPADFStatusRes want{GetParam().result, static_cast<ADFStatus>(GetParam().st)};
    EXPECT_EQ(*reply, image(want));
    EXPECT_EQ(received(netsim::kHttpPort, 0), feederRequest(""));
    expectStillServing();
}

// LineBreakLast ends in a line feed, so the 2 before it is not taken, yet the answer is whole and
// the result is 0. Cutting one byte off "ADFSTATUS=2" removes the digit itself and leaves the
// answer short of its end, which gives 9. The stalled case never closes, so the daemon has to give
// up by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetE2EFeeder,
    testing::Values(
        FeederCase{"Empty", Reply::of(netsim::httpResponse("ADFSTATUS=1")), 0, ADF_STATUS_EMPTY},
        FeederCase{"Loaded", Reply::of(netsim::httpResponse("ADFSTATUS=2")), 0, ADF_STATUS_LOADED},
        FeederCase{"Jam", Reply::of(netsim::httpResponse("ADFSTATUS=3")), 0, ADF_STATUS_PAPER_JAM},
        // No status digit last: the result is 0 and no status was stored.
        FeederCase{"LineBreakLast", Reply::of(netsim::httpResponse("ADFSTATUS=2\r\n")), 0, 0},
        // A whole answer is taken at once: a byte the scanner
        // sends after it on the open connection is not its last.
        FeederCase{"KeptOpenAfterTheAnswer", keptOpen(netsim::httpResponse("ADFSTATUS=2"), "1"), 0,
                   ADF_STATUS_LOADED},
        // Cut answers fail the query.
        FeederCase{"CutAtTheVersionWithAStall", Reply::of("HTTP/1").thenHold(), 9, 0},
        FeederCase{"ResetBeforeTheHeadEnds", Reply::of("HTTP/1.1 200 OK\r\n").thenReset(), 9, 0},
        FeederCase{"ClosesBeforeTheAnnouncedEnd", Reply::of(cut(netsim::httpResponse("ADFSTATUS=2"), 1)), 9,
                   0},
        FeederCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, 0}),
    [](const testing::TestParamInfo<FeederCase>& i) { return i.param.name; });

TEST_F(NetE2E, FeederStatusWithoutListenerAnswersNine)
{
    auto r = client.networkFeederStatus(zarv::client::scannerSocket(kNobodyIp));
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, SANE_STATUS_IO_ERROR);
    // The status stays 0 when the query fails, so a client must look at `result` first.
    EXPECT_EQ(r->st, 0);
    expectStillServing();
}

// ---- code 14, the start's answer ----------------------------------------------

struct StartCase {
    std::string name;
    Reply reply;
    int result;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetE2EStartAnswer : public NetE2E, public testing::WithParamInterface<StartCase>
{
};

// Only an answer that is whole by its framing is evaluated; a refused or
// failed start opens no data connection and sends no record reply.
TEST_P(NetE2EStartAnswer, ResultOfTheWholeAnswerOnly)
{
    scanner->scriptHttp(HttpKind::ScanStart, GetParam().reply);
    auto r = client.startNetworkScan(zarv::client::scannerSocket(kScannerIp),
                                     zarv::client::toSettingInfo(zarv::client::ScanSettings{}));
    // A refused start is still answered, so ok() is expected in every case and the refusal shows
    // only in `result`.
    ASSERT_TRUE(r.ok()) << describe(r.error());
    EXPECT_EQ(r->result, GetParam().result);
    // Waiting for the start's own connection to end comes first; a count of data connections taken
    // earlier could be 0 merely because the daemon had not got that far.
    EXPECT_TRUE(scanner->waitForEnded(netsim::kHttpPort, 1, kWait));
    EXPECT_EQ(scanner->connectionCount(netsim::kDataPort), 0u);
    // The data process of a start that failed ends at once, without a record.
    EXPECT_TRUE(zarv::e2e::waitUntil([&] { return daemon->dataProcesses().empty(); }, kWait));
    // Its silence check is also what would catch a record reply sent after the failed start.
    expectStillServing();
}

// A whole RESULT=91 is reported as 3, device busy. Cutting three bytes leaves "RESULT=9" in the
// second case and "RESULT=" in the third; both are incomplete, so both give 9 whatever digits did
// arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetE2EStartAnswer,
    testing::Values(StartCase{"BusyOnAKeptOpenConnection",
                              Reply::of(netsim::httpResponse("RESULT=91\r\n")).thenHold(), 3},
                    StartCase{"ResultCutToItsFirstDigit",
                              Reply::of(cut(netsim::httpResponse("RESULT=91\r\n"), 3)), 9},
                    StartCase{"ResetRightAfterTheMarker",
                              Reply::of(cut(netsim::httpResponse("RESULT=0\r\n"), 3)).thenReset(), 9}),
    [](const testing::TestParamInfo<StartCase>& i) { return i.param.name; });

// ---- the Host line ------------------------------------------------------------

TEST_F(NetE2E, HostLineCarriesTheHostsAddress)
{
    if (!testnet::haveTun())
        GTEST_SKIP() << "no " << testnet::kTunDevice << " in the sandbox (scripts/sandbox --tun)";
    testnet::Interfaces itf;
    ASSERT_EQ(itf.make({{"zptp0", true, "10.7.0.1"}, {"zlan0", false, "10.8.0.1"}}), "");
    auto caps = client.networkCapabilities(zarv::client::scannerSocket(kScannerIp));
    ASSERT_TRUE(caps.ok()) << describe(caps.error());
    auto feeder = client.networkFeederStatus(zarv::client::scannerSocket(kScannerIp));
    ASSERT_TRUE(feeder.ok()) << describe(feeder.error());
    // Both queries go to the same HTTP port, so they are told apart by order: capabilities is
    // connection 0, feeder status is connection 1.
    EXPECT_EQ(received(netsim::kHttpPort, 0), capabilitiesRequest("10.8.0.1"));
    EXPECT_EQ(received(netsim::kHttpPort, 1), feederRequest("10.8.0.1"));
}

} // namespace
