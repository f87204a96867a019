// The scan data channel against the simulated scanner's port 2080: the
// opening of the data connection, and zarv_tcp_ScanRecord record by record
// with the status, result, length and buffer each record leaves, and whether
// the data connection is closed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
using netsim::DataJob;

constexpr const char* kScannerIp = "127.0.0.2";
// No case expects -7 as a length, so finding it after a call proves that the call left the length
// alone.
constexpr int kNotWritten = -7; // *outLength before each call

// The low 8 bits of (i * 131 + seed * 17) >> 3; for i = 1 and seed 1 that is 148 >> 3 = 18. The
// seed shifts the sequence, so blocks differ from their first byte on: seed 8 starts with 17 and
// seed 9 with 19. Bytes left over from another block, or moved by one, therefore do not compare
// equal.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 3);
    return b;
}

// ---- the pure header classification ----

struct HeaderCase {
    std::string header;
    ZarvRecordKind kind;
    int length; // data headers only
};

TEST(NetRecordHeader, MarkersWholeAndLengthFieldsAsAtoiReadsThem) {
    // A header has 18 bytes: "BLOCK ", a field of six characters at offsets 6 to 11, and six more
    // bytes. A marker counts only if all 18 bytes match; everything else is taken as a data
    // header, whatever it begins with. That is why the last two rows yield length 0 and not an
    // error.
    const std::vector<HeaderCase> cases = {
        {"NEWFILE          \n", ZARV_RECORD_PAGE, 0},
        {"JOBDONE          \n", ZARV_RECORD_DONE, 0},
        {"JOBCANCEL        \n", ZARV_RECORD_CANCEL, 0},
        {"BLOCK 000000 DATA\n", ZARV_RECORD_DATA, 0},
        {"BLOCK 004096 DATA\n", ZARV_RECORD_DATA, 4096},
        {"BLOCK    123 DATA\n", ZARV_RECORD_DATA, 123},  // leading blanks
        {"BLOCK 12abcd DATA\n", ZARV_RECORD_DATA, 12},   // trailing non-digits
        {"BLOCK -00005 DATA\n", ZARV_RECORD_DATA, -5},
        {"BLOCK 999999999999\n", ZARV_RECORD_DATA, 999999}, // never read past the field
        {"BLOCK xyz    DATA\n", ZARV_RECORD_DATA, 0},
        // Starts like a marker but differs in a byte: a data header whose
        // field "E     " holds no digits.
        {"NEWFILE         X\n", ZARV_RECORD_DATA, 0},
        {"JOBDONE           ", ZARV_RECORD_DATA, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.header);
        // Cuts the row with twelve nines, which is one byte too long, to the size of a header. Its
        // field is the first six nines, so the length is 999999 although more digits follow.
        std::string h = c.header.substr(0, ZARV_RECORD_HEADER_LEN);
        // A heap copy of exactly 18 bytes, so a read past it shows in a sanitized build.
        char* buf = static_cast<char*>(malloc(h.size()));
        memcpy(buf, h.data(), h.size());
        int length = kNotWritten;
        EXPECT_EQ(zarv_tcp_classify_header(buf, h.size(), &length), c.kind);
        // For the three markers the length must stay as it was; only a data header writes it.
        EXPECT_EQ(length, c.kind == ZARV_RECORD_DATA ? c.length : kNotWritten);
        free(buf);
    }
    int length = 0;
    // Too few bytes still give the data kind, so the kind alone does not reveal the error. The
    // caller has to check for a negative length, as it must for a field such as "-00005".
    EXPECT_EQ(zarv_tcp_classify_header("NEWFILE", 7, &length), ZARV_RECORD_DATA);
    EXPECT_EQ(length, -1) << "a short buffer is no header";
}

// ---- opening the data connection ----

class NetDataChannel : public testing::Test {
protected:
    // Opens a data connection that streams `job`; its descriptor, or -1.
    int open(const DataJob& job) {
        // The job has to be in place before the connection is made, because the simulated scanner
        // plays it to whoever connects.
        scanner.scriptData(job);
        // This socket record is gone when the function returns and only the descriptor number
        // survives. A test puts it into a new record with scannerAt(kScannerIp, fd) and is
        // responsible for it until a record call closes it.
        ZarvSocket sock = nettest::scannerAt(kScannerIp);
        return zarv_tcp_open_data(&sock) == 0 ? sock.tcpFromScanner : -1;
    }
    netsim::Scanner scanner{kScannerIp};
};

