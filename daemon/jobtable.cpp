/*
 * The running jobs of one connection process and the data connections of
 * its network jobs: what an abort may end, what a start must wait for, and
 * which descriptors no client handle may close.
 *
 * A job is kept with a pidfd of its data process, never its process id, so
 * ending it can never signal a process that the system has since handed the
 * same id.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemonHelper.h"

static int pidfdKill(int pidfd)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

/* ---- the running jobs of this connection ---- */

typedef struct {
    int devfd;  /* device handle the job reads from */
    pid_t pid;  /* its data process; 0: the slot is free */
    int pidfd;  /* pidfd of that process */
    int gateFd; /* the connection's end of the gate, -1 when none */
    int dataFd; /* a network job's data connection, -1 for a USB job or once let go */
} ZarvJob;

static ZarvJob s_jobs[ZARV_MAX_JOBS] = {};

/* The handle of a job that runs on but can no longer be named: a network job
 * whose data connection a later start closed. No descriptor has this number. */
static const int ZARV_UNNAMED_JOB = INT_MIN;

static void releaseJob(ZarvJob *job)
{
    if (job->pid > 0) {
        close(job->pidfd);
        if (job->gateFd >= 0)
            close(job->gateFd);
    }
    job->pid = 0;
    job->pidfd = -1;
    job->gateFd = -1;
    job->dataFd = -1;
}

/* A job that is over: its data connection, unless a start or abort has
 * already taken it, is closed with it, so the scanner sees the job's
 * connection end and a later request naming the number finds nothing. */
static void letGo(ZarvJob *job)
{
    if (job->dataFd >= 0 && zarvTakeDataConnection(job->dataFd))
        close(job->dataFd);
    releaseJob(job);
}

/* A job is over once its data process has closed its end of the gate (it
 * reads no more records) or has ended: a pidfd turns readable then. */
static bool jobEnded(const ZarvJob *job)
{
    return (job->gateFd >= 0 && zarv_await_readable(job->gateFd, 0)) || zarv_await_readable(job->pidfd, 0);
}

/* Lets go of the jobs whose data process has ended, so they hold no slot. */
static void forgetEndedJobs()
{
    for (ZarvJob &j : s_jobs)
        if (j.pid > 0 && jobEnded(&j))
            letGo(&j);
}

static ZarvJob *jobOf(int devfd)
{
    if (devfd == ZARV_UNNAMED_JOB)
        return nullptr; /* a job whose handle was let go is no client's to name */
    forgetEndedJobs();
    for (ZarvJob &j : s_jobs)
        if (j.pid > 0 && j.devfd == devfd)
            return &j;
    return nullptr;
}

static ZarvJob *freeJobSlot()
{
    forgetEndedJobs();
    for (ZarvJob &j : s_jobs)
        if (j.pid == 0)
            return &j;
    return nullptr;
}

bool zarvAddJob(int devfd, pid_t pid, int pidfd, int gateFd, int dataFd)
{
    ZarvJob *slot = freeJobSlot();
    if (slot == nullptr || pid <= 0 || pidfd < 0)
        return false;
    slot->devfd = devfd;
    slot->pid = pid;
    slot->pidfd = pidfd;
    slot->gateFd = gateFd;
    slot->dataFd = dataFd;
    return true;
}

bool zarvJobRunsOn(int devfd)
{
    return jobOf(devfd) != nullptr;
}

bool zarvJobRoom()
{
    return freeJobSlot() != nullptr;
}

void zarvKillJobOf(int devfd)
{
    ZarvJob *job = jobOf(devfd);
    if (job == nullptr)
        return;
    if (pidfdKill(job->pidfd) == 0)
        zarv_await_readable(job->pidfd, ZARV_ABORT_REAP_TIMEOUT_MS); /* readable once ended */
    letGo(job);
}

void zarvUnnameJobOf(int fd)
{
    ZarvJob *job = fd >= 0 ? jobOf(fd) : nullptr;
    if (job != nullptr) {
        job->devfd = ZARV_UNNAMED_JOB;
        job->dataFd = -1; /* closed by the start; the number may come back */
    }
}

bool zarvAwaitClient(int sock)
{
    for (;;) {
        struct pollfd fds[1 + 2 * ZARV_MAX_JOBS];
        nfds_t n = 0;
        fds[n++] = {sock, POLLIN, 0};
        for (const ZarvJob &j : s_jobs) {
            if (j.pid <= 0)
                continue;
            fds[n++] = {j.pidfd, POLLIN, 0};
            if (j.gateFd >= 0)
                fds[n++] = {j.gateFd, POLLIN, 0};
        }
        if (poll(fds, n, -1) < 0)
            return errno != EINTR; /* a signal: the caller looks at its running flag */
        if (fds[0].revents != 0)
            return true; /* a request, the client's close or a failure: the read tells */
        forgetEndedJobs();
    }
}

/* ---- data connections of this connection's network jobs ---- */

/*
 * Every data connection a network start opened here and nobody has closed
 * yet. A descriptor that a client names in a network start or abort is
 * closed only when it is one of these: the client's own connection, a device
 * handle or a pidfd is never closed on a client's word.
 */
static int s_dataConns[ZARV_MAX_DATA_CONNECTIONS];
static int s_dataConnCount = 0;

static int dataConnectionSlot(int fd)
{
    for (int i = 0; i < s_dataConnCount; i++)
        if (s_dataConns[i] == fd)
            return i;
    return -1;
}

bool zarvKeepDataConnection(int fd)
{
    if (fd < 0 || s_dataConnCount >= ZARV_MAX_DATA_CONNECTIONS)
        return false;
    s_dataConns[s_dataConnCount++] = fd;
    return true;
}

bool zarvTakeDataConnection(int fd)
{
    int i = dataConnectionSlot(fd);
    if (fd < 0 || i < 0)
        return false;
    s_dataConns[i] = s_dataConns[--s_dataConnCount];
    return true;
}

bool zarvDataConnectionRoom()
{
    return s_dataConnCount < ZARV_MAX_DATA_CONNECTIONS;
}

bool zarvJobDescriptor(int fd)
{
    for (const ZarvJob &j : s_jobs)
        if (j.pid > 0 && (j.pidfd == fd || j.gateFd == fd))
            return true;
    return fd >= 0 && dataConnectionSlot(fd) >= 0;
}

bool zarvOwnDescriptor(int sock, int fd)
{
    return fd >= 0 && (fd == sock || zarvJobDescriptor(fd));
}

void zarvDropInheritedJobs(const int *keep, size_t count)
{
    for (ZarvJob &j : s_jobs)
        j = ZarvJob{-1, 0, -1, -1, -1};
    s_dataConnCount = 0;

    /* Every descriptor above the standard three goes except those kept,
     * closed range by range between them in ascending order. */
    unsigned int kept[8];
    size_t n = 0;
    for (size_t i = 0; i < count && n < sizeof(kept) / sizeof(kept[0]); i++)
        if (keep[i] > STDERR_FILENO)
            kept[n++] = static_cast<unsigned int>(keep[i]);
    std::sort(kept, kept + n);
    unsigned int from = STDERR_FILENO + 1;
    for (size_t i = 0; i < n; i++) {
        if (kept[i] > from)
            close_range(from, kept[i] - 1, 0);
        if (kept[i] >= from)
            from = kept[i] + 1;
    }
    close_range(from, ~0U, 0);
}
