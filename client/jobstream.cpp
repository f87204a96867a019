/*
 * Reading a job's record replies, and the drain after its abort.
 */
#include "jobstream.h"

namespace zarv::client {

// Record replies pass through the client into one 16-byte buffer, with have_ counting the bytes of
// an unfinished reply. next resets the count only once a reply is whole, so a failed wait can be
// resumed. drainAbort hands the unfinished bytes to readAbortReply and resets the count even on
// failure.
Result<JobRecord> JobStream::next(milliseconds wait, const Watch& watch) {
    if (auto s = c_.readInto(std::span(buf_), have_, wait, watch); !s) return s.error();
    have_ = 0;
    return JobRecord::decode(kind_, std::span<const uint8_t, kRecordReplySize>(buf_));
}

Result<AbortOf<JobRecord>> JobStream::drainAbort() {
    auto bytes = c_.readAbortReply(partial());
    have_ = 0;
    if (!bytes) return bytes.error();
    AbortOf<JobRecord> out;
    auto take = [&](const auto& wire) {
        out.result = wire.result;
        for (const auto& r : wire.records) out.records.push_back(JobRecord::of(r));
    };
    if (kind_ == JobKind::Usb)
        take(splitAbortReply<USBScanRecordRes>(*bytes));
    else
        take(splitAbortReply<TCPRecordRes>(*bytes));
    return out;
}

} // namespace zarv::client
