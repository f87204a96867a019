/*
 * Scan jobs, USB and network: the start with its forked data process, the
 * record loop that spools page data into one file per page, the abort, and
 * deletion of spool files. Both kinds of job run the one record loop; what
 * differs (the record reader, the reply layout, whether the first record
 * opens a page, what stops a scanner) is a SpoolKind.
 *
 * Two processes write to the client connection during a job. The data
 * process holds back its first record reply until the connection process
 * has sent the start reply (one byte through a socket pair, the job's gate).
 * The connection process keeps each running job with its device handle, a
 * pidfd of its data process and its end of the gate, so an abort ends the
 * job of the handle it names and never signals a process id the system has
 * since handed to someone else. The data process closes its end of the gate
 * before the reply that ends the job, so a client that has read that reply
 * finds the handle free again, although the process may not have ended yet.
 *
 * A scanner that was started is never left feeding a job nobody reads: when
 * no data process can be made, a record reply cannot be delivered, or the
 * page data has no spool file to go to, the scanner is told to abort. A
 * spool file removed while it is written (with the scan directory, as a
 * rule) ends the job like one that cannot be created, so no data is
 * reported as spooled that no client can read.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemonHelper.h"
#include "scancommand.h"
#include "zarvnet.h"
#include "zarvpaths.h"

int filename_index = 0;

static const char ZARV_START_GATE_BYTE = 1;

static_assert(std::string_view(ZARV_JOB_BASE_FMT).starts_with(ZARV_SCAN_DIR),
              "job base names lie in the scan directory");

/* ---- pidfd of a data process ---- */

static int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

static int pidfdKill(int pidfd)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

/* ---- start gate ---- */

/* True once the connection process reports the start reply as sent; false
 * when it closed its end without that byte or the wait ran out. */
