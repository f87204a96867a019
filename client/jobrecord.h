/*
 * The record replies of a scan job in one form, whichever kind of job sent
 * them, and the rules that read them.
 *
 * USB and network jobs send 16-byte record replies with the same four fields
 * in another order (USBScanRecordRes, TCPRecordRes). A JobRecord is built from
 * either, so a client handles one form and one end-of-job rule. The page a
 * record's data belongs to follows from both layouts alike: a page begin
 * carries the number of the page it opens, every other record the count of
 * pages opened so far.
 */
#ifndef ZARV_CLIENT_JOBRECORD_H
#define ZARV_CLIENT_JOBRECORD_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "commDef.h"

namespace zarv::client {

// The kind of a job, and with it the layout of its record replies.
enum class JobKind { Usb, Network };

constexpr size_t kRecordReplySize = sizeof(USBScanRecordRes);
static_assert(sizeof(TCPRecordRes) == kRecordReplySize, "both record layouts are 16 bytes");

struct JobRecord {
    int st = 0;        // ScanStatus of the record
    int fileIndex = 0; // see page()
    int dataSize = 0;  // bytes of page data the record carried
    int result = 0;    // SANE_Status

    static JobRecord of(const USBScanRecordRes& r);
    static JobRecord of(const TCPRecordRes& r);
    // The 16 bytes of a record reply in the layout of `kind`.
    static JobRecord decode(JobKind kind, std::span<const uint8_t, kRecordReplySize> bytes);

    bool beginsPage() const { return st == SCAN_STATUS_BEGIN_OF_PAGE; }
    // The page (from 0, as in the spool file names) the record's data
    // belongs to; -1 for data before any page.
    int page() const { return beginsPage() ? fileIndex : fileIndex - 1; }
};

// The end-of-job rule. The reply of the record that ends a job carries
// dataSize 0 (nothing of that record is written), so a 9 with a length
// above 0 is a write shortfall: part of that record's page data did not
// reach the spool file (as a rule the scan directory's disk is full), and
// the job goes on. Any other non-zero result ends the job.
bool recordFellShort(const JobRecord& r);
bool recordEndsJob(const JobRecord& r);
inline bool recordFellShort(const USBScanRecordRes& r) { return recordFellShort(JobRecord::of(r)); }
inline bool recordEndsJob(const USBScanRecordRes& r) { return recordEndsJob(JobRecord::of(r)); }
inline bool recordFellShort(const TCPRecordRes& r) { return recordFellShort(JobRecord::of(r)); }
inline bool recordEndsJob(const TCPRecordRes& r) { return recordEndsJob(JobRecord::of(r)); }

// Page numbers whose data fell short, each once and in order.
template <class Record>
std::vector<int> incompletePages(const std::vector<Record>& records) {
    std::vector<int> out;
    for (const auto& wire : records) {
        JobRecord r = JobRecord::of(wire);
        if (recordFellShort(r) && std::find(out.begin(), out.end(), r.page()) == out.end()) out.push_back(r.page());
    }
    return out;
}

// A whole job as the start reply and its record replies in their own layout.
template <class Start, class Record>
struct JobRun {
    Start start{};
    std::vector<Record> records; // up to the one that ends the job; empty when start.result != 0
    int finalResult() const { return records.empty() ? start.result : records.back().result; }
    std::vector<int> incompletePages() const { return client::incompletePages(records); }
};
using ScanRun = JobRun<USBScanStartRes, USBScanRecordRes>;
using NetScanRun = JobRun<TCPScanStartRes, TCPRecordRes>;

// What an abort brought back: record replies of the job still in flight, then the result.
template <class Record>
struct AbortOf {
    std::vector<Record> records;
    int result = 0;
};
using AbortReply = AbortOf<USBScanRecordRes>;
using NetAbortReply = AbortOf<TCPRecordRes>;

// Splits an abort's reply bytes (16k + 4, as Client::readAbortReply gives
// them) into its records and its result.
template <class Record>
AbortOf<Record> splitAbortReply(std::span<const uint8_t> bytes) {
    static_assert(sizeof(Record) == kRecordReplySize);
    AbortOf<Record> out;
    if (bytes.size() < sizeof(int)) return out;
    size_t k = (bytes.size() - sizeof(int)) / kRecordReplySize;
    out.records.resize(k);
    if (k) std::memcpy(out.records.data(), bytes.data(), k * kRecordReplySize);
    std::memcpy(&out.result, bytes.data() + k * kRecordReplySize, sizeof(int));
    return out;
}

} // namespace zarv::client

#endif
