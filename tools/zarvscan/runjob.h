/*
 * Running one scan job to its end: start it, follow its record replies and
 * copy each page as it is finished, then abort or finish it, remove its
 * spool files, report and choose the exit status.
 *
 * A reply of 9 with a length above 0 says that part of a page did not reach
 * its spool file (the scan directory's disk is full, as a rule) while the
 * job goes on: the page is reported incomplete, the replies are read on to
 * the end of the job, and the exit status is 1.
 *
 * Ctrl-C (or SIGTERM) during the job aborts it: the signals are blocked
 * while the job runs and looked at while zarvscan waits for a record reply,
 * so the abort is sent between two commands, never inside one, and the
 * abort removes the job's spool files.
 */
#ifndef ZARVSCAN_RUNJOB_H
#define ZARVSCAN_RUNJOB_H

#include "common.h"
#include "job.h"
#include "pagecopy.h"
#include "pagenames.h"

namespace zarvscan {

// What the scan asked for, as far as the pages and their end depend on it.
struct ScanPlan {
    PageShape shape;
    bool feeder = false;
    bool compressed = true; // JPEG asked for: the size of a page is not known before its end
};

// Runs `job`, whose scanner is locked where it needs it, under JobSignals.
int runJob(const Options& o, Job& job, const PageNames& names, const ScanPlan& plan);

} // namespace zarvscan

#endif
