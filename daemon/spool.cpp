/*
 * USB scan jobs: the start with its forked data process, the record loop
 * that spools page data into one file per page, the abort, and deletion of
 * spool files.
 *
 * Two processes write to the client connection during a job. The data
 * process holds back its first record reply until the connection process
 * has sent the start reply (one byte through a socket pair), and the connection
 * process keeps a pidfd of its data process, so an abort can never signal a
 * process id the system has since handed to someone else.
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
#include "zarvpaths.h"

pid_t dataProcPid = 0;
int dataProcPidFd = -1;
int filename_index = 0;

static const char ZARV_START_GATE_BYTE = 1;

static_assert(std::string_view(ZARV_JOB_BASE_FMT).starts_with(ZARV_SCAN_DIR),
              "job base names lie in the scan directory");

/* ---- pidfd of the data process ---- */

static int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

static int pidfdKill(int pidfd)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

static void forgetDataProcess()
{
    if (dataProcPidFd >= 0)
        close(dataProcPidFd);
    dataProcPidFd = -1;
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

typedef struct {
    int sock;
    int devfd;
    const char *jobBase;
    int spoolFd;             /* current spool file, -1 when none is open */
    int pages;               /* spool files opened so far */
    ScanStatus status;       /* not reset between records */
    unsigned char *buf;      /* grown by ScanRecord */
    unsigned short capacity;
} SpoolJob;

/* Page data of a successful record into the current file; 9 when it has
 * nowhere to go or did not fully reach the file. */
static int spoolPageData(SpoolJob *job, unsigned short length)
{
    if (job->spoolFd < 0 || job->buf == nullptr || length > job->capacity)
        return SANE_STATUS_IO_ERROR;
    if (zarv_write_with_retry(job->spoolFd, job->buf, length) != length)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

/* One record and its reply; false when the job ends with it. */
static bool spoolOneRecord(SpoolJob *job)
{
    USBScanRecordRes res;
    memset(&res, 0, sizeof(res));
    res.fileIndex = job->pages;

    unsigned short length = 0;
    int result = ScanRecord(job->devfd, &job->status, &job->buf, &job->capacity, &length);

    if (job->status == SCAN_STATUS_BEGIN_OF_PAGE) {
        closeSpool(&job->spoolFd); /* the previous page is complete before this reply */
        job->spoolFd = zarvOpenSpool(job->jobBase, job->pages);
        if (job->spoolFd < 0) {
            res.st = SCAN_STATUS_OPERATION_CONTINUOUS;
            res.result = SANE_STATUS_ACCESS_DENIED;
            serverTcpSendWithRetry(job->sock, &res, sizeof(res), 0);
            return false;
        }
        job->pages++;
    }

    res.st = job->status;
    /* Nothing of the record that ends the job is written, and its reply says
     * so; a 9 with a length above 0 is thus always a write shortfall of a
     * job that goes on. */
    res.dataSize = result == SANE_STATUS_GOOD ? length : 0;
    res.result = result;
    if (result == SANE_STATUS_GOOD && length > 0)
        res.result = spoolPageData(job, length);
    if (result != SANE_STATUS_GOOD)
        closeSpool(&job->spoolFd); /* the last page is on disk before the final reply */

    if (serverTcpSendWithRetry(job->sock, &res, sizeof(res), 0) != sizeof(res))
        return false;
    return result == SANE_STATUS_GOOD;
}

static void runRecordLoop(int sock, int devfd, const char *jobBase)
{
    SpoolJob job;
    memset(&job, 0, sizeof(job));
    job.sock = sock;
    job.devfd = devfd;
    job.jobBase = jobBase;
    job.spoolFd = -1;
    job.status = SCAN_STATUS_OPERATION_CONTINUOUS;

    while (spoolOneRecord(&job)) {
    }
    closeSpool(&job.spoolFd);
    free(job.buf);
}

/* Body of the forked data process; ends it with status 0. */
[[noreturn]] static void dataProcess(int sock, int devfd, int startResult, const char *jobBase,
                                     int gateFd)
{
    if (startResult == SANE_STATUS_GOOD && awaitStartReply(gateFd)) {
        close(gateFd);
        ZarvReopenDbg();
        runRecordLoop(sock, devfd, jobBase);
    } else {
        close(gateFd);
    }
    _exit(0);
}

/* ---- USB_SCAN_START ---- */

/*
 * Forks the data process. Returns the fork's result, with the connection's
 * end of the start gate in *gateOut, or -1 when no data process that this
 * connection can control exists. The gate is a socket pair, not a pipe, so
 * that writing to a data process that is already gone raises no SIGPIPE.
 */
static pid_t startDataProcess(int sock, int devfd, int startResult, const char *jobBase,
                              int *gateOut)
{
    int gate[2];
    *gateOut = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        dataProcess(sock, devfd, startResult, jobBase, gate[0]);
    }
    close(gate[0]);
    if (pid < 0) {
        close(gate[1]);
        return pid;
    }
    /* A started job's child waits on the gate, so it is alive and not yet
     * reaped; a failed start's child may already be gone (ESRCH). */
    dataProcPidFd = pidfdOpen(pid);
    if (dataProcPidFd < 0 && startResult == SANE_STATUS_GOOD) {
        kill(pid, SIGKILL); /* a job no abort could stop: end it before it starts */
        close(gate[1]);
        return -1;
    }
    *gateOut = gate[1];
    return pid;
}

/* Lets the data process begin (`go`), or lets it end unstarted. */
static void releaseStartGate(int gateFd, bool go)
{
    if (gateFd < 0)
        return;
    if (go)
        send(gateFd, &ZARV_START_GATE_BYTE, 1, MSG_NOSIGNAL);
    close(gateFd);
}

void cmdUsbScanStart(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    int devfd = req->common.devfd;
    int result = ScanStart(devfd);

    USBScanStartRes res;
    memset(&res, 0, sizeof(res));
    snprintf(res.fileName, sizeof(res.fileName), ZARV_JOB_BASE_FMT, static_cast<int>(getpid()),
             filename_index);
    filename_index++;

    forgetDataProcess(); /* a new start replaces the previous job */
    int gate = -1;
    dataProcPid = startDataProcess(sock, devfd, result, res.fileName, &gate);
    res.result = dataProcPid < 0 ? SANE_STATUS_NO_MEM : result;

    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
    releaseStartGate(gate, result == SANE_STATUS_GOOD);
}

/* ---- USB_SCAN_ABORT ---- */

/* Kills the latest data process, if it still runs, and waits for its end so
 * it cannot create a spool file after the deletion. */
static void killDataProcess()
{
    if (dataProcPid > 0 && dataProcPidFd >= 0 && pidfdKill(dataProcPidFd) == 0)
        zarv_await_readable(dataProcPidFd, ZARV_ABORT_REAP_TIMEOUT_MS); /* readable once ended */
    forgetDataProcess();
    dataProcPid = 0;
}

void cmdUsbScanAbort(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->scanAbort)))
        return;
    int result = ScanAbort(req->scanAbort.devfd);
    killDataProcess();

    char pattern[ZARV_FILENAME_LEN + 1];
    zarvCopyField(pattern, req->scanAbort.fileName, ZARV_FILENAME_LEN);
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