static bool awaitStartReply(int gateFd)
{
    char b = 0;
    return zarv_await_readable(gateFd, ZARV_START_GATE_TIMEOUT_MS) && read(gateFd, &b, 1) == 1 &&
           b == ZARV_START_GATE_BYTE;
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

static bool keepDataConnection(int fd)
{
    if (fd < 0 || s_dataConnCount >= ZARV_MAX_DATA_CONNECTIONS)
        return false;
    s_dataConns[s_dataConnCount++] = fd;
    return true;
}

/* Takes `fd` out of the table, which its caller closes next; false when
 * it is no open data connection of this connection. */
static bool takeDataConnection(int fd)
{
    int i = dataConnectionSlot(fd);
    if (fd < 0 || i < 0)
        return false;
    s_dataConns[i] = s_dataConns[--s_dataConnCount];
    return true;
}

bool zarvJobDescriptor(int fd)
{
    for (const ZarvJob &j : s_jobs)
        if (j.pid > 0 && (j.pidfd == fd || j.gateFd == fd))
            return true;
    return fd >= 0 && dataConnectionSlot(fd) >= 0;
}

/* In a new data process: the other jobs' descriptors are no business of it,
 * and it holds no copy of another job's data connection (`keepFd`, its own,
 * stays), so an abort's close reaches that job's scanner. */
static void dropInheritedJobs(int keepFd)
{
    for (ZarvJob &j : s_jobs)
        releaseJob(&j);
    for (int i = 0; i < s_dataConnCount; i++)
        if (s_dataConns[i] != keepFd)
            close(s_dataConns[i]);
    s_dataConnCount = 0;
}

/* ---- spool files ---- */

static void closeSpool(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int zarvOpenSpool(const char *jobBase, int page)
{
    char path[ZARV_SPOOL_PATH_LEN];
    int n = snprintf(path, sizeof(path), ZARV_SPOOL_FILE_FMT, jobBase, page);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return -1;
    /* Whatever stands at the name goes first: a link is removed itself, so
     * the page never reaches a file elsewhere, and a FIFO or device cannot
     * block the open or take the data. What cannot be removed (a directory
     * with entries, an entry planted again meanwhile) makes the exclusive
     * create fail. */
    if (unlink(path) < 0 && errno == EISDIR)
        rmdir(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

/* ---- the data process ---- */

typedef struct SpoolJob SpoolJob;

/* One record reply before it is laid out in the job's record format. */
typedef struct {
    int result;
    int length;    /* bytes of page data */
    int fileIndex; /* spool files opened before the record */
    ScanStatus st;
} SpoolReply;

/* What differs between the jobs of USB and network scanners. */
typedef struct {
    /* Reads one record into job->buf, its status into job->status and its
     * page-data length into *length; the record's result. */
    int (*readRecord)(SpoolJob *job, int *length);
    /* Sends one reply in the job's record layout; false when not delivered. */
    bool (*sendReply)(const SpoolJob *job, const SpoolReply *reply);
    /* Tells the scanner to stop a job that nobody reads any more. */
    void (*dropJob)(SpoolJob *job);
    bool firstRecordOpensPage; /* whatever the first record reports */
} SpoolKind;

struct SpoolJob {
    const SpoolKind *kind;
    int sock;
    int devfd;               /* USB: the device handle */
    ZarvSocket scanner;      /* network: the scanner and the job's data connection */
    int gateFd;              /* open while the job uses the scanner */
    const char *jobBase;
    int spoolFd;             /* current spool file, -1 when none is open */
    int pages;               /* spool files opened so far */
    int records;             /* records read so far */
    ScanStatus status;       /* USB: not reset between records */
    unsigned char *buf;      /* grown by the record reader, reused for every record */
    int capacity;            /* bytes at buf */
};

/* Tells the connection process that this job reads no more records, so its
 * handle is free for the client from the reply that follows on. */
static void leaveScanner(SpoolJob *job)
{
    if (job->gateFd >= 0)
        close(job->gateFd);
    job->gateFd = -1;
}

/* A record reply that the client does not take within the bound counts as
 * not sent, as does one to a client that is gone. */
static bool sendBounded(int sock, const void *res, size_t n)
{
    return zarv_send_within(sock, res, n, ZARV_RECORD_REPLY_TIMEOUT_MS) == static_cast<int64_t>(n);
}

/* ---- USB jobs ---- */

static int usbReadRecord(SpoolJob *job, int *length)
{
    unsigned short capacity = static_cast<unsigned short>(job->capacity); /* never above 65535 */
    unsigned short len = 0;
    int result = ScanRecord(job->devfd, &job->status, &job->buf, &capacity, &len);
    job->capacity = capacity;
    *length = len;
    return result;
}

static bool usbSendReply(const SpoolJob *job, const SpoolReply *reply)
{
    USBScanRecordRes res;
    memset(&res, 0, sizeof(res));
    res.st = reply->st;
    res.fileIndex = reply->fileIndex;
    res.dataSize = reply->length;
    res.result = reply->result;
    return sendBounded(job->sock, &res, sizeof(res));
}

static void usbDropJob(SpoolJob *job)
{
    ScanAbort(job->devfd);
}

static const SpoolKind USB_SPOOL = {usbReadRecord, usbSendReply, usbDropJob, false};

/* ---- network jobs ---- */

static int netReadRecord(SpoolJob *job, int *length)
{
    char *buf = reinterpret_cast<char *>(job->buf);
    int result = zarv_tcp_ScanRecord(job->scanner, &job->status, &buf, &job->capacity, length);
    job->buf = reinterpret_cast<unsigned char *>(buf);
    return result;
}

static bool netSendReply(const SpoolJob *job, const SpoolReply *reply)
{
    TCPRecordRes res;
    memset(&res, 0, sizeof(res));
    res.result = reply->result;
    res.bufferLen = reply->length;
    res.fileIndex = reply->fileIndex;
    res.st = reply->st;
    return sendBounded(job->sock, &res, sizeof(res));
}

/* The abort's post also closes this process's copy of the data connection. */
static void netDropJob(SpoolJob *job)
{
    zarv_http_ScanAbort(job->scanner);
}

static const SpoolKind NET_SPOOL = {netReadRecord, netSendReply, netDropJob, true};

/* ---- the record loop ---- */

/* Whether the spool file open at `fd` is no longer in the scan directory
 * (removed, as a rule with the directory): what is written to it then
 * reaches no file that a client can read. */
static bool spoolRemoved(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

/* Page data of a successful record into the current file; 9 when it has
 * nowhere to go or did not fully reach the file, 11 when the file has been
 * removed. */
static int spoolPageData(SpoolJob *job, int length)
{
    if (job->spoolFd < 0 || job->buf == nullptr || length > job->capacity)
        return SANE_STATUS_IO_ERROR;
    size_t written = zarv_write_with_retry(job->spoolFd, job->buf, static_cast<size_t>(length));
    if (spoolRemoved(job->spoolFd))
        return SANE_STATUS_ACCESS_DENIED;
    if (written != static_cast<size_t>(length))
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

/*
 * Ends a job whose page data has no spool file to go to (it cannot be
 * created, or it was removed): the scanner, if it still has records to send,
 * is told to stop first, while this process still holds the scanner; then
 * one reply with 11 and no data.
 */
static bool endUnspoolable(SpoolJob *job, SpoolReply *reply, int recordResult)
{
    if (recordResult == SANE_STATUS_GOOD)
        job->kind->dropJob(job);
    closeSpool(&job->spoolFd);
    leaveScanner(job);
    reply->st = SCAN_STATUS_OPERATION_CONTINUOUS;
    reply->length = 0;
    reply->result = SANE_STATUS_ACCESS_DENIED;
    job->kind->sendReply(job, reply);
    return false;
}

/* One record and its reply; false when the job ends with it. */
static bool spoolOneRecord(SpoolJob *job)
{
    SpoolReply reply;
    memset(&reply, 0, sizeof(reply));
    reply.fileIndex = job->pages;

    int length = 0;
    int result = job->kind->readRecord(job, &length);
    if (job->kind->firstRecordOpensPage && job->records == 0)
        job->status = SCAN_STATUS_BEGIN_OF_PAGE;
    job->records++;

    if (job->status == SCAN_STATUS_BEGIN_OF_PAGE) {
        closeSpool(&job->spoolFd); /* the previous page is complete before this reply */
        job->spoolFd = zarvOpenSpool(job->jobBase, job->pages);
        if (job->spoolFd < 0)
            return endUnspoolable(job, &reply, result);
        job->pages++;
    }

    reply.st = job->status;
    /* Nothing of the record that ends the job is written, and its reply says
     * so; a 9 with a length above 0 is thus always a write shortfall of a
     * job that goes on. */
    reply.length = result == SANE_STATUS_GOOD ? length : 0;
    reply.result = result;
    if (result == SANE_STATUS_GOOD && length > 0)
        reply.result = spoolPageData(job, length);
    if (reply.result == SANE_STATUS_ACCESS_DENIED && result == SANE_STATUS_GOOD)
        return endUnspoolable(job, &reply, result);
    if (result != SANE_STATUS_GOOD) {
        closeSpool(&job->spoolFd); /* the last page is on disk before the final reply */
        leaveScanner(job);
    }

    if (!job->kind->sendReply(job, &reply)) {
        /* Nobody reads this job any more: the scanner must not go on with it. */
        if (result == SANE_STATUS_GOOD)
            job->kind->dropJob(job);
        return false;
    }
    return result == SANE_STATUS_GOOD;
}

static void runRecordLoop(SpoolJob *job)
{
    job->spoolFd = -1;
    job->status = SCAN_STATUS_OPERATION_CONTINUOUS;
    while (spoolOneRecord(job)) {
    }
    leaveScanner(job);
    closeSpool(&job->spoolFd);
    free(job->buf);
    job->buf = nullptr;
}

/* Body of the forked data process for the job `setup`; ends it with status 0. */
[[noreturn]] static void dataProcess(SpoolJob setup, int startResult, int gateFd)
{
    setup.gateFd = gateFd;
    if (startResult == SANE_STATUS_GOOD && awaitStartReply(gateFd)) {
        ZarvReopenDbg();
        runRecordLoop(&setup);
    } else {
        close(gateFd);
    }
    _exit(0);
}

/* A job of `kind` before its data process runs it. */
static SpoolJob jobSetup(const SpoolKind *kind, int sock, const char *jobBase)
{
    SpoolJob job;
    memset(&job, 0, sizeof(job));
    job.kind = kind;
    job.sock = sock;
    job.devfd = -1;
    job.scanner.tcpFromScanner = -1;
    job.gateFd = -1;
    job.jobBase = jobBase;
    job.spoolFd = -1;
    return job;
}

/* ---- USB_SCAN_START ---- */

/*
 * Forks the data process. Returns the fork's result, with the connection's
 * end of the start gate in *gateOut and, for a started job, a pidfd of the
 * data process in *pidfdOut; -1 when no data process that this connection
 * can control exists. The gate is a socket pair, not a pipe, so that writing
 * to a data process that is already gone raises no SIGPIPE.
 */
static pid_t startDataProcess(const SpoolJob *setup, int startResult, int *gateOut, int *pidfdOut)
{
    int gate[2];
    *gateOut = -1;
    *pidfdOut = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        dropInheritedJobs(setup->scanner.tcpFromScanner);
        dataProcess(*setup, startResult, gate[0]);
    }
    close(gate[0]);
    if (pid < 0) {
        close(gate[1]);
        return pid;
    }
    /* A failed start's child ends at once and is no job to keep. A started
     * job's child waits on the gate, so it is alive and not yet reaped. */
    if (startResult == SANE_STATUS_GOOD) {
        *pidfdOut = pidfdOpen(pid);
        if (*pidfdOut < 0) {
            kill(pid, SIGKILL); /* a job no abort could stop: end it before it starts */
            close(gate[1]);
            return -1;
        }
    }
    *gateOut = gate[1];
    return pid;
}

/* Lets the data process begin (`go`; the job keeps its end of the gate),
 * or lets it end unstarted. */
static void releaseStartGate(int gateFd, bool go)
{
    if (gateFd < 0)
        return;
    if (go) {
        send(gateFd, &ZARV_START_GATE_BYTE, 1, MSG_NOSIGNAL);
        return;
    }
    close(gateFd);
}

/* Starts the scanner and its data process; the start reply's result. */
static int startJob(int sock, int devfd, const char *jobBase, int *gateOut)
{
    *gateOut = -1;
    /* A handle serves one job at a time, and its scanner is not asked twice. */
    if (zarvJobRunsOn(devfd))
        return SANE_STATUS_DEVICE_BUSY;
    if (freeJobSlot() == nullptr)
        return SANE_STATUS_NO_MEM; /* no room to keep another job */
    int result = ScanStart(devfd);
    int pidfd = -1;
    SpoolJob setup = jobSetup(&USB_SPOOL, sock, jobBase);
    setup.devfd = devfd;
    pid_t pid = startDataProcess(&setup, result, gateOut, &pidfd);
    if (pid < 0) {
        if (result == SANE_STATUS_GOOD)
            ScanAbort(devfd); /* started, but nobody will read its records */
        return SANE_STATUS_NO_MEM;
    }
    if (pidfd >= 0)
        zarvAddJob(devfd, pid, pidfd, *gateOut); /* a slot was checked free above */
    return result;
}

void cmdUsbScanStart(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    USBScanStartRes res;
    memset(&res, 0, sizeof(res));
    snprintf(res.fileName, sizeof(res.fileName), ZARV_JOB_BASE_FMT, static_cast<int>(getpid()),
             filename_index);
    filename_index++;

    int gate = -1;
    res.result = startJob(sock, req->common.devfd, res.fileName, &gate);
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
    releaseStartGate(gate, res.result == SANE_STATUS_GOOD);
}

/* ---- USB_SCAN_ABORT ---- */

/* Kills the job of `devfd`, if one still runs, and waits for its end so it
 * cannot create a spool file after the deletion. */
static void killJobOf(int devfd)
{
    ZarvJob *job = jobOf(devfd);
    if (job == nullptr)
        return;
    if (pidfdKill(job->pidfd) == 0)
        zarv_await_readable(job->pidfd, ZARV_ABORT_REAP_TIMEOUT_MS); /* readable once ended */
    releaseJob(job);
}

void cmdUsbScanAbort(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->scanAbort)))
        return;
    int result = ScanAbort(req->scanAbort.devfd);
    killJobOf(req->scanAbort.devfd);

    char pattern[ZARV_FILENAME_LEN + 1];
    zarvCopyField(pattern, req->scanAbort.fileName, ZARV_FILENAME_LEN);
    char scanDir[sizeof(ZARV_SCAN_DIR)];
    memcpy(scanDir, ZARV_SCAN_DIR, sizeof(scanDir));
    deleteFileList(scanDir, pattern);

    serverTcpSendWithRetry(sock, &result, sizeof(result), 0);
}

/* ---- TCP_SCAN_START ---- */

/*
 * Takes the client-named descriptor of a start or abort: a data connection
 * of this connection leaves the table (its caller closes it next); any other
 * descriptor becomes -1, so nothing of the client's choosing is closed.
 */
static int takeNamedDataConnection(int fd)
{
    if (!takeDataConnection(fd))
        return -1;
    return fd;
}

/* A job still reading from a data connection that a start closes can no
 * longer be named: the number may come back with the next descriptor. */
static void unnameJobOf(int fd)
{
    ZarvJob *job = fd >= 0 ? jobOf(fd) : nullptr;
    if (job != nullptr)
        job->devfd = ZARV_UNNAMED_JOB;
}

/* Starts the network scan and its data process; the start reply's result.
 * The data connection, on success, is left in scanner->tcpFromScanner. */
static int startNetJob(int sock, ZarvSocket *scanner, SettingInfo *info, const char *jobBase, int *gateOut)
{
    *gateOut = -1;
    if (freeJobSlot() == nullptr || s_dataConnCount >= ZARV_MAX_DATA_CONNECTIONS) {
        if (scanner->tcpFromScanner >= 0)
            zarv_close_tcp(scanner->tcpFromScanner); /* closed first, as by every start */
        scanner->tcpFromScanner = -1;
        return SANE_STATUS_NO_MEM; /* no room to keep another job */
    }
    int result = zarv_http_ScanStart(scanner, info);
    if (result == SANE_STATUS_GOOD)
        keepDataConnection(scanner->tcpFromScanner); /* room was checked above */
    int pidfd = -1;
    SpoolJob setup = jobSetup(&NET_SPOOL, sock, jobBase);
    setup.scanner = *scanner;
    pid_t pid = startDataProcess(&setup, result, gateOut, &pidfd);
    if (pid < 0) {
        if (result == SANE_STATUS_GOOD) {
            /* Started, but nobody will read its records. */
            takeDataConnection(scanner->tcpFromScanner);
            zarv_http_ScanAbort(*scanner);
        }
        return SANE_STATUS_NO_MEM;
    }
    if (pidfd >= 0)
        zarvAddJob(scanner->tcpFromScanner, pid, pidfd, *gateOut); /* a slot was checked free above */
    return result;
}

void cmdTcpScanStart(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpScanStart)))
        return;
    ZarvSocket scanner = req->tcpScanStart.socket;
    SettingInfo info = req->tcpScanStart.info;
    scanner.tcpFromScanner = takeNamedDataConnection(scanner.tcpFromScanner);
    unnameJobOf(scanner.tcpFromScanner); /* the start closes that descriptor first */

    TCPScanStartRes res;
    memset(&res, 0, sizeof(res));
    snprintf(res.fileName, sizeof(res.fileName), ZARV_JOB_BASE_FMT, static_cast<int>(getpid()),
             filename_index);
    filename_index++;

    int gate = -1;
    res.result = startNetJob(sock, &scanner, &info, res.fileName, &gate);
    res.socketDataFd = scanner.tcpFromScanner;
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
    releaseStartGate(gate, res.result == SANE_STATUS_GOOD);
}

