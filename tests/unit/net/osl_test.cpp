// zarv_send_osl against the simulated scanner's port 5000: the exact request
// bytes, answers in pieces, short, empty, too long or never coming.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "net_support.h"
#include "netsim.h"
#include "zarvnet.h"

namespace {

using namespace std::chrono_literals;
using netsim::Bytes;
using netsim::Reply;

constexpr const char* kScannerIp = "127.0.0.2";
constexpr int kUnwritten = -77;
// Where the count of receives matters: long enough that each segment is a
// receive of its own, even on a loaded machine.
constexpr auto kSegmentGap = 250ms;

struct Outcome {
    int status = -1;
    bool buffer = false; // *outBuf was set
    int bufLen = kUnwritten;
    std::string answer;
};

Outcome query(OSL_CMD_TYPE type, const char* ip = kScannerIp) {
    Outcome o;
    char* out = reinterpret_cast<char*>(&o); // anything but null: the call must reset it
    o.status = zarv_send_osl(nettest::scannerAt(ip), &out, type, &o.bufLen);
    o.buffer = out != nullptr;
    if (out) {
        o.answer.assign(out, static_cast<size_t>(o.bufLen));
        std::free(out);
    }
    return o;
}

std::string oslRequest(int id, const char* obj, const char* attrib, unsigned char lengthByte) {
    std::string text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                       "<method name=\"getAttribute\" requestID=\"" + std::to_string(id) + "\">\r\n" +
                       "  <arg name=\"objName\">" + obj + "</arg>\r\n" + "  <arg name=\"attribName\">" + attrib +
                       "</arg>\r\n" + "</method>\r\n";
    return std::string("\0\0\0", 3) + static_cast<char>(lengthByte) + text;
}

TEST(NetOsl, EachTypeSendsItsRequestAndGetsTheAnswer) {
    netsim::Scanner scanner(kScannerIp);
    const std::vector<std::pair<OSL_CMD_TYPE, std::string>> cases = {
        {OSL_CMD_FAMILYTYPE, oslRequest(10001, "system", "familyType", 0xB2)},
        {OSL_CMD_GETLIST, oslRequest(10002, "mfp.profileFactory", "getList", 0xBB)},
        {OSL_CMD_SUMMARY, oslRequest(10003, "mfp.scanner", "summary", 0xB4)},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].first);
        std::string answer = "<answer " + std::to_string(i) + ">";
        scanner.scriptOsl(Reply::of(netsim::oslAnswer(answer)));
        Outcome o = query(cases[i].first);
        EXPECT_EQ(o.status, SANE_STATUS_GOOD);
        EXPECT_EQ(o.bufLen, static_cast<int>(answer.size()));
        EXPECT_EQ(o.answer, answer);
        ASSERT_TRUE(scanner.waitForEnded(netsim::kOslPort, i + 1, 10s));
        auto rec = scanner.connections(netsim::kOslPort).at(i);
        EXPECT_EQ(rec.text(), cases[i].second); // every byte the scanner got, and nothing more
        EXPECT_TRUE(rec.peerClosed);
    }
}

