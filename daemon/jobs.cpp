/*
 * Scan jobs, USB and network, as the connection process sees them: the
 * start with its forked data process, and the abort.
 *
 * Two processes write to the client connection during a job. The data
 * process holds back its first record reply until the connection process
 * has sent the start reply (one byte through a socket pair, the job's gate).
 * The connection process keeps each running job in its job table, so an
 * abort ends the job of the handle it names. A scanner that was started is
 * never left feeding a job nobody reads: when no data process can be made,
 * the scanner is told to abort.
 */
#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemonHelper.h"
#include "scancommand.h"
#include "zarvnet.h"

static int pidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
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
        const int keep[] = {setup->sock, setup->devfd, setup->scanner.tcpFromScanner, gate[0]};
        zarvDropInheritedJobs(keep, sizeof(keep) / sizeof(keep[0]));
        zarvDataProcess(*setup, startResult, gate[0]);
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
    /* A handle serves one job at a time, and its scanner is not asked twice;
     * nor is a scanner that another handle holds. */
    if (zarvJobRunsOn(devfd))
        return SANE_STATUS_DEVICE_BUSY;
    if (!zarvJobRoom())
        return SANE_STATUS_NO_MEM; /* no room to keep another job */
    ZarvDeviceAccess access = zarvAccessDevice(devfd);
    if (access == ZARV_DEVICE_BUSY)
        return SANE_STATUS_DEVICE_BUSY;
    int result = ScanStart(devfd);
    int pidfd = -1;
    SpoolJob setup = zarvJobSetup(&USB_SPOOL, sock, jobBase);
    setup.devfd = devfd;
    pid_t pid = startDataProcess(&setup, result, gateOut, &pidfd);
    if (pid < 0) {
        if (result == SANE_STATUS_GOOD)
            ScanAbort(devfd); /* started, but nobody will read its records */
        result = SANE_STATUS_NO_MEM;
    } else if (pidfd >= 0) {
        zarvAddJob(devfd, pid, pidfd, *gateOut, -1); /* a slot was checked free above */
    }
    zarvFinishAccess(devfd, access, result == SANE_STATUS_GOOD); /* a start holds the device */
    return result;
}

void cmdUsbScanStart(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    USBScanStartRes res;
    memset(&res, 0, sizeof(res));
    zarvNextJobBase(res.fileName, sizeof(res.fileName));

    int gate = -1;
    res.result = startJob(sock, req->common.devfd, res.fileName, &gate);
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
    releaseStartGate(gate, res.result == SANE_STATUS_GOOD);
}

/* ---- USB_SCAN_ABORT ---- */

/*
 * An abort on a device that another handle holds is busy at once: its reset
 * would end the other client's job, and the files it names are no job of
 * this handle's. The job's files go only once its data process has ended, so
 * that no page file is created after the deletion.
 */
void cmdUsbScanAbort(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->scanAbort)))
        return;
    int devfd = req->scanAbort.devfd;
    int result = SANE_STATUS_DEVICE_BUSY;
    ZarvDeviceAccess access = zarvAccessDevice(devfd);
    if (access != ZARV_DEVICE_BUSY) {
        result = ScanAbort(devfd);
        zarvKillJobOf(devfd);
        zarvDeleteJobFiles(req->scanAbort.fileName);
        zarvFinishAccess(devfd, access, false);
    }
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
    if (!zarvTakeDataConnection(fd))
        return -1;
    return fd;
}

/* Starts the network scan and its data process; the start reply's result.
 * The data connection, on success, is left in scanner->tcpFromScanner. */
static int startNetJob(int sock, ZarvSocket *scanner, SettingInfo *info, const char *jobBase, int *gateOut)
{
    *gateOut = -1;
    if (!zarvJobRoom() || !zarvDataConnectionRoom()) {
        if (scanner->tcpFromScanner >= 0)
            zarv_close_tcp(scanner->tcpFromScanner); /* closed first, as by every start */
        scanner->tcpFromScanner = -1;
        return SANE_STATUS_NO_MEM; /* no room to keep another job */
    }
    int result = zarv_http_ScanStart(scanner, info);
    if (result == SANE_STATUS_GOOD)
        zarvKeepDataConnection(scanner->tcpFromScanner); /* room was checked above */
    int pidfd = -1;
    SpoolJob setup = zarvJobSetup(&NET_SPOOL, sock, jobBase);
    setup.scanner = *scanner;
    pid_t pid = startDataProcess(&setup, result, gateOut, &pidfd);
    if (pid < 0) {
        if (result == SANE_STATUS_GOOD) {
            /* Started, but nobody will read its records. */
            zarvTakeDataConnection(scanner->tcpFromScanner);
            zarv_http_ScanAbort(*scanner);
        }
        return SANE_STATUS_NO_MEM;
    }
    if (pidfd >= 0)
        zarvAddJob(scanner->tcpFromScanner, pid, pidfd, *gateOut, scanner->tcpFromScanner); /* a slot was checked free above */
    return result;
}

void cmdTcpScanStart(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpScanStart)))
        return;
    ZarvSocket scanner = req->tcpScanStart.socket;
    SettingInfo info = req->tcpScanStart.info;
    scanner.tcpFromScanner = takeNamedDataConnection(scanner.tcpFromScanner);
    zarvUnnameJobOf(scanner.tcpFromScanner); /* the start closes that descriptor first */

    TCPScanStartRes res;
    memset(&res, 0, sizeof(res));
    zarvNextJobBase(res.fileName, sizeof(res.fileName));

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
        zarvKillJobOf(dataFd); /* the job of that data connection, if one still runs */
    int result = zarv_http_ScanAbort(scanner); /* closes this process's copy */

    zarvDeleteJobFiles(req->tcpScanAbort.fileName);

    serverTcpSendWithRetry(sock, &result, sizeof(result), 0);
}
