// The pure parts of network scanner access: the attribute request texts and
// answer length, the response body and its pairs, capabilities, feeder
// status, scan-start results, and the scan-start form.
//
// Expected texts are written out here from the request formats, never made
// with the daemon's own builders, so a slip in a builder shows as a diff.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "net_support.h"
#include "zarvnet.h"

namespace {

using nettest::expectedForm;
using nettest::filled;
using nettest::sameCaps;
using Bytes = std::vector<unsigned char>;

// ---- attribute queries ----------------------------------------------------------

std::string oslText(int id, const char* obj, const char* attrib)
{
    // The expected text is built without the four-byte length prefix or a terminator. Apart from
    // the two names it is 162 characters with a five-digit id, so "system" and "familyType" (6 +
    // 10) give the 178 that the table expects. Every line, the last one too, ends in CR LF.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
           "<method name=\"getAttribute\" requestID=\"" + std::to_string(id) + "\">\r\n" +
           "  <arg name=\"objName\">" + obj + "</arg>\r\n" + "  <arg name=\"attribName\">" + attrib +
           "</arg>\r\n" + "</method>\r\n";
}

// One request type with its expected text and length. The length is held as a number of its own,
// so a slip in the text helper above cannot silently move the expectation along with it.
struct OslCase {
    OSL_CMD_TYPE type;
    std::string text;
    unsigned char lengthByte; // the low byte of the big-endian prefix
    size_t textLen;
};

// Each request is a four-byte big-endian length followed by that many characters. The first row
// works out as 178 = 0xB2, so the buffer starts 0, 0, 0, 0xB2 and the text begins at byte 4.
TEST(NetOslRequest, TextsAndLengthPrefixes)
{
    const std::vector<OslCase> cases = {
        {OSL_CMD_FAMILYTYPE, oslText(10001, "system", "familyType"), 0xB2, 178},
        {OSL_CMD_GETLIST, oslText(10002, "mfp.profileFactory", "getList"), 0xBB, 187},
        {OSL_CMD_SUMMARY, oslText(10003, "mfp.scanner", "summary"), 0xB4, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        char out[ZARV_OSL_REQUEST_LEN];
        int n = zarv_osl_build_request(c.type, out, sizeof out);
        // The return value counts the prefix and the text but not the terminator: 4 + 178 = 182
        // for the first row. This has to hold before the slices below, because n bounds the text
        // taken from the buffer.
        ASSERT_EQ(n, static_cast<int>(4 + c.textLen));
        ASSERT_EQ(c.text.size(), c.textLen);
        EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, c.lengthByte}));
        EXPECT_EQ(std::string(out + 4, out + n), c.text);
    }
}

// A refused request returns -1 and is never shortened to fit. The types are tried just past the
// table, below it and at the far end of int, so a bounds check that covers just one side fails
// here.
TEST(NetOslRequest, TypesOutsideTheTableAndSmallBuffersAreRefused)
{
    char out[ZARV_OSL_REQUEST_LEN];
    EXPECT_EQ(zarv_osl_build_request(static_cast<OSL_CMD_TYPE>(3), out, sizeof out), -1);
    EXPECT_EQ(zarv_osl_build_request(static_cast<OSL_CMD_TYPE>(-1), out, sizeof out), -1);
    EXPECT_EQ(zarv_osl_build_request(static_cast<OSL_CMD_TYPE>(INT_MAX), out, sizeof out), -1);
    EXPECT_EQ(zarv_osl_build_request(OSL_CMD_FAMILYTYPE, out, 4 + 178), -1); // no room for the terminator
    // Four bytes hold the prefix and nothing of the text.
    EXPECT_EQ(zarv_osl_build_request(OSL_CMD_FAMILYTYPE, out, 4), -1);
}

// The prefix is a vector rather than a fixed array so that a row can hold fewer than four bytes,
// down to none at all.
struct LengthCase {
    Bytes prefix;
    int expected;
};

// The four bytes are read as a big-endian number, so 0x20, 0x00 at the end is 0x2000 = 8192. That
// value is still accepted and one more is -1. Zero is a valid length and differs from the -1 of a
// refused prefix.
TEST(NetOslAnswerLength, Table)
{
    const std::vector<LengthCase> cases = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 0xB2}, 178},
        {{0, 0, 0x20, 0x00}, 8192},
        {{0, 0, 0x20, 0x01}, -1}, // beyond the answer buffer
        {{0x80, 0, 0, 0}, -1},    // negative as a signed length
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x01, 0x00, 0x00}, -1},
        {{0, 0, 0}, -1}, // the prefix came short
        {{}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zarv_osl_answer_length(c.prefix.data(), c.prefix.size()), c.expected)
            << testing::PrintToString(c.prefix);
}

// ---- numbers --------------------------------------------------------------------