/* ---- TCP_SCAN_ABORT ---- */

/*
 * The job ends before the scanner is told: the post may wait out its
 * time-out on a scanner that does not answer, and a job left running
 * meanwhile would go on spooling whatever the scanner still sends, at line
 * rate, into files the abort then deletes.
 */
void cmdTcpScanAbort(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpScanAbort)))
        return;
    ZarvSocket scanner = req->tcpScanAbort.socket;
    int dataFd = takeNamedDataConnection(scanner.tcpFromScanner);
    scanner.tcpFromScanner = dataFd;
    if (dataFd >= 0)
        killJobOf(dataFd); /* the job of that data connection, if one still runs */
    int result = zarv_http_ScanAbort(scanner); /* closes this process's copy */

    char pattern[ZARV_FILENAME_LEN + 1];
    zarvCopyField(pattern, req->tcpScanAbort.fileName, ZARV_FILENAME_LEN);
    char scanDir[sizeof(ZARV_SCAN_DIR)];
    memcpy(scanDir, ZARV_SCAN_DIR, sizeof(scanDir));
    deleteFileList(scanDir, pattern);

    serverTcpSendWithRetry(sock, &result, sizeof(result), 0);
}

/* ---- deletion ---- */

/* Whether the directory open at `dirFd` is the scan directory itself. */
static bool isScanDir(int dirFd)
{
    struct stat dir, scan;
    return fstat(dirFd, &dir) == 0 && stat(ZARV_SCAN_DIR, &scan) == 0 && dir.st_dev == scan.st_dev &&
           dir.st_ino == scan.st_ino;
}

