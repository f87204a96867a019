/*
 * The data process of a scan job: it waits for the start reply to be sent,
 * then reads the job's records from the scanner, spools their page data into
 * one file per page and answers each with a record reply. Both kinds of job
 * run the one record loop; what differs (the record reader, the reply
 * layout, whether the first record opens a page, what stops a scanner) is a
 * SpoolKind.
 *
 * A scanner that was started is never left feeding a job nobody reads: when
 * a record reply cannot be delivered, or the page data has no spool file to
 * go to, the scanner is told to abort. A spool file removed while it is
 * written (with the scan directory, as a rule) ends the job like one that
 * cannot be created, so no data is reported as spooled that no client can
 * read. The data process closes its end of the job's gate before the reply
 * that ends the job, so a client that has read that reply finds the handle
 * free again, although the process may not have ended yet.
 */
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "daemonHelper.h"
#include "scancommand.h"
#include "zarvnet.h"

/* True once the connection process reports the start reply as sent; false
 * when it closed its end without that byte or the wait ran out. */
static bool awaitStartReply(int gateFd)
{
    char b = 0;
    return zarv_await_readable(gateFd, ZARV_START_GATE_TIMEOUT_MS) && read(gateFd, &b, 1) == 1 &&
           b == ZARV_START_GATE_BYTE;
}

static void closeSpool(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* Tells the connection process that this job reads no more records, so its
 * handle is free for the client from the reply that follows on, and lets go
 * of this process's copy of the device handle or data connection: a client
 * that has closed its handle finds the device free once it has read that
 * reply, and the scanner sees the data connection end as soon as the
 * connection process closes its own copy. */
static void leaveScanner(SpoolJob *job)
{
    if (job->gateFd >= 0)
        close(job->gateFd);
    job->gateFd = -1;
    if (job->devfd > 0)
        close(job->devfd);
    job->devfd = -1;
    if (job->scanner.tcpFromScanner >= 0)
        close(job->scanner.tcpFromScanner);
    job->scanner.tcpFromScanner = -1;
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

const SpoolKind USB_SPOOL = {usbReadRecord, usbSendReply, usbDropJob, false};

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
    job->scanner.tcpFromScanner = -1;
}

const SpoolKind NET_SPOOL = {netReadRecord, netSendReply, netDropJob, true};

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

[[noreturn]] void zarvDataProcess(SpoolJob setup, int startResult, int gateFd)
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

SpoolJob zarvJobSetup(const SpoolKind *kind, int sock, const char *jobBase)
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
