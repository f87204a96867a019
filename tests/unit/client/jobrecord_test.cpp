/*
 * The one record form and the end-of-job rule: both layouts read alike,
 * each row of the record-reply tables gives its page and its effect on the
 * job.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jobrecord.h"

namespace {

using zarv::client::JobKind;
using zarv::client::JobRecord;
using zarv::client::kRecordReplySize;

// Copies the object's raw bytes, padding included, so it suits only trivially copyable wire
// structs.
template <class Wire>
std::vector<uint8_t> bytesOf(const Wire& w) {
    std::vector<uint8_t> b(sizeof w);
    std::memcpy(b.data(), &w, sizeof w);
    return b;
}

// The fixed-extent span does not measure the vector: b must hold at least kRecordReplySize bytes,
// or decoding reads past its end.
JobRecord decode(JobKind kind, const std::vector<uint8_t>& b) {
    return JobRecord::decode(kind, std::span<const uint8_t, kRecordReplySize>(b.data(), kRecordReplySize));
}

TEST(JobRecord, BothLayoutsGiveTheSameRecord) {
    USBScanRecordRes usb{};
    usb.st = SCAN_STATUS_OPERATION_CONTINUOUS;
    // The index, size and result differ from one another, so a decoder that reads one field at
    // another's offset fails the checks below.
    usb.fileIndex = 3;
    usb.dataSize = 4096;
    usb.result = SANE_STATUS_IO_ERROR;
    TCPRecordRes tcp{};
    tcp.st = usb.st;
    tcp.fileIndex = usb.fileIndex;
    tcp.bufferLen = usb.dataSize;
    tcp.result = usb.result;
    // If both structs gave the same bytes, decoding with the wrong kind would go unnoticed and the
    // loop below would prove nothing.
    ASSERT_NE(bytesOf(usb), bytesOf(tcp)) << "the layouts differ on the wire";
    for (JobRecord r : {decode(JobKind::Usb, bytesOf(usb)), decode(JobKind::Network, bytesOf(tcp))}) {
        EXPECT_EQ(r.st, SCAN_STATUS_OPERATION_CONTINUOUS);
        EXPECT_EQ(r.fileIndex, 3);
        EXPECT_EQ(r.dataSize, 4096);
        EXPECT_EQ(r.result, SANE_STATUS_IO_ERROR);
    }
}

// One record and what the rules make of it; page is zero-based, and -1 means the record belongs to
// no page yet.
struct RuleCase {
    const char* what;
    JobRecord r;
    int page;
    bool fellShort, endsJob;
};

TEST(JobRecord, PageAndEndOfJobRule) {
    // A page begin carries its page's own index, other records one more: index 2 is page 2 in a
    // begin, index 3 is page 2 in a data record. A failing result with bytes (4096) is a shortfall
    // and the job goes on; the same result with size 0 ends it.
    const RuleCase cases[] = {
        {"page begin", {SCAN_STATUS_BEGIN_OF_PAGE, 2, 0, 0}, 2, false, false},
        {"network first record with data", {SCAN_STATUS_BEGIN_OF_PAGE, 0, 500, 0}, 0, false, false},
        {"page data", {SCAN_STATUS_OPERATION_CONTINUOUS, 3, 4096, 0}, 2, false, false},
        {"data before any page", {SCAN_STATUS_OPERATION_CONTINUOUS, 0, 10, 0}, -1, false, false},
        {"write shortfall", {SCAN_STATUS_OPERATION_CONTINUOUS, 1, 4096, SANE_STATUS_IO_ERROR}, 0, true, false},
        {"shortfall in a page begin", {SCAN_STATUS_BEGIN_OF_PAGE, 0, 500, SANE_STATUS_IO_ERROR}, 0, true, false},
        {"I/O error ends the job", {SCAN_STATUS_OPERATION_CONTINUOUS, 1, 0, SANE_STATUS_IO_ERROR}, 0, false, true},
        {"end of data", {SCAN_STATUS_END_OF_DATA, 2, 0, SANE_STATUS_EOF}, 1, false, true},
        {"cancelled", {SCAN_STATUS_ABORTED_BY_REQUEST, 1, 0, SANE_STATUS_CANCELLED}, 0, false, true},
        {"spool file not created", {0, 4, 0, SANE_STATUS_ACCESS_DENIED}, 3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.r.page(), c.page);
        EXPECT_EQ(zarv::client::recordFellShort(c.r), c.fellShort);
        EXPECT_EQ(zarv::client::recordEndsJob(c.r), c.endsJob);
    }
}

TEST(JobRecord, IncompletePagesOnceEachInOrder) {
    auto rec = [](int st, int fileIndex, int size, int result) {
        TCPRecordRes r{};
        r.st = static_cast<ScanStatus>(st);
        r.fileIndex = fileIndex;
        r.bufferLen = size;
        r.result = result;
        return r;
    };
    // Page 0 falls short twice but is listed once, page 1 is whole, and the record with index 3
    // gives page 3 - 1 = 2. The closing EOF has no bytes, so it adds no page.
    const std::vector<TCPRecordRes> records = {
        rec(SCAN_STATUS_BEGIN_OF_PAGE, 0, 100, SANE_STATUS_IO_ERROR), // page 0, in its begin
        rec(0, 1, 100, SANE_STATUS_IO_ERROR),                         // page 0 again
        rec(SCAN_STATUS_BEGIN_OF_PAGE, 1, 0, 0),
        rec(0, 2, 100, 0),
        rec(SCAN_STATUS_BEGIN_OF_PAGE, 2, 0, 0),
        rec(0, 3, 100, SANE_STATUS_IO_ERROR), // page 2
        rec(0, 3, 0, SANE_STATUS_EOF),
    };
    EXPECT_EQ(zarv::client::incompletePages(records), (std::vector<int>{0, 2}));
}

} // namespace
