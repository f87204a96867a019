/*
 * The running jobs of one connection process and the data connections of
 * its network jobs: what an abort may end, what a start must wait for, and
 * which descriptors no client handle may close.
 *
 * A job is kept with a pidfd of its data process, never its process id, so
 * ending it can never signal a process that the system has since handed the
 * same id.
 */
#include <climits>
#include <csignal>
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
            releaseJob(&j);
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

bool zarvAddJob(int devfd, pid_t pid, int pidfd, int gateFd)
{
    ZarvJob *slot = freeJobSlot();
    if (slot == nullptr || pid <= 0 || pidfd < 0)
        return false;
    slot->devfd = devfd;
    slot->pid = pid;
    slot->pidfd = pidfd;
    slot->gateFd = gateFd;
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
    releaseJob(job);
}

void zarvUnnameJobOf(int fd)
{
    ZarvJob *job = fd >= 0 ? jobOf(fd) : nullptr;
    if (job != nullptr)
        job->devfd = ZARV_UNNAMED_JOB;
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

void zarvDropInheritedJobs(int keepFd)
{
    for (ZarvJob &j : s_jobs)
        releaseJob(&j);
    for (int i = 0; i < s_dataConnCount; i++)
        if (s_dataConns[i] != keepFd)
            close(s_dataConns[i]);
    s_dataConnCount = 0;
}
