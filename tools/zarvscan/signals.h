/*
 * Ctrl-C (SIGINT) and SIGTERM while a scan job runs.
 *
 * Both are blocked for the life of a JobSignals and looked at as pending
 * signals between reads of the daemon's replies, so an abort goes out
 * between two commands, never inside one. Once the job is over they are let
 * in to a handler that does nothing, so that zarvscan still ends with the
 * exit status it chose for the interrupted job.
 */
#ifndef ZARVSCAN_SIGNALS_H
#define ZARVSCAN_SIGNALS_H

#include <signal.h>

namespace zarvscan {

class JobSignals {
public:
    JobSignals();
    ~JobSignals();
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;
    // A signal that came while the two were blocked, or 0.
    static int pending();

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
    sigset_t oldMask_{};
};

} // namespace zarvscan

#endif
