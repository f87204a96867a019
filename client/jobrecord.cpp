/*
 * One record form from either record layout, and the end-of-job rule.
 */
#include "jobrecord.h"

#include <cstring>

namespace zarv::client {

// Each overload of `of` maps a wire reply field by field onto a JobRecord, and decode chooses the
// layout by job kind. It copies the bytes into that struct before reading them, so the span needs
// no particular alignment.
JobRecord JobRecord::of(const USBScanRecordRes& r) { return JobRecord{r.st, r.fileIndex, r.dataSize, r.result}; }

JobRecord JobRecord::of(const TCPRecordRes& r) { return JobRecord{r.st, r.fileIndex, r.bufferLen, r.result}; }

JobRecord JobRecord::decode(JobKind kind, std::span<const uint8_t, kRecordReplySize> bytes) {
    if (kind == JobKind::Usb) {
        USBScanRecordRes r;
        std::memcpy(&r, bytes.data(), sizeof r);
        return of(r);
    }
    TCPRecordRes r;
    std::memcpy(&r, bytes.data(), sizeof r);
    return of(r);
}

bool recordFellShort(const JobRecord& r) { return r.result == SANE_STATUS_IO_ERROR && r.dataSize > 0; }

// SANE_STATUS_IO_ERROR with dataSize 512 lets the job go on; with dataSize 0 it ends it.
bool recordEndsJob(const JobRecord& r) { return r.result != SANE_STATUS_GOOD && !recordFellShort(r); }

} // namespace zarv::client
