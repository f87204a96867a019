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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "backend.h"

namespace zarv::sane {

namespace {

using zarv::client::describe;

constexpr int kNoHandle = -1;
constexpr milliseconds kAbortQuiet{300};  // quiet that ends the abort's reply stream
constexpr milliseconds kAbortWait{40000}; // the scanner's own abort exchange is part of it

} // namespace

void deleteSpool(Scanner& s, const std::string& path)
{
    dbg(3, "delete %s", path.c_str());
    (void)s.client->deleteFile(path);
    s.job.deleted.push_back(path);
}

void deleteSpools(Scanner& s)
{
    for (const auto& path : s.job.spools)
        deleteSpool(s, path);
    s.job.spools.clear();
}

// A delete has no reply, but the daemon carries out a connection's commands
// in order: once a later command's reply is back, every delete before it is
// done. Closing no handle is answered at once and touches nothing. Only
// when no record reply can come between. True when no deleted file is left.
bool confirmDeletes(Scanner& s)
{
    if (s.job.deleted.empty())
        return true;
    auto r = s.client->closeDevice(kNoHandle);
    if (!r)
        dbg(1, "the deletes are not confirmed: %s", describe(r.error()).c_str());
    bool clean = true;
    for (const auto& path : s.job.deleted) {
        if (::access(path.c_str(), F_OK) == 0) {
            dbg(1, "%s is still there after its delete", path.c_str());
            clean = false;
        }
    }
    s.job.deleted.clear();
    return clean;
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
    deleteSpools(s);
    bool clean = confirmDeletes(s);
    unlockIfLocked(s);
    s.job = Job{};
    return clean;
}

namespace {

// Reads the abort's reply: the record replies still in flight, then the
// 4-byte result, told apart by the byte count and a quiet window.
void drainAbort(Scanner& s)
{
    int fd = s.client->socket();
    size_t have = s.recHave; // a record reply begun before the abort
    int result = -1;
    uint8_t tail[sizeof(int)]{};
    auto deadline = Clock::now() + kAbortWait;
    for (;;) {
        bool complete = have >= sizeof(int) && (have - sizeof(int)) % kRecordSize == 0;
        auto now = Clock::now();
        if (now >= deadline)
            break;
        auto until = complete ? std::min(now + kAbortQuiet, deadline) : deadline;
        pollfd p{fd, POLLIN, 0};
        int w = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(until - now).count()));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (complete || w < 0)
                break;
            continue;
        }
        uint8_t chunk[512];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            break;
        }
        // Keep the last four bytes: once the count fits, they are the result.
        for (ssize_t i = 0; i < n; ++i) {
            std::memmove(tail, tail + 1, sizeof tail - 1);
            tail[sizeof tail - 1] = chunk[i];
        }
        have += static_cast<size_t>(n);
        if (have >= sizeof(int) && (have - sizeof(int)) % kRecordSize == 0)
            std::memcpy(&result, tail, sizeof result);
    }
    s.recHave = 0;
    dbg(2, "abort: %s", result >= 0 ? sane_strstatus(toSane(result)) : "no complete reply");
}

} // namespace

namespace {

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
    dbg(1, "the abort of job %s could not be sent; the connection to the daemon is closed", s.job.base.c_str());
    s.client->close();
    closePage(s);
    s.job = Job{};
    s.abortSent = 0;
    s.recHave = 0;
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
