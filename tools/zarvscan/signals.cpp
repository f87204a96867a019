/*
 * Blocking and asking for the signals that interrupt a scan job.
 */
#include "signals.h"

namespace zarvscan {

namespace {

extern "C" void ignoreSignal(int) {}

} // namespace

JobSignals::JobSignals() {
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &oldMask_);
}

JobSignals::~JobSignals() {
    // The mask goes back first, while the empty handler is still installed: a pending signal is
    // delivered here and swallowed. With the old actions back first, a default one would end the
    // process.
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

int JobSignals::pending() {
    sigset_t set;
    sigpending(&set);
    // Looking does not consume the signal, so later calls report it again; SIGINT wins when both
    // are pending.
    return sigismember(&set, SIGINT) ? SIGINT : sigismember(&set, SIGTERM) ? SIGTERM : 0;
}

} // namespace zarvscan