struct AnswerCase {
    std::string name;
    Reply reply;
    int status;
    std::string answer; // on status 0
    int recvCalls = -1; // -1: not checked
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const std::string kText300(300, 'a');
const std::string kText8192(8192, 'b');

// A prefix, then the body in `pieces` pieces `gap` apart.
Reply bodyInPieces(const std::string& body, size_t pieces, std::chrono::milliseconds gap) {
    Reply r = Reply::split(netsim::bytes(body), pieces, gap);
    r.segments.insert(r.segments.begin(), {netsim::oslAnnounce(static_cast<uint32_t>(body.size()), ""), 0ms});
    r.segments[1].delay = gap;
    return r;
}

class NetOslAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(NetOslAnswer, StatusAndAnswer) {
    const AnswerCase& c = GetParam();
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptOsl(c.reply);
    size_t fds = testfd::openDescriptors();
    nettest::resetRecvCalls();
    Outcome o = query(OSL_CMD_SUMMARY);
    EXPECT_EQ(o.status, c.status);
    if (c.recvCalls >= 0) {
        EXPECT_EQ(nettest::recvCalls(), c.recvCalls);
    }
    if (c.status == SANE_STATUS_GOOD) {
        EXPECT_TRUE(o.buffer);
        EXPECT_EQ(o.bufLen, static_cast<int>(c.answer.size()));
        EXPECT_EQ(o.answer, c.answer);
    } else {
        EXPECT_FALSE(o.buffer);
        EXPECT_EQ(o.bufLen, kUnwritten);
    }
    // The scanner sees the end of the stream only once the query closed its side.
    EXPECT_TRUE(scanner.waitForEnded(netsim::kOslPort, 1, 10s)) << "the connection was not closed";
    EXPECT_EQ(testfd::openDescriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetOslAnswer,
    testing::Values(
        AnswerCase{"ThreeSegments", Reply::split(netsim::oslAnswer(kText300), 3, 100ms), 0, kText300},
        AnswerCase{"ZeroBytes", Reply::of(netsim::oslAnswer("")).thenHold(), 0, "", 1},
        AnswerCase{"ExactlyTheBuffer", Reply::of(netsim::oslAnswer(kText8192)), 0, kText8192},
        AnswerCase{"TenBodyReceivesSuffice", bodyInPieces(kText300, 10, kSegmentGap), 0, kText300},
        AnswerCase{"MoreThanTenBodyReceives", bodyInPieces(kText300, 11, kSegmentGap), 9, "", 11},
        AnswerCase{"ShorterThanAnnounced", Reply::of(netsim::oslAnnounce(100, std::string(50, 'c'))), 9, ""},
        // Announced beyond the buffer: refused before any body byte is read.
        AnswerCase{"LongerThanTheBuffer", Reply::of(netsim::oslAnnounce(8193, std::string(8193, 'd'))).thenHold(), 9, "", 1},
        AnswerCase{"NegativeLength", Reply::of(netsim::oslAnnounce(0x80000000u, "x")).thenHold(), 9, "", 1},
        // The prefix must come whole; what is missing is no zero.
        AnswerCase{"ClosesWithoutAWord", Reply::closeAtOnce(), 9, "", 1},
        AnswerCase{"PartOfAPrefixThenClose", Reply::of(Bytes{0, 0}), 9, "", 1},
        AnswerCase{"PrefixInTwoPieces", Reply::pieces({std::string("\0\0", 2), std::string("\0\5hello", 7)}, 100ms), 0,
                   "hello", 2},
        AnswerCase{"SilentScanner", Reply::silence(), 9, "", 1},
        AnswerCase{"PrefixThenSilence", Reply::of(netsim::oslAnnounce(10, "abc")).thenHold(), 9, ""}),
    [](const testing::TestParamInfo<AnswerCase>& i) { return i.param.name; });

TEST(NetOsl, NoListenerFailsWithoutReceiving) {
    netsim::Scanner scanner(kScannerIp, {netsim::kHttpPort, netsim::kDataPort});
    nettest::resetRecvCalls();
    Outcome o = query(OSL_CMD_FAMILYTYPE);
    EXPECT_EQ(o.status, SANE_STATUS_IO_ERROR);
    EXPECT_FALSE(o.buffer);
    EXPECT_EQ(o.bufLen, kUnwritten);
    EXPECT_EQ(nettest::recvCalls(), 0);
}

TEST(NetOsl, TypeOutsideTheTableMakesNoConnection) {
    netsim::Scanner scanner(kScannerIp);
    for (int type : {3, -1, 10001}) {
        Outcome o = query(static_cast<OSL_CMD_TYPE>(type));
        EXPECT_EQ(o.status, SANE_STATUS_IO_ERROR) << type;
        EXPECT_FALSE(o.buffer);
        EXPECT_EQ(o.bufLen, kUnwritten);
    }
    query(OSL_CMD_FAMILYTYPE); // one real query, so the listener is shown to work
    EXPECT_TRUE(scanner.waitForEnded(netsim::kOslPort, 1, 10s));
    EXPECT_EQ(scanner.connectionCount(netsim::kOslPort), 1u);
}

TEST(NetOsl, AddressFillingTheWholeFieldIsNoAddress) {
    netsim::Scanner scanner(kScannerIp);
    // 16 characters without a terminator: no dotted quad, and nothing read past the field.
    Outcome o = query(OSL_CMD_FAMILYTYPE, "127.0.0.2.000000");
    EXPECT_EQ(o.status, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(scanner.connectionCount(netsim::kOslPort), 0u);
}

} // namespace