/* The variant marker switches the exchanges of every process at once, a
 * running job's included; neither deletion path ever removes it. */
static bool isVariantMarker(int dirFd, const char *name)
{
    return strcmp(name, ZARV_KW_MARKER_NAME) == 0 && isScanDir(dirFd);
}

int deleteFileList(char *basePath, char *subStr)
{
    if (subStr == nullptr || subStr[0] == '\0')
        return 0;
    DIR *dir = opendir(basePath);
    if (dir == nullptr)
        return -1;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type != DT_REG)
            continue;
        char path[ZARV_SPOOL_PATH_LEN];
        int n = snprintf(path, sizeof(path), "%s/%s", basePath, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
            continue; /* a truncated path would name another file */
        if (strstr(path, subStr) != nullptr && !isVariantMarker(dirfd(dir), e->d_name))
            unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
    return 0;
}

/* Whether `dirPath` (resolved) is the scan directory or lies below it. */
static bool insideScanDir(const char *dirPath)
{
    char scanReal[PATH_MAX];
    if (realpath(ZARV_SCAN_DIR, scanReal) == nullptr)
        return false;
    size_t n = strlen(scanReal);
    return strncmp(dirPath, scanReal, n) == 0 && (dirPath[n] == '\0' || dirPath[n] == '/');
}

