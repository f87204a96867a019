/*
 * The record stream of a running job: the daemon's data process sends one
 * record reply per scan record on the client's connection, in the layout
 * of the scanner's kind, and each says how many bytes went to which page.
 * The client library reads them; a blocked read looks at the cancel flag
 * between short waits, so a cancel from a signal handler ends it at once.
 */
#include "backend.h"

namespace zarv::sane {

namespace {

using zarv::client::ErrorCode;

// Why no record reply came, at debug level 1.
void sayWhyNone(const Scanner& s, const zarv::client::Error& e)
{
    if (e.code == ErrorCode::Timeout)
        dbg(1, "no record reply within %lld ms", static_cast<long long>(s.client->timeouts().record.count()));
    else if (e.code == ErrorCode::Closed)
        dbg(1, "the daemon closed the connection during the job");
    else
        dbg(1, "record reply: %s", zarv::client::describe(e).c_str());
}

// A page begin that does not end the job. A network job's page begin may
// carry the page's first data.
void takeBegin(Scanner& s, const JobRecord& r, bool fellShort)
{
    s.job.pendingBegin = r.page();
    s.job.pendingBytes = fellShort ? 0 : std::max(r.dataSize, 0);
    s.job.pendingShort = fellShort;
    s.page.ended = true;
    if (fellShort)
        dbg(1, "page %d lost data: the daemon could not write its spool file", r.page());
}

// Part of this record's data did not reach the spool file of the page it
// names: that page cannot be put together, whichever page is being read.
void takeShortfall(Scanner& s, const JobRecord& r)
{
    dbg(1, "page %d lost data: the daemon could not write its spool file", r.page());
    if (s.job.pendingBegin >= 0 && r.page() == s.job.pendingBegin)
        s.job.pendingShort = true;
    else if (s.inPage && r.page() == s.page.index)
        s.pageStatus = SANE_STATUS_IO_ERROR;
}

// Handles one record reply of the running job that is not a page begin for
// the page being read.
void takeRecord(Scanner& s, const JobRecord& r)
{
    bool fellShort = zarv::client::recordFellShort(r);
    // A page begin has made its spool file whatever else the record says
    // (a network job's first record is a page begin even when it ends the
    // job), so the file is remembered before anything else.
    if (r.beginsPage())
        s.job.spools.push_back(zarv::client::spoolPath(s.job.base, r.page()));
    if (zarv::client::recordEndsJob(r)) {
        s.job.running = false;
        s.job.endResult = r.result;
        s.page.ended = true;
        dbg(2, "job ends: %s", sane_strstatus(toSane(r.result)));
    } else if (r.beginsPage()) {
        takeBegin(s, r, fellShort);
    } else if (fellShort) {
        takeShortfall(s, r);
    } else if (r.st == SCAN_STATUS_END_OF_PAGE) {
        s.page.ended = true;
    } else if (r.dataSize > 0 && s.inPage && r.page() == s.page.index) {
        s.page.announced += r.dataSize;
    }
}

} // namespace

SANE_Status nextRecord(Scanner& s)
{
    zarv::client::Watch cancel;
    cancel.stop = [&s] { return s.abortSent != 0; };
    auto r = s.records->next(s.client->timeouts().record, cancel);
    if (!r && r.error().code == ErrorCode::Stopped) {
        finishCancel(s);
        return SANE_STATUS_CANCELLED;
    }
    if (!r) {
        sayWhyNone(s, r.error());
        abortJob(s);
        return SANE_STATUS_IO_ERROR;
    }
    dbg(4, "record st %d fileIndex %d dataSize %d result %d", r->st, r->fileIndex, r->dataSize, r->result);
    takeRecord(s, *r);
    return SANE_STATUS_GOOD;
}

} // namespace zarv::sane
