/*
 * The record stream of a running job: the daemon's data process sends one
 * record reply per scan record on the client's connection, in the layout
 * of the scanner's kind, and each says how many bytes went to which page.
 * A blocked read looks at the cancel flag between short waits, so a cancel
 * from a signal handler ends it at once.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "backend.h"

namespace zarv::sane {

namespace {

constexpr milliseconds kPollSlice{100}; // a blocked read looks at the cancel flag this often

enum class Read { Record, Cancelled, Failed };

// Reads the next record reply of the running job, looking at the cancel
// flag between short waits, for at most the client's record wait.
Read readRecord(Scanner& s, USBScanRecordRes& out)
{
    int fd = s.client->socket();
    auto deadline = Clock::now() + s.client->timeouts().record;
    while (s.recHave < sizeof s.rec) {
        if (s.abortSent)
            return Read::Cancelled;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            dbg(1, "no record reply within %lld ms", static_cast<long long>(s.client->timeouts().record.count()));
            return Read::Failed;
        }
        pollfd p{fd, POLLIN, 0};
        int w = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        if (w < 0 && errno != EINTR)
            return Read::Failed;
        if (w <= 0)
            continue;
        ssize_t n = ::recv(fd, s.rec + s.recHave, sizeof s.rec - s.recHave, MSG_DONTWAIT);
        if (n == 0) {
            dbg(1, "the daemon closed the connection during the job");
            return Read::Failed;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return Read::Failed;
        }
        s.recHave += static_cast<size_t>(n);
    }
    out = s.kind->record(s.rec);
    s.recHave = 0;
    dbg(4, "record st %d fileIndex %d dataSize %d result %d", out.st, out.fileIndex, out.dataSize, out.result);
    return Read::Record;
}

// Handles one record reply of the running job that is not a page begin for
// the page being read.
void takeRecord(Scanner& s, const USBScanRecordRes& r)
{
    bool fellShort = zarv::client::recordFellShort(r);
    // A page begin has made its spool file whatever else the record says
    // (a network job's first record is a page begin even when it ends the
    // job), so the file is remembered before anything else.
    if (r.st == SCAN_STATUS_BEGIN_OF_PAGE)
        s.job.spools.push_back(s.job.base + "_" + std::to_string(r.fileIndex) + ".tmp");
    if (zarv::client::recordEndsJob(r) && !fellShort) {
        s.job.running = false;
        s.job.endResult = r.result;
        s.page.ended = true;
        dbg(2, "job ends: %s", sane_strstatus(toSane(r.result)));
        return;
    }
    if (r.st == SCAN_STATUS_BEGIN_OF_PAGE) {
        // A network job's page begin may carry the page's first data.
        s.job.pendingBegin = r.fileIndex;
        s.job.pendingBytes = fellShort ? 0 : std::max(r.dataSize, 0);
        s.job.pendingShort = fellShort;
        s.page.ended = true;
        if (fellShort)
            dbg(1, "page %d lost data: the daemon could not write its spool file", r.fileIndex);
        return;
    }
    if (fellShort) {
        // Part of this record's data did not reach the spool file of the
        // page it names (the count of pages opened): that page cannot be put
        // together, whichever page is being read.
        int page = r.fileIndex - 1;
        dbg(1, "page %d lost data: the daemon could not write its spool file", page);
        if (s.job.pendingBegin >= 0 && page == s.job.pendingBegin)
            s.job.pendingShort = true;
        else if (s.inPage && page == s.page.index)
            s.pageStatus = SANE_STATUS_IO_ERROR;
        return;
    }
    if (r.st == SCAN_STATUS_END_OF_PAGE) {
        s.page.ended = true;
        return;
    }
    if (r.dataSize > 0 && s.inPage && r.fileIndex == s.page.index + 1)
        s.page.announced += r.dataSize;
}

} // namespace

SANE_Status nextRecord(Scanner& s)
{
    USBScanRecordRes r;
    Read got = readRecord(s, r);
    if (got == Read::Cancelled) {
        finishCancel(s);
        return SANE_STATUS_CANCELLED;
    }
    if (got == Read::Failed) {
        abortJob(s);
        return SANE_STATUS_IO_ERROR;
    }
    takeRecord(s, r);
    return SANE_STATUS_GOOD;
}

} // namespace zarv::sane