/* Real location of the directory open at `dirFd`, as the kernel sees it. */
static bool descriptorPath(int dirFd, char *out, size_t outLen)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirFd);
    ssize_t n = readlink(link, out, outLen - 1);
    if (n <= 0)
        return false;
    out[n] = '\0';
    return true;
}

/*
 * Splits `fileName` into its parent directory and last component, and opens
 * the parent, following every link on the way (the last component is never
 * followed). Returns the directory descriptor, or -1 for a name without a
 * usable last component or a parent that cannot be opened.
 */
static int openParent(const char *fileName, const char **base)
{
    const char *slash = strrchr(fileName, '/');
    *base = slash != nullptr ? slash + 1 : fileName;
    if (**base == '\0' || strcmp(*base, ".") == 0 || strcmp(*base, "..") == 0)
        return -1;
    char parent[ZARV_FILENAME_LEN + 1];
    if (slash == nullptr)
        snprintf(parent, sizeof(parent), ".");
    else if (slash == fileName)
        snprintf(parent, sizeof(parent), "/");
    else
        snprintf(parent, sizeof(parent), "%.*s", static_cast<int>(slash - fileName), fileName);
    return open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int zarvRemoveScanEntry(const char *fileName)
{
    const char *base = nullptr;
    int dirFd = openParent(fileName, &base);
    if (dirFd < 0)
        return 1;
    /* The check names the directory actually held open, so the removal
     * below acts on what was checked even if a path component changes. */
    char real[PATH_MAX];
    int rc = 1;
    if (descriptorPath(dirFd, real, sizeof(real)) && insideScanDir(real) &&
        !isVariantMarker(dirFd, base)) {
        rc = unlinkat(dirFd, base, 0);
        if (rc < 0 && errno == EISDIR)
            rc = unlinkat(dirFd, base, AT_REMOVEDIR);
        rc = rc < 0 ? -1 : 0;
    }
    close(dirFd);
    return rc;
}

void cmdDeleteFile(int sock, const ZarvRequest *req, ssize_t len)
{
    (void)sock; /* this command never answers */
    if (!zarv_request_whole(len, sizeof(req->deleteFile)))
        return;
    char name[ZARV_FILENAME_LEN + 1];
    zarvCopyField(name, req->deleteFile.fileName, ZARV_FILENAME_LEN);
    zarvRemoveScanEntry(name);
}