TEST_F(NetDataChannel, OpeningFailuresCloseTheDataConnection) {
    // The first job announces 100 bytes and sends 40 before it closes; the second announces -1.
    // Both connections were made successfully, so the failure comes from reading the opening.
    const std::vector<std::pair<std::string, DataJob>> cases = {
        {"block shorter than announced", DataJob().opening("000100", Bytes(40, 'o')).closeHere()},
        {"negative block length", DataJob().opening("-00001", {})},
    };
    for (const auto& [name, job] : cases) {
        SCOPED_TRACE(name);
        scanner.scriptData(job);
        ZarvSocket sock = nettest::scannerAt(kScannerIp);
        EXPECT_EQ(zarv_tcp_open_data(&sock), -1);
        // The number stays in the socket record after the close and is not set back to -1. A
        // caller must not close it again, since the number may by then belong to another file.
        EXPECT_GE(sock.tcpFromScanner, 0) << "the number of the connection it closed";
        EXPECT_TRUE(testfd::closed(sock.tcpFromScanner));
    }
}

TEST_F(NetDataChannel, OpeningHeaderShorterThanTwentyBytes) {
    // Sends 10 bytes where the opening header has 20, so reading fails before there is a block
    // length to look at.
    scanner.setHandler(netsim::kDataPort, [](netsim::Link& l) { l.send(netsim::bytes("ZARVDATA00")); });
    ZarvSocket sock = nettest::scannerAt(kScannerIp);
    EXPECT_EQ(zarv_tcp_open_data(&sock), -1);
    EXPECT_TRUE(testfd::closed(sock.tcpFromScanner));
}

TEST_F(NetDataChannel, OpeningBlockIsDiscardedWholeOrNotAtAll) {
    // If any of the opening block were left unread, the next 18 bytes would be the letter o. They
    // would pass as a data header without digits, and the length below would be 0 instead of 10.
    for (const char* field : {"000000", "004000", "  4000"}) {
        SCOPED_TRACE(field);
        size_t n = static_cast<size_t>(atoi(field));
        int fd = open(DataJob().opening(field, Bytes(n, 'o')).data(pattern(10, 1)).done());
        ASSERT_GE(fd, 0);
        // The first record after the opening is the data record.
        char* buf = nullptr;
        int size = 0, length = kNotWritten;
        ScanStatus st;
        ZarvSocket sock = nettest::scannerAt(kScannerIp, fd);
        EXPECT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
        EXPECT_EQ(length, 10);
        EXPECT_EQ(Bytes(buf, buf + 10), pattern(10, 1));
        // The end marker also makes the call close the connection, so the test does not close fd
        // itself.
        EXPECT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_EOF);
        free(buf);
    }
}

// ---- records ----

struct Step {
    // A SANE status as a number: 0 is good, 2 cancelled, 5 end of file, 9 an I/O error and 10 out
    // of memory.
    int result;
    ScanStatus st;
    int length; // kNotWritten: *outLength left alone
};

// One scripted connection and what each successive call of zarv_tcp_ScanRecord must leave behind.
// A case must list the steps up to and including the one that ends the job.
struct RecordCase {
    std::string name;
    DataJob job;
    std::vector<Step> steps; // the connection is closed after the last step exactly when it failed or ended
};

// GoogleTest picks this up by its name and argument types; without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the existing fixture, so these cases get the same scanner and
// open() as the TEST_F tests, and a fresh scanner for each case.
class NetScanRecord : public NetDataChannel, public testing::WithParamInterface<RecordCase> {};

// The status names the kind of record being read, not its outcome: a data record that breaks off
// still leaves kData, and a page record kPage. Only the return value tells that it failed.
constexpr ScanStatus kData = SCAN_STATUS_OPERATION_CONTINUOUS;
constexpr ScanStatus kPage = SCAN_STATUS_BEGIN_OF_PAGE;

TEST_P(NetScanRecord, StatusResultLengthAndConnection) {
    const RecordCase& c = GetParam();
    int fd = open(c.job);
    ASSERT_GE(fd, 0);
    ZarvSocket sock = nettest::scannerAt(kScannerIp, fd);
    // Starts without a buffer; the record call allocates it and later calls reuse it. It belongs
    // to the caller, which frees it once at the end, also after a failed record.
    char* buf = nullptr;
    int size = 0;
    int last = SANE_STATUS_GOOD;
    for (size_t i = 0; i < c.steps.size(); i++) {
        SCOPED_TRACE("record " + std::to_string(i));
        // No step expects this value, so a call that forgets to set the status fails the check.
        ScanStatus st = SCAN_STATUS_ABORTED_PAPER_JAM; // overwritten by every call
        int length = kNotWritten;
        last = zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length);
        EXPECT_EQ(last, c.steps[i].result);
        EXPECT_EQ(st, c.steps[i].st);
        EXPECT_EQ(length, c.steps[i].length);
    }
    // Each case in the table ends with a result other than 0, so this branch runs only when a
    // record went wrong. It closes the descriptor so that it does not leak into the next case. In
    // the other branch a close would be a second one.
    if (last == SANE_STATUS_GOOD) {
        EXPECT_FALSE(testfd::closed(fd)) << "closed although the job goes on";
        close(fd);
    } else {
        EXPECT_TRUE(testfd::closed(fd)) << "left open after the job ended";
    }
    free(buf);
}