struct NumberCase {
    std::string text;
    int expected;
};

// Leading white space and one sign are accepted, then digits up to the first other character. No
// digits at all reads as 0, so callers cannot tell "abc" from "0". Large values are cut to their
// low 32 bits: 4294967295 is 0xFFFFFFFF and becomes -1, and the most negative 64-bit long has 32
// zero low bits and becomes 0.
TEST(NetNumber, ReadsAsAtoiWithinItsLength)
{
    const std::vector<NumberCase> cases = {
        {"600", 600},
        {"600=x", 600},
        {"  42", 42},
        {"\t\r\n 7", 7},
        {"+5", 5},
        {"-5", -5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"12abc", 12},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"4294967295", -1},
        // Beyond long: saturates at LONG_MAX, whose low 32 bits read as -1.
        {"99999999999999999999999", -1},
        {"-99999999999999999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zarv_atoi_n(c.text.data(), c.text.size()), c.expected) << c.text;
    // The length bounds the digits even where more follow.
    EXPECT_EQ(zarv_atoi_n("123456", 3), 123);
    // With length 0 nothing may be read, although the text itself has three blanks.
    EXPECT_EQ(zarv_atoi_n("   ", 0), 0);
}

// ---- body and pairs -------------------------------------------------------------

struct BodyCase {
    // The name is there for failure messages, since most responses differ by little more than
    // unprintable line ends.
    std::string name;
    std::string response;
    std::string body;
};

// The body starts right behind the first CR LF CR LF. Two CRs in a row also start it, and then the
// second CR belongs to the body. Where neither occurs the offset is the response's size, which
// makes the body empty. Bare LFs do not count as a blank line here.
TEST(NetHttpBody, StartsAfterTheBlankLineOrAtADoubledCr)
{
    const std::vector<BodyCase> cases = {
        {"blank line", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nKEY=1\r\n", "KEY=1\r\n"},
        {"first blank line only", "H\r\n\r\nX\r\n\r\nY", "X\r\n\r\nY"},
        {"no blank line", "HTTP/1.1 200 OK\r\nKEY=1\r\n", ""},
        {"bare LF lines", "HTTP/1.1 200 OK\n\nKEY=1", ""},
        {"CR as first byte", "\rKEY=1", "\rKEY=1"},
        {"CR after CR", "HEAD\r\rKEY=1", "\rKEY=1"},
        {"blank line at once", "\r\n\r\nKEY=1", "KEY=1"},
        {"empty", "", ""},
        {"ends in CR LF CR", "HEAD\r\n\r", ""},
    };
    for (const auto& c : cases) {
        size_t at = zarv_http_body_offset(c.response.data(), c.response.size());
        // This must be an ASSERT that comes before substr, which throws when the offset lies
        // beyond the end of the string.
        ASSERT_LE(at, c.response.size()) << c.name;
        EXPECT_EQ(c.response.substr(at), c.body) << c.name;
    }
}

// Collects the pairs of a body by calling the parser until it reports no more. The position lives
// here and is handed back on each call, so it must start at 0 and not be touched in between.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    ZarvHttpPair p;
    while (zarv_http_next_pair(body.data(), body.size(), &pos, &p)) {
        // Key and value are copied by their lengths and not as terminated strings, as the text
        // after a value is normally a line end or the next line.
        out.emplace_back(std::string(p.key, p.keyLen), std::string(p.value, p.valueLen));
        // A pair needs at least one byte of key, so a body of n bytes cannot hold more than n
        // pairs. For a three-byte body the loop gives up at the fifth pair, and the comparison
        // with the expected list then fails.
        if (out.size() > body.size() + 1)
            break; // a parser that never ends fails here, not by hanging
    }
    return out;
}

// Leading "=" signs are skipped, then the first "=" after the key splits the line, so later ones
// stay in the value: "600=x". A key without "=" gets an empty value, just like "PROFILE=". Blanks
// in values are kept, which leaves it to the number reader to skip them.
TEST(NetHttpPairs, LinesKeysAndValues)
{
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(pairsOf("A=1\r\nB=2"), (P{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(pairsOf("\r\n\n\rA=1\r\r\n\nB=2\n"), (P{{"A", "1"}, {"B", "2"}})); // runs of CR and LF
    EXPECT_EQ(pairsOf("MAXRES=600=x"), (P{{"MAXRES", "600=x"}}));
    EXPECT_EQ(pairsOf("==KEY=v"), (P{{"KEY", "v"}}));
    EXPECT_EQ(pairsOf("PROFILE="), (P{{"PROFILE", ""}}));
    EXPECT_EQ(pairsOf("PROFILE"), (P{{"PROFILE", ""}}));
    EXPECT_EQ(pairsOf("===\r\n=\r\nA=1"), (P{{"A", "1"}})); // lines of "=" only have no key
    EXPECT_EQ(pairsOf(""), P{});
    EXPECT_EQ(pairsOf("\r\n"), P{});
    EXPECT_EQ(pairsOf("K= spaced value "), (P{{"K", " spaced value "}}));
}

// ---- capabilities ---------------------------------------------------------------

ScannerCapabilities parsed(const std::string& body, ScannerCapabilities start = filled())
{
    // Puts a head and its blank line before the body, because the parser takes pairs only from
    // behind the blank line. The start value is a copy, so the caller's capabilities stay as they
    // were.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
    zarv_http_parse_capabilities(&start, response.data(), response.size());
    return start;
}

// The expected field holds the complete struct after parsing, not just the field that the body
// names.
struct CapCase {
    std::string name;
    std::string body;
    ScannerCapabilities expected;
};

// Each row starts from the same filled struct that parsed() uses by default and changes just the
// fields its body should set. A parser that also touches another field, or resets the struct
// first, therefore fails the row.
std::vector<CapCase> capCases()
{
    std::vector<CapCase> v;
    // The change is a generic parameter because each lambda has a type of its own. Rows that
    // expect nothing to happen pass an empty lambda.
    auto add = [&](std::string name, std::string body, auto change) {
        ScannerCapabilities e = filled();
        change(e);
        v.push_back({std::move(name), std::move(body), e});
    };
    // Flags compare the value exactly, including case: "true" sets duplex, while "TRUE" clears it
    // instead of leaving it alone.
    add("DUPLEX=TRUE is false", "DUPLEX=TRUE", [](auto& e) { e.duplex = false; });
    add("DUPLEX=true", "DUPLEX=true", [](auto& e) { e.duplex = true; });
    add("COLOR=COLOR", "COLOR=COLOR", [](auto& e) { e.color = true; });
    add("COLOR=color is false", "COLOR=color", [](auto& e) { e.color = false; });
    // An empty value counts as true for PROFILE, and since the pair parser gives "PROFILE" an
    // empty value too, both rows must end the same way.
    add("PROFILE empty is true", "PROFILE=", [](auto& e) { e.profile = true; });
    add("PROFILE without = is true", "PROFILE", [](auto& e) { e.profile = true; });
    add("PROFILE=DISABLED", "PROFILE=DISABLED", [](auto& e) { e.profile = false; });
    add("PERMPROFILES=yes is false", "PERMPROFILES=yes", [](auto& e) { e.permprofiles = false; });
    add("MINRES=abc is 0", "MINRES=abc", [](auto& e) { e.minres = 0; });
    add("MAXRES=600=x is 600", "MAXRES=600=x", [](auto& e) { e.maxres = 600; });
    // The text is read as the signed number -1 and then stored in an unsigned field, which gives
    // 0xFFFFFFFF.
    add("negative wraps to unsigned", "FAMILY=-1", [](auto& e) { e.family = 0xFFFFFFFFu; });
    // The last value has a blank before its digits: the pair parser keeps it and the number reader
    // skips it, so the field is 300.
    add("every number key",
        "MINRES=75\r\nMAXRES=1200\r\nWIDTH_FORMAT=2\r\nFAMILY=9\r\nMAX_WIDTH=2550\r\n"
        "MAX_HEIGHT=4200\r\nBASIC_RESOLUTION= 300",
        [](auto& e) {
            e.minres = 75;
            e.maxres = 1200;
            e.width_format = 2;
            e.family = 9;
            e.maxWidth = 2550;
            e.maxHeight = 4200;
            e.basicres = 300;
        });
    // Pairs are applied in order, so a later one overwrites an earlier one. The scan-start result
    // further down works the other way round: there the first line wins.
    add("last of a doubled key", "MINRES=1\r\nMINRES=2", [](auto& e) { e.minres = 2; });
    // Three near misses: wrong case, a blank before "=" that becomes part of the key, and a longer
    // key that merely begins with a known one.
    add("keys are exact", "duplex=false\r\nMINRES =5\r\nCOLORS=COLOR", [](auto&) {});
    add("unknown keys only", "FOO=1\r\nBAR", [](auto&) {});
    return v;
}

TEST(NetCapabilities, ValueRules)
{
    for (const auto& c : capCases())
        EXPECT_TRUE(sameCaps(parsed(c.body), c.expected)) << c.name;
}

// Starts from zeros instead of the filled struct, so a parser that fills in default values for
// absent keys is noticed.
TEST(NetCapabilities, OnlyColorChangesOnlyColor)
{
    ScannerCapabilities zero;
    std::memset(&zero, 0, sizeof zero);
    ScannerCapabilities e = zero;
    e.color = true;
    EXPECT_TRUE(sameCaps(parsed("COLOR=COLOR\r\n", zero), e));
}

// The lines look like valid pairs, but without a blank line the body offset is the end of the
// response and there is nothing to parse.
TEST(NetCapabilities, ResponseWithoutBlankLineChangesNothing)
{
    ScannerCapabilities c = filled();
    std::string response = "HTTP/1.1 200 OK\r\nDUPLEX=false\r\nMINRES=1\r\n";
    zarv_http_parse_capabilities(&c, response.data(), response.size());
    EXPECT_TRUE(sameCaps(c, filled()));
}

// These entry points take no length and rely on the terminating NUL that std::string keeps behind
// its data. They must follow the same value rules as the parser with a length. The struct is
// carried from step to step, so the later calls set single pairs on top of the parsed response.
TEST(NetCapabilities, TerminatedEntryPointsAgree)
{
    ScannerCapabilities c = filled();
    std::string response = "H\r\n\r\nMAXRES=600=x\r\nDUPLEX=TRUE";
    EXPECT_EQ(zarv_ParseScanCapabilities(&c, reinterpret_cast<unsigned char*>(response.data())), 0);
    EXPECT_EQ(c.maxres, 600u);
    EXPECT_FALSE(c.duplex);
    EXPECT_EQ(zarv_SetScanCapabilities(&c, "PROFILE", ""), 0);
    EXPECT_TRUE(c.profile);
    EXPECT_EQ(zarv_SetScanCapabilities(&c, "MINRES", "abc"), 0);
    EXPECT_EQ(c.minres, 0u);
}

// ---- feeder status --------------------------------------------------------------

struct AdfCase {
    // The status is compared only when set is true; the 0 in the other rows is a filler.
    std::string response;
    bool set;
    int status;
};

// The status is the very last byte of what came, wherever the head ends: a lone "2" is enough, and
// a line end after the digit hides it. Only '1' to '3' count, so '0' and '4' report nothing.
TEST(NetFeederStatus, LastByteDecides)
{
    const std::vector<AdfCase> cases = {
        {"HTTP/1.1 200 OK\r\n\r\nADFSTATUS=1", true, ADF_STATUS_EMPTY},
        {"HTTP/1.1 200 OK\r\n\r\nADFSTATUS=2", true, ADF_STATUS_LOADED},
        {"HTTP/1.1 200 OK\r\n\r\nADFSTATUS=3", true, ADF_STATUS_PAPER_JAM},
        {"2", true, ADF_STATUS_LOADED},
        {"HTTP/1.1 200 OK\r\n\r\nADFSTATUS=2\n", false, 0},
        {"HTTP/1.1 200 OK\r\n\r\nADFSTATUS=2\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n0", false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n4", false, 0},
        {"32 ", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // 77 is none of the expected statuses. Finding it afterwards shows that a response without
        // a status leaves the output untouched.
        ADFStatus st = static_cast<ADFStatus>(77);
        EXPECT_EQ(zarv_http_adf_status(c.response.data(), c.response.size(), &st), c.set) << c.response;
        EXPECT_EQ(st, c.set ? c.status : 77) << c.response;
    }
}

// ---- scan-start result ----------------------------------------------------------

struct ResultCase {
    // The two expectations belong to different functions: seen is whether the marker has arrived,
    // expected is the status read from the response. They can disagree, as the row with XRESULT
    // shows.
    std::string response;
    bool seen;
    int expected;
};

// Seen is a plain search for "RESULT=" through the whole response, head included. The status
// instead comes from the first body pair whose key is exactly RESULT: 0 is good, 91 is busy and
// other numbers are invalid. With no such pair the status is good, so that value alone does not
// prove that a result came.
TEST(NetStartResult, FirstResultLineOfTheBodyDecides)
{
    const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    const std::vector<ResultCase> cases = {
        {h + "RESULT=0\r\n", true, SANE_STATUS_GOOD},
        {h + "RESULT=91\r\n", true, SANE_STATUS_DEVICE_BUSY},
        {h + "RESULT=1\r\n", true, SANE_STATUS_INVAL},
        {h + "RESULT=2", true, SANE_STATUS_INVAL},
        {h + "RESULT=-91", true, SANE_STATUS_INVAL},
        {h + "RESULT=91abc", true, SANE_STATUS_DEVICE_BUSY},
        {h + "RESULT= 91", true, SANE_STATUS_DEVICE_BUSY},
        {h + "=RESULT=91", true, SANE_STATUS_DEVICE_BUSY},
        {h + "RESULT=", true, SANE_STATUS_GOOD}, // the digits never came: reads as 0
        {h + "RESULT=abc", true, SANE_STATUS_GOOD},
        {h + "RESULT=1\r\nRESULT=0", true, SANE_STATUS_INVAL},
        {h + "STATE=IDLE\r\nRESULT=91", true, SANE_STATUS_DEVICE_BUSY},
        {h + "XRESULT=91", true, SANE_STATUS_GOOD}, // no line whose key is RESULT
        {h + "result=91", false, SANE_STATUS_GOOD},
        {"HTTP/1.1 200 OK\r\nRESULT=91\r\n", true, SANE_STATUS_GOOD}, // in the head only: no body
        {h, false, SANE_STATUS_GOOD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarv_http_result_seen(c.response.data(), c.response.size()), c.seen) << c.response;
        EXPECT_EQ(zarv_http_start_result(c.response.data(), c.response.size()), c.expected) << c.response;
        // The terminated entry point wants a non-const buffer, so it gets a copy, and it must
        // agree with the version that takes a length.
        std::string copy = c.response;
        EXPECT_EQ(zarv_http_ScanStartResult(reinterpret_cast<unsigned char*>(copy.data())), c.expected)
            << c.response;
    }
}

// The text ends in "=0". Cutting two bytes leaves "RESULT", cutting one leaves "RESULT=", so the
// marker includes the equals sign but not the digit.
TEST(NetStartResult, MarkerAcrossTheEndOfWhatCame)
{
    const std::string text = "HTTP/1.1 200 OK\r\n\r\nRESULT=0";
    EXPECT_FALSE(zarv_http_result_seen(text.data(), text.size() - 2)); // "RESULT" alone
    EXPECT_TRUE(zarv_http_result_seen(text.data(), text.size() - 1));
}

// ---- framing -----------------------------------------------------------------------

struct FramingCase {
    std::string answer;
    ZarvHttpFraming framing;
    size_t beyond; // bytes behind the answer's end, when it is whole or runs to the close
};

// Until the head is complete the answer is partial. After that a Content-Length decides: fewer
// body bytes are partial, enough are whole. Without one the body runs to the close. Field names
// match in any case, blanks around the colon and value are allowed, and a repeated length must
// agree with the first. A length that is missing, negative or not all digits is malformed.
TEST(NetHttpFraming, HeadThenAnnouncedBodyOrToTheClose)
{
    const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    const std::string cl3 = h + "Content-Length: 3\r\n\r\n";
    const std::vector<FramingCase> cases = {
        {"", ZARV_HTTP_PARTIAL, 0},
        {"HTTP/1", ZARV_HTTP_PARTIAL, 0},
        {h, ZARV_HTTP_PARTIAL, 0},
        {h + "\r", ZARV_HTTP_PARTIAL, 0},
        {h + "\r\n", ZARV_HTTP_TO_CLOSE, 0},
        {h + "\r\nRESULT=0", ZARV_HTTP_TO_CLOSE, 0},
        {"HTTP/1.1 200 OK\n\nRESULT=0", ZARV_HTTP_TO_CLOSE, 0}, // lone LFs end lines too
        {cl3, ZARV_HTTP_PARTIAL, 0},
        {cl3 + "ab", ZARV_HTTP_PARTIAL, 0},
        {cl3 + "abc", ZARV_HTTP_WHOLE, 0},
        {cl3 + "abcdef", ZARV_HTTP_WHOLE, 3},
        {h + "content-length:0\r\n\r\nabc", ZARV_HTTP_WHOLE, 3},
        {h + "CONTENT-LENGTH \t: 3 \r\n\r\nabc", ZARV_HTTP_WHOLE, 0},
        {h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", ZARV_HTTP_WHOLE, 0},
        {h + "X-Content-Length: 3\r\n\r\nabc", ZARV_HTTP_TO_CLOSE, 0},
        // The length field of the body is in the head only.
        {h + "\r\nContent-Length: 3\r\n\r\n", ZARV_HTTP_TO_CLOSE, 0},
        {h + "Content-Length: 1O\r\n\r\nabc", ZARV_HTTP_MALFORMED, 0},
        {h + "Content-Length:\r\n\r\n", ZARV_HTTP_MALFORMED, 0},
        {h + "Content-Length: -3\r\n\r\nabc", ZARV_HTTP_MALFORMED, 0},
        {h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", ZARV_HTTP_MALFORMED, 0},
        // Far more than any buffer holds: never whole before the buffer is full.
        {h + "Content-Length: 99999999999999999999999\r\n\r\n" + std::string(8192, 'x'), ZARV_HTTP_PARTIAL,
         0},
    };
    for (const auto& c : cases) {
        size_t end = 0;
        EXPECT_EQ(zarv_http_framing(c.answer.data(), c.answer.size(), &end), c.framing) << c.answer;
        if (c.framing == ZARV_HTTP_WHOLE || c.framing == ZARV_HTTP_TO_CLOSE) {
            // For a length of 3 with "abcdef" behind the head, three bytes lie beyond the end, so
            // end is the size minus 3. For answers that run to the close nothing lies beyond and
            // end is the full size.
            EXPECT_EQ(end, c.answer.size() - c.beyond) << c.answer;
        }
    }
}

// The answer as the exchanges gather it, receive by receive.
TEST(NetHttpFraming, GatheredAcrossReceivesAndCutAtItsEnd)
{
    struct Step {
        std::string received;
        ZarvHttpFraming framing;
    };
    // The cuts fall inside the field name and inside the result number. The announced 11 bytes are
    // "RESULT=91" and its CR LF. After the second step 8 of them are there, so the answer is still
    // partial, and the third step brings the rest plus stray bytes.
    const std::vector<Step> steps = {{"HTTP/1.1 200 OK\r\nContent-Len", ZARV_HTTP_PARTIAL},
                                     {"gth: 11\r\n\r\nRESULT=9", ZARV_HTTP_PARTIAL},
                                     {"1\r\nSTRAY=1", ZARV_HTTP_WHOLE}};
    // The extra byte is for the terminator, which is needed even when the buffer is full.
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    size_t got = 0;
    for (const auto& s : steps) {
        // Stands in for a receive: new bytes go in at got, before the call that counts them. Only
        // the gather function moves got, so each step must use the value the previous one left.
        std::memcpy(response + got, s.received.data(), s.received.size());
        EXPECT_EQ(zarv_http_gather(response, &got, s.received.size()), s.framing) << s.received;
        EXPECT_EQ(response[got], '\0');
    }
    // Once the answer is whole, got and the terminator are set back to its end, which removes
    // "STRAY=1" from what later readers see.
    EXPECT_EQ(std::string(response), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nRESULT=91\r\n");
    EXPECT_EQ(zarv_http_ScanStartResult(reinterpret_cast<unsigned char*>(response)), SANE_STATUS_DEVICE_BUSY);
}

// The count passed in claims 100 bytes more than were written. It must be capped at the buffer's
// length, or the terminator would land outside the array. A full buffer without a finished head
// stays partial, so a caller cannot wait for another verdict once nothing more fits.
TEST(NetHttpFraming, GatheringStopsAtTheBuffer)
{
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    size_t got = 0;
    std::memset(response, 'x', ZARV_HTTP_RESPONSE_LEN);
    EXPECT_EQ(zarv_http_gather(response, &got, ZARV_HTTP_RESPONSE_LEN + 100),
              ZARV_HTTP_PARTIAL); // counted only what fits
    EXPECT_EQ(got, static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN));
    EXPECT_EQ(zarv_http_gather(response, &got, 7), ZARV_HTTP_PARTIAL); // nothing more fits
    EXPECT_EQ(got, static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN));
    EXPECT_EQ(response[ZARV_HTTP_RESPONSE_LEN], '\0');
}

// ---- scan-start form --------------------------------------------------------------

SettingInfo flatbed24()
{
    // The base settings that the form cases vary. Fields not named below are zero from the memset.
    SettingInfo s;
    std::memset(&s, 0, sizeof s);
    s.bitDepth = 24;
    s.compType = COMPRESSION_NONE;
    s.width = 2480;
    s.height = 3508;
    s.xStart = 10;
    s.yStart = 20;
    s.xResolution = 300;
    s.yResolution = 600; // never in the form
    s.feederEnabled = false;
    s.backgroundRemoval = 0;
    // Set although background removal is off, so that a form which sends the parameter regardless
    // of the switch shows up as a difference.
    s.backgroundRemovalParam = 9;
    s.BrightnessParam = 40;
    s.ContrastParam = 60;
    s.isClient = 1;
    return s;
}

// Fills a private copy of the key template and joins it into the body text. Working on a copy
// keeps the values of one case out of the next and leaves the global template empty, which another
// test checks.
std::string formBody(const SettingInfo& s, bool kw, const char* login)
{
    LSP_POST_CMD form[eNumPostCmd];
    std::memcpy(form, gPostCommand, sizeof form);
    zarv_http_fill_form(form, &s, kw, login);
    char body[ZARV_FORM_BODY_MAX + 1];
    int n = zarv_http_form_body(form, body, sizeof body);
    // A negative length becomes a text that no expected form equals, so an overflow fails the
    // comparison instead of turning into a huge size.
    return n < 0 ? "<too long>" : std::string(body, static_cast<size_t>(n));
}

struct FormCase {
    std::string name;
    SettingInfo settings;
    // Passed on to the form filler; when true the form asks for JPEG whatever the settings say.
    bool kw;
    std::string login;
    std::string expected;
};

std::vector<FormCase> formCases()
{
    std::vector<FormCase> v;
    // Applies a change to a fresh copy of the base settings, so the cases do not depend on each
    // other's order.
    auto with = [](auto change) {
        SettingInfo s = flatbed24();
        change(s);
        return s;
    };
    // The expected arguments run: contrast, background removal, brightness, depth, JPEG quality,
    // login name, resolution, source, type, single page, width, height and the two offsets. The
    // source is 7 for the flatbed and 0 for the feeder.
    v.push_back(
        {"colour raw flatbed", flatbed24(), false, "",
         expectedForm("60", "", "40", "24", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    v.push_back(
        {"jpeg", with([](auto& s) { s.compType = COMPRESSION_JPEG; }), false, "",
         expectedForm("60", "", "40", "24", "70", "", "300", "7", "JPEG", "", "2480", "3508", "10", "20")});
    // Single page is sent as TRUE only when the feeder is on and isClient is 0. The next two cases
    // change one of these conditions each and expect the value to be empty.
    v.push_back(
        {"feeder single page", with([](auto& s) {
             s.feederEnabled = true;
             s.isClient = 0;
         }),
         false, "",
         expectedForm("60", "", "40", "24", "", "", "300", "0", "RAW", "TRUE", "2480", "3508", "10", "20")});
    v.push_back(
        {"feeder multi page", with([](auto& s) {
             s.feederEnabled = true;
             s.isClient = 5;
         }),
         false, "",
         expectedForm("60", "", "40", "24", "", "", "300", "0", "RAW", "", "2480", "3508", "10", "20")});
    v.push_back(
        {"flatbed ignores isClient 0", with([](auto& s) { s.isClient = 0; }), false, "",
         expectedForm("60", "", "40", "24", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    // The depth is sent as a word or number of its own: 1 bit gives "other", 8 gives "8", and both
    // 16 and 24 give "24".
    v.push_back(
        {"black and white", with([](auto& s) { s.bitDepth = 1; }), false, "",
         expectedForm("60", "", "40", "other", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    v.push_back(
        {"grey", with([](auto& s) { s.bitDepth = 8; }), false, "",
         expectedForm("60", "", "40", "8", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    v.push_back(
        {"16 bits is colour", with([](auto& s) { s.bitDepth = 16; }), false, "",
         expectedForm("60", "", "40", "24", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    // The settings still say no compression. The marker overrides them, and the quality of 70
    // comes along just as in the plain JPEG case.
    v.push_back(
        {"KW marker makes JPEG", flatbed24(), true, "",
         expectedForm("60", "", "40", "24", "70", "", "300", "7", "JPEG", "", "2480", "3508", "10", "20")});
    // What is sent is the parameter 9, not the 3 of the switch, which only needs to be non-zero.
    v.push_back(
        {"background removal", with([](auto& s) { s.backgroundRemoval = 3; }), false, "",
         expectedForm("60", "9", "40", "24", "", "", "300", "7", "RAW", "", "2480", "3508", "10", "20")});
    // Sizes and offsets are unsigned in the settings but printed as signed 32-bit numbers:
    // 0xFFFFFFFF becomes -1 and 0x80000000 becomes -2147483648, while 2147483647 is the largest
    // that stays as it is.
    v.push_back({"login name, extremes", with([](auto& s) {
                     s.ContrastParam = 255;
                     s.BrightnessParam = 0;
                     s.xResolution = 65535;
                     s.width = 0xFFFFFFFFu;
                     s.height = 0x80000000u;
                     s.xStart = 0;
                     s.yStart = 2147483647u;
                 }),
                 false, "alice",
                 expectedForm("255", "", "0", "24", "", "alice", "65535", "7", "RAW", "", "-1", "-2147483648",
                              "0", "2147483647")});
    return v;
}

TEST(NetStartForm, BodiesByteForByte)
{
    for (const auto& c : formCases())
        EXPECT_EQ(formBody(c.settings, c.kw, c.login.c_str()), c.expected) << c.name;
}

// The order matters as much as the names, since the form bodies are compared byte for byte.
TEST(NetStartForm, TemplateHoldsTheKeysWithEmptyValues)
{
    const char* keys[] = {
        "SCANTYPE", "ADVCONTRAST", "BACKGROUNDREMOVAL", "COMPRESSION",  "CONTRAST",      "DARKNESS",
        "DEPTH",    "DOCSOURCE",   "EDGETOEDGE",        "IPADDRESS",    "JPEGQUALITY",   "KEEPALIVE",
        "NAME",     "ORIENTATION", "RESOLUTION",        "SCANSOURCE",   "SHARPNESS",     "START_NOW",
        "TCPPORT",  "TYPE",        "SINGLEPAGE",        "CUSTOM_WIDTH", "CUSTOM_HEIGHT", "OFFSETX",
        "OFFSETY"};
    // Ties the list to the template's count, so a key added to or dropped from one side stops the
    // build instead of making the loop run past the list or skip an entry.
    static_assert(std::size(keys) == eNumPostCmd);
    for (int i = 0; i < eNumPostCmd; i++) {
        EXPECT_STREQ(gPostCommand[i].key, keys[i]) << i;
        EXPECT_STREQ(gPostCommand[i].value, "") << i;
    }
}

// A feeder flag byte other than 1 still counts as true.
TEST(NetStartForm, AnyNonZeroFeederByteIsTrue)
{
    SettingInfo s = flatbed24();
    unsigned char two = 2;
    // The byte is copied in because an assignment to a bool would turn 2 into 1 and the case would
    // test nothing new.
    std::memcpy(&s.feederEnabled, &two, 1);
    s.isClient = 0;
    EXPECT_EQ(formBody(s, false, ""), expectedForm("60", "", "40", "24", "", "", "300", "0", "RAW", "TRUE",
                                                   "2480", "3508", "10", "20"));
}

// The longest login name still fits; with a form address of the longest
// dotted quad the body would be exactly at its bound.
TEST(NetStartForm, LongestValuesFitTheBodyBound)
{
    SettingInfo s = flatbed24();
    s.backgroundRemoval = 1;
    s.backgroundRemovalParam = 255;
    s.BrightnessParam = 255;
    s.ContrastParam = 255;
    s.xResolution = 65535;
    // Printed as signed this is -2147483648, at eleven characters the longest text a 32-bit number
    // can have.
    s.width = s.height = s.xStart = s.yStart = 0x80000000u;
    s.compType = COMPRESSION_JPEG;
    s.feederEnabled = true;
    s.isClient = 0;
    // A depth of 1 is sent as "other", which is longer than "24" or "8".
    s.bitDepth = 1;
    // One less than the constant, which leaves room for the terminator.
    std::string login(ZARV_LOGIN_NAME_LEN - 1, 'n');
    std::string body = formBody(s, false, login.c_str());
    EXPECT_EQ(body.size(), ZARV_FORM_BODY_MAX - (15 - std::strlen(ZARV_FORM_IP_ADDRESS)));
    // Both separators are part of the search, so a name that was cut short would not be found.
    EXPECT_NE(body.find("&NAME=" + login + "&"), std::string::npos);
}

// ---- requests ---------------------------------------------------------------------

const std::string kAccept = "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n";

// Whole requests are compared, so a change to any header, line end or their order shows up here.
TEST(NetHttpRequests, TextsByteForByte)
{
    char out[ZARV_HTTP_REQUEST_LEN];
    int n = zarv_http_build_capabilities("", out, sizeof out);
    // A failed build returns -1. Mapping it to 0 gives an empty string and a readable difference
    // instead of a huge length.
    EXPECT_EQ(std::string(out, n > 0 ? n : 0),
              "GET /netscan/capabilites HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
              "User-Agent: Jav/1.6.0_18\r\nHost: \r\n\r\nConnection: Keep-Alive\r\n" +
                  kAccept + "Content-Type: application/x-www-form-urlencoded\r\n\n");
    n = zarv_http_build_capabilities("10.1.2.3", out, sizeof out);
    EXPECT_NE(std::string(out, n > 0 ? n : 0).find("\r\nHost: 10.1.2.3\r\n\r\nConnection"),
              std::string::npos);

    // The content length is worked out from the body passed in: "GETADFSTATUS" has 12 characters,
    // and "SCANTYPE=4" in the next request has 10.
    n = zarv_http_build_post(ZARV_HTTP_ADF_FMT, "10.1.2.3", ZARV_HTTP_ADF_BODY, out, sizeof out);
    EXPECT_EQ(
        std::string(out, n > 0 ? n : 0),
        "POST /cgi-bin/dynamic/printer/netscan/adfStatus.html HTTP/1.1\r\nConnection: Keep-Alive\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n" +
            kAccept +
            "User-Agent: HttpScanConnection\r\nContent-Length: 12\r\nHost: 10.1.2.3\r\n\r\nGETADFSTATUS");
    n = zarv_http_build_post(ZARV_HTTP_POST_FMT, "", ZARV_HTTP_ABORT_BODY, out, sizeof out);
    EXPECT_EQ(std::string(out, n > 0 ? n : 0),
              "POST /netscan/post HTTP/1.1\r\nConnection: Keep-Alive\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n" +
                  kAccept +
                  "User-Agent: HttpScanConnection\r\nContent-Length: 10\r\nHost: \r\n\r\nSCANTYPE=4");
    // A request that does not fit is refused as a whole with -1, not cut at the buffer's end.
    EXPECT_EQ(zarv_http_build_post(ZARV_HTTP_POST_FMT, "", ZARV_HTTP_ABORT_BODY, out, 100), -1);
}

} // namespace
