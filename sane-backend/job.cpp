/*
 * A scan job as the backend follows it: its start (after a look at the
 * feeder), the record replies that announce each page's bytes, and each
 * page's begin and end. The daemon spools each page into a file of its own
 * and says with every record reply how many bytes went to which page.
 *
 * The page side asks only awaitData() for more; whatever the record stream
 * brings instead (a cancel, a lost connection, the job's end or failure)
 * is settled here. From the feeder each sane_start asks for a single page;
 * a job that brings more keeps them for the following starts, so no sheet
 * the scanner fed is lost. A network job's page begin may carry the page's
 * first data.
 */
#include <unistd.h>

#include "backend.h"

namespace zarv::sane {

namespace {

// Makes page `index` of the job the one being read.
void beginPage(Scanner& s, int index)
{
    closePage(s);
    s.page.index = index;
    s.page.path = zarv::client::spoolPath(s.job.base, index);
    s.page.announced = s.job.pendingBytes;
    s.inPage = true;
    s.pageStatus = s.job.pendingShort ? SANE_STATUS_IO_ERROR : SANE_STATUS_GOOD;
    s.job.pendingBytes = 0;
    s.job.pendingShort = false;
    dbg(2, "page %d: %s", index, s.page.path.c_str());
}

// The feeder's state: GOOD when it holds paper, else why a feeder scan
// cannot begin.
SANE_Status checkFeeder(Scanner& s)
{
    ADFStatus st = ADF_STATUS_LOADED;
    SANE_Status result = s.kind->feeder(s, st);
    if (result != SANE_STATUS_GOOD)
        return result;
    dbg(2, "feeder: %s", zarv::client::adfStatusName(st));
    if (st == ADF_STATUS_EMPTY)
        return SANE_STATUS_NO_DOCS;
    if (st == ADF_STATUS_PAPER_JAM)
        return SANE_STATUS_JAMMED;
    return SANE_STATUS_GOOD;
}

// The job ended before the page was whole.
SANE_Status endEarly(Scanner& s, SANE_Status status)
{
    closePage(s);
    endJob(s);
    return status;
}

// Reads on to the page's end and what follows it (the job's end, or the
// next page's begin); a flatbed job is read to its end. False when a
// cancel or a failure ended the job meanwhile.
bool readPastPage(Scanner& s)
{
    bool pastEnd = false;
    for (;;) {
        bool more = s.job.running && (!s.job.feeder || (s.job.pendingBegin < 0 && !pastEnd));
        if (!more)
            return true;
        pastEnd = s.page.ended;
        if (nextRecord(s) != SANE_STATUS_GOOD)
            return false;
    }
}

// Deletes the page's spool file once the job is past it. False when the
// job ended and a file of it is still there.
bool finishPage(Scanner& s)
{
    if (!readPastPage(s))
        return true;
    if (s.page.fd >= 0)
        ::close(s.page.fd);
    s.page.fd = -1;
    deleteSpool(s, s.page.path);
    s.inPage = false;
    if (s.job.running || (s.job.pendingBegin >= 0 && s.job.feeder))
        return true; // the job's end confirms its deletes
    if (s.job.feeder && s.job.endResult != SANE_STATUS_EOF) {
        // The next start reports how the job failed; nothing else of it is
        // needed until then.
        bool clean = deleteSpools(s);
        unlockIfLocked(s);
        return clean;
    }
    return endJob(s);
}

// Reads past the back of a sheet that a one-sided job was given too, and
// deletes its spool file. GOOD: the job goes on; NO_DOCS: it ended with the
// back, and the feeder decides whether another job follows.
SANE_Status passOverBack(Scanner& s, int index)
{
    beginPage(s, index);
    dbg(2, "page %d: the back of the sheet, left out", index);
    bool clean = finishPage(s);
    if (s.abortSent || s.cancelled)
        return SANE_STATUS_CANCELLED;
    if (!clean)
        return SANE_STATUS_IO_ERROR;
    return s.job.active ? SANE_STATUS_GOOD : SANE_STATUS_NO_DOCS;
}

// Reads record replies up to the next page begin. GOOD: a page is there;
// otherwise why there is none.
SANE_Status nextPage(Scanner& s)
{
    for (;;) {
        if (s.job.pendingBegin >= 0) {
            int index = s.job.pendingBegin;
            s.job.pendingBegin = -1;
            if (s.job.backsLeftOut && ++s.job.pagesBegun % 2 == 0) {
                SANE_Status st = passOverBack(s, index);
                if (st != SANE_STATUS_GOOD)
                    return st;
                continue;
            }
            beginPage(s, index);
            ++s.job.pagesGiven;
            return SANE_STATUS_GOOD;
        }
        if (!s.job.running) {
            // A job that ends before a page has none to give: the feeder
            // had no sheet after all.
            SANE_Status st = s.job.endResult == SANE_STATUS_EOF
                                 ? (s.job.feeder ? SANE_STATUS_NO_DOCS : SANE_STATUS_IO_ERROR)
                                 : toSane(s.job.endResult);
            endJob(s);
            return st;
        }
        SANE_Status st = nextRecord(s);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
}

// A cancel came before the daemon's job began: nothing to abort.
SANE_Status cancelledStart(Scanner& s)
{
    unlockIfLocked(s);
    s.cancelPending = 0;
    return SANE_STATUS_CANCELLED;
}

SANE_Status startJob(Scanner& s, const ScanShape& shape)
{
    bool feeder = s.options.values.source != SOURCE_FLATBED;
    if (feeder) {
        SANE_Status f = checkFeeder(s);
        if (f != SANE_STATUS_GOOD)
            return f;
    }
    s.job = Job{};
    s.abortLen = 0;
    if (s.cancelPending)
        return cancelledStart(s);
    std::string base;
    SANE_Status st = s.kind->start(s, shape.info, base);
    if (st != SANE_STATUS_GOOD)
        return s.cancelPending ? cancelledStart(s) : st;
    s.job.active = s.job.running = true;
    s.job.feeder = feeder;
    s.job.backsLeftOut = s.options.values.source == SOURCE_ADF && s.options.features.duplex;
    s.job.base = base;
    s.job.info = shape.info;
    s.job.params = shape.params;
    s.abortSent = 0;
    s.records.emplace(*s.client, s.kind->jobs);
    if (s.cancelPending) {
        // Cancelled while the start was under way (a network start can take
        // a minute): the job the daemon has just started is aborted at once.
        abortJob(s);
        return SANE_STATUS_CANCELLED;
    }
    return SANE_STATUS_GOOD;
}

} // namespace

SANE_Status awaitData(Scanner& s)
{
    const Page& p = s.page;
    while (p.announced == p.taken && !p.ended && s.pageStatus == SANE_STATUS_GOOD) {
        if (!s.job.running) // it ended with an error before the page was complete
            return endEarly(s, s.job.endResult == SANE_STATUS_EOF ? SANE_STATUS_IO_ERROR
                                                                  : toSane(s.job.endResult));
        SANE_Status st = nextRecord(s);
        if (st != SANE_STATUS_GOOD)
            return st;
        if (!s.job.running && s.job.endResult != SANE_STATUS_EOF) {
            dbg(1, "page %d: the job ended: %s", p.index, sane_strstatus(toSane(s.job.endResult)));
            return endEarly(s, toSane(s.job.endResult));
        }
    }
    return SANE_STATUS_GOOD;
}

SANE_Status endPage(Scanner& s)
{
    // The page is whole, but a spool file the daemon did not delete fills
    // its scan directory for good: the front end hears of it.
    bool clean = finishPage(s);
    if (s.abortSent || s.cancelled)
        return SANE_STATUS_CANCELLED;
    return clean ? SANE_STATUS_EOF : SANE_STATUS_IO_ERROR;
}

namespace {

SANE_Status startOrNextPage(Scanner& s)
{
    s.cancelled = false;
    ScanShape shape = shapeOf(s.options.values);
    bool sameFeederJob =
        s.job.feeder && s.options.values.source != SOURCE_FLATBED && sameSettings(s.job.info, shape.info);
    if (s.job.active && !sameFeederJob)
        abortJob(s); // left from an earlier page with other settings
    bool fresh = !s.job.active;
    if (fresh) {
        SANE_Status st = startJob(s, shape);
        if (st != SANE_STATUS_GOOD)
            return st;
    }
    bool hadPages = s.job.pagesGiven > 0;
    SANE_Status st = nextPage(s);
    if (st == SANE_STATUS_NO_DOCS && !fresh && hadPages) {
        // The feeder job ran out of pages: the feeder itself decides.
        st = startJob(s, shape);
        if (st == SANE_STATUS_GOOD)
            st = nextPage(s);
    }
    return st;
}

} // namespace

SANE_Status startPage(Scanner& s)
{
    s.starting = 1;
    SANE_Status st = startOrNextPage(s);
    s.starting = 0;
    return st;
}

} // namespace zarv::sane
