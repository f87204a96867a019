/*
 * How a job ends: its spool files deleted and the deletes confirmed, an
 * abort, a cancel completed, the scanner unlocked.
 *
 * sane_cancel may run in a signal handler (scanimage calls it on SIGINT),
 * so all it does is send the abort prepared at the job's start and set
 * flags; finishCancel() does the rest (reading the abort's reply,
 * unlocking) in the next backend call: the read that is blocked (it looks
 * at the flag between short waits), the next read, start or close.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <span>

#include "backend.h"

namespace zarv::sane {

namespace {

using zarv::client::describe;

// The abort's reply: the scanner's own abort exchange is part of it.
constexpr milliseconds kAbortWait{40000};

} // namespace

void deleteSpool(Scanner& s, const std::string& path)
{
    dbg(3, "delete %s", path.c_str());
    (void)s.client->deleteFile(path);
}

// A delete has no reply, but the daemon carries out a connection's commands
// in order, so the library confirms the deletes with a later command's
// reply; only when no record reply can come between. Files whose delete
// went out while the job ran are named again: deleting a file twice is
// harmless, and so every file of the job is seen gone or reported.
bool deleteSpools(Scanner& s)
{
    std::vector<std::string> paths = std::move(s.job.spools);
    s.job.spools.clear();
    for (const auto& path : paths)
        dbg(3, "delete %s", path.c_str());
    auto left = s.client->deleteFilesAndConfirm(paths);
    if (!left) {
        dbg(1, "the deletes are not confirmed: %s", describe(left.error()).c_str());
        return false;
    }
    for (const auto& path : *left)
        dbg(1, "%s is still there after its delete", path.c_str());
    return left->empty();
}

void closePage(Scanner& s)
{
    if (s.page.fd >= 0)
        ::close(s.page.fd);
    s.page = Page{};
    s.inPage = false;
    s.out.clear();
    s.outPos = 0;
}

void unlockIfLocked(Scanner& s)
{
    if (!s.job.locked)
        return;
    auto r = s.client->unlock(s.devfd);
    if (!r)
        dbg(1, "unlock: %s", describe(r.error()).c_str());
    else if (*r != SANE_STATUS_GOOD)
        dbg(1, "unlock: %s", sane_strstatus(toSane(*r)));
    s.job.locked = false;
}

bool endJob(Scanner& s)
{
    if (s.page.fd >= 0) {
        ::close(s.page.fd);
        s.page.fd = -1;
    }
    bool clean = deleteSpools(s);
    unlockIfLocked(s);
    s.job = Job{};
    return clean;
}

namespace {

// Reads the abort's reply: the record replies still in flight (the one
// begun before the abort included), then the result. Only the result is
// of use here: the daemon's abort has deleted the job's files.
void drainAbort(Scanner& s)
{
    if (!s.records)
        return;
    zarv::client::Timeouts& t = s.client->timeouts();
    milliseconds replyWait = t.reply;
    t.reply = kAbortWait; // the library bounds the whole reply by this
    auto r = s.records->drainAbort();
    t.reply = replyWait;
    if (r)
        dbg(2, "abort: %s", sane_strstatus(toSane(r->result)));
    else
        dbg(2, "abort: no complete reply: %s", describe(r.error()).c_str());
}

// The abort outside a signal handler: one send that may wait for room.
bool sendAbortWaiting(Scanner& s)
{
    if (s.abortLen == 0)
        return false;
    return s.client->sendRaw(std::span<const uint8_t>(s.abortCmd, s.abortLen)).ok();
}

// The abort of a job whose records still stream cannot be sent: the
// connection is given up, as nothing said on it could be told apart from
// the records. The daemon's side then ends the job; the handle's commands
// fail from here on.
void giveUpConnection(Scanner& s)
{
    dbg(1, "the abort of job %s could not be sent; the connection to the daemon is closed",
        s.job.base.c_str());
    s.client->close();
    closePage(s);
    s.job = Job{};
    s.records.reset();
    s.abortSent = 0;
}

} // namespace

// Completes a cancel: the abort is sent unless a signal handler sent it
// already (the daemon kills the job's data process and deletes its spool
// files); read its reply, unlock. A job whose records have all come needs
// no abort.
void finishCancel(Scanner& s)
{
    s.cancelPending = 0;
    if (!s.abortSent && s.job.running) {
        if (!sendAbortWaiting(s)) {
            giveUpConnection(s);
            return;
        }
        s.abortSent = 1;
    }
    if (s.abortSent) {
        drainAbort(s);
        s.abortSent = 0;
    }
    closePage(s);
    s.job.running = false;
    endJob(s);
}

bool sendAbort(Scanner& s)
{
    // One send of a prepared buffer: safe in a signal handler.
    ssize_t n = ::send(s.client->socket(), s.abortCmd, s.abortLen, MSG_NOSIGNAL | MSG_DONTWAIT);
    return s.abortLen > 0 && n == static_cast<ssize_t>(s.abortLen);
}

// Aborts a job whose records may still be coming, synchronously.
void abortJob(Scanner& s)
{
    if (s.job.active)
        finishCancel(s);
}

SANE_Status failPage(Scanner& s, SANE_Status status)
{
    abortJob(s);
    return status;
}

} // namespace zarv::sane