// A page record is the marker, a block header and the block, all consumed by one call: the 300
// bytes in PagesAnnounced are dropped and the length stays untouched. The cut cases therefore fail
// with kPage, as the marker had been recognised by then. A negative length gives 9 in a data
// record but 10 in the block of a page. CloseInsideABlock announces 1000 bytes and sends 400, and
// no partial length is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetScanRecord,
    testing::Values(
        RecordCase{"EndMarkerFirst", DataJob().done(), {{5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        RecordCase{"CancelMarker", DataJob().page().data(pattern(100, 2)).cancel(),
                   {{0, kPage, kNotWritten}, {0, kData, 100}, {2, SCAN_STATUS_ABORTED_BY_DEVICE, kNotWritten}}},
        RecordCase{"PagesAnnounced", DataJob().page().data(pattern(50, 3)).page(Bytes(300, 'h')).data(pattern(7, 4)).done(),
                   {{0, kPage, kNotWritten}, {0, kData, 50}, {0, kPage, kNotWritten}, {0, kData, 7},
                    {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        // A zero-length data record reads nothing more: the next header is the end marker.
        RecordCase{"ZeroLengthData", DataJob().dataField("000000", {}).done(),
                   {{0, kData, 0}, {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        RecordCase{"LeadingBlanks", DataJob().dataField("   123", pattern(123, 5)).done(),
                   {{0, kData, 123}, {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        RecordCase{"TrailingNonDigits", DataJob().dataField("12abcd", pattern(12, 6)).done(),
                   {{0, kData, 12}, {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        // Differs from the page marker in its 17th byte: a data header of length 0.
        RecordCase{"AlmostAPageMarker", DataJob().raw(netsim::bytes("NEWFILE         X\n")).done(),
                   {{0, kData, 0}, {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        RecordCase{"PageHeaderOfLengthZero", DataJob().page().done(),
                   {{0, kPage, kNotWritten}, {5, SCAN_STATUS_END_OF_DATA, kNotWritten}}},
        RecordCase{"CloseInsideABlock", DataJob().data(pattern(10, 7)).closeInBlock(1000, 400),
                   {{0, kData, 10}, {9, kData, kNotWritten}}},
        RecordCase{"NegativeDataLength", DataJob().dataField("-00005", {}), {{9, kData, kNotWritten}}},
        RecordCase{"NoHeader", DataJob().closeHere(), {{9, kData, kNotWritten}}},
        RecordCase{"PageHeaderCut", DataJob().raw(netsim::pageMarker()).raw(netsim::bytes("BLOCK ")).closeHere(),
                   {{9, kPage, kNotWritten}}},
        RecordCase{"PageBlockCut",
                   DataJob().raw(netsim::pageMarker()).raw(netsim::recordHeader("000100")).raw(Bytes(10, 'h')).closeHere(),
                   {{9, kPage, kNotWritten}}},
        RecordCase{"PageBlockNegative", DataJob().raw(netsim::pageMarker()).raw(netsim::recordHeader("-00001")),
                   {{10, kPage, kNotWritten}}}),
    [](const testing::TestParamInfo<RecordCase>& i) { return i.param.name; });

TEST_F(NetDataChannel, BufferGrowsToExactlyTheLargestBlockAndIsReused) {
    // 999999 is the largest length that the six digits of a header can announce. The order small,
    // big, small, bigger makes the buffer grow, stay and grow again.
    const Bytes big = pattern(70000, 8), small = pattern(1000, 9), bigger = pattern(999999, 10);
    int fd = open(DataJob().data(small).data(big).data(small).data(bigger).done());
    ASSERT_GE(fd, 0);
    ZarvSocket sock = nettest::scannerAt(kScannerIp, fd);
    char* buf = nullptr;
    int size = 0, length = 0;
    ScanStatus st;

    ASSERT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(size, 1000);
    ASSERT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(size, 70000) << "grown to exactly the block";
    EXPECT_EQ(length, 70000);
    EXPECT_EQ(Bytes(buf, buf + 70000), big);
    // Kept to compare with the pointer after the next, smaller block. After a block that needs
    // more room the old pointer must not be used, as the buffer may have moved.
    char* kept = buf;
    ASSERT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(buf, kept) << "a smaller block reuses the buffer";
    // size is the room in the buffer and length the bytes of this record, so they part here: 70000
    // and 1000. Whatever lies beyond the first 1000 bytes is not part of the record.
    EXPECT_EQ(size, 70000);
    EXPECT_EQ(length, 1000);
    EXPECT_EQ(Bytes(buf, buf + 1000), small);
    ASSERT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(size, 999999);
    EXPECT_EQ(Bytes(buf, buf + 999999), bigger);
    EXPECT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_EOF);
    free(buf);
}

// The first receive of the block times out (5 s) before the second half
// comes; the next receive call assembles it.
TEST_F(NetDataChannel, BlockWhoseSecondHalfIsLate) {
    const Bytes block = pattern(20000, 11);
    int fd = open(DataJob().lateSecondHalf(6s).data(block).done());
    ASSERT_GE(fd, 0);
    ZarvSocket sock = nettest::scannerAt(kScannerIp, fd);
    char* buf = nullptr;
    int size = 0, length = 0;
    ScanStatus st;
    // One call must return the whole block: a receive that times out halfway is not an error while
    // the connection is up. The delay makes this test take about six seconds.
    ASSERT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(length, 20000);
    EXPECT_EQ(Bytes(buf, buf + 20000), block);
    EXPECT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_EOF);
    free(buf);
}

// ---- the data connection as the end of a scan start ----

SettingInfo jpegSettings() {
    SettingInfo s;
    // Clears every setting that is not named below, so the start request does not depend on what
    // was on the stack.
    std::memset(&s, 0, sizeof s);
    s.bitDepth = 24;
    s.compType = COMPRESSION_JPEG;
    s.xResolution = s.yResolution = 300;
    return s;
}

int scanStart(ZarvSocket* sock) {
    // Does nothing if the directory is already there, so each test can go through this helper in
    // any order.
    std::filesystem::create_directories("/opt/kelmot/kelmot-printer-q227/scan");
    SettingInfo s = jpegSettings();
    return zarv_http_ScanStart(sock, &s);
}

TEST(NetScanStartData, ElevenRefusedAttemptsGiveIoErrorAndNoConnection) {
    // Only the HTTP port is served. The start request succeeds there, but nothing listens on the
    // data port and each attempt to connect is refused.
    netsim::Scanner scanner(kScannerIp, {netsim::kHttpPort});
    ZarvSocket sock = nettest::scannerAt(kScannerIp);
    // Counted once the scanner is up, so that what it opens for itself is not taken for a leak.
    // The second count comes after the wait for the HTTP connection to end.
    size_t before = testfd::openDescriptors();
    EXPECT_EQ(scanStart(&sock), SANE_STATUS_IO_ERROR);
    // Here no data connection ever came about, so the field is -1. When the opening fails after
    // connecting, it keeps the number of the closed descriptor instead.
    EXPECT_EQ(sock.tcpFromScanner, -1);
    EXPECT_TRUE(scanner.waitForEnded(netsim::kHttpPort, 1, 10s)) << "the HTTP connection was not closed";
    EXPECT_EQ(testfd::openDescriptors(), before);
}

TEST(NetScanStartData, TenRefusedAttemptsThenTheEleventhConnects) {
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptData(DataJob().done());
    // Ten refusals are the most a start survives: the eleventh attempt is the last one, and if it
    // were refused too, the outcome would be that of the test above.
    scanner.refuseData(10);
    ZarvSocket sock = nettest::scannerAt(kScannerIp);
    ASSERT_EQ(scanStart(&sock), SANE_STATUS_GOOD);
    ASSERT_GE(sock.tcpFromScanner, 0);
    // The refused attempts do not count as connections, so exactly one is expected.
    EXPECT_EQ(scanner.connectionCount(netsim::kDataPort), 1u);
    char* buf = nullptr;
    int size = 0, length = 0;
    ScanStatus st;
    EXPECT_EQ(zarv_tcp_ScanRecord(sock, &st, &buf, &size, &length), SANE_STATUS_EOF);
    EXPECT_TRUE(testfd::closed(sock.tcpFromScanner));
}

TEST(NetScanStartData, ShortOpeningBlockFailsTheStartAndClosesBoth) {
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptData(DataJob().opening("000100", Bytes(40, 'o')).closeHere());
    ZarvSocket sock = nettest::scannerAt(kScannerIp);
    // The scanner takes the connection and then sends 40 of the 100 bytes it announced. The
    // failure of the opening must come out of the start as an I/O error, the same result as for a
    // refused connection.
    EXPECT_EQ(scanStart(&sock), SANE_STATUS_IO_ERROR);
    EXPECT_GE(sock.tcpFromScanner, 0);
    EXPECT_TRUE(testfd::closed(sock.tcpFromScanner));
    // Checked from the scanner's side as well: within 10 seconds both the HTTP and the data
    // connection must have ended there.
    EXPECT_TRUE(scanner.waitForEnded(netsim::kHttpPort, 1, 10s));
    EXPECT_TRUE(scanner.waitForEnded(netsim::kDataPort, 1, 10s));
}

} // namespace
