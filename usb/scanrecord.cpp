/*
 * Scan record reads of a running job on endpoint 0x82: each record's header
 * and body, and the page data of a data record straight into the caller's
 * buffer, which grows when the data does not fit.
 *
 * A record read takes as a record only a message with the scan record
 * header, reports an abort answer as a cancelled job, and passes over
 * anything else within its own time-out; a halted endpoint is cleared and
 * read again within that same time-out.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "scancommand.h"
#include "scanmessage.h"
#include "zarvusb.h"

/*
 * A job's read that failed on a halted IN endpoint clears the halt, so the
 * scanner can go on with the job; a short pause keeps a scanner that halts
 * again at once from holding the reader in a tight loop. False when there
 * was no halt or it could not be cleared.
 */
static bool cleared_stall(int h)
{
    if (!zarv_bulk_stalled() || zarv_clear_halt(h, ZARV_EP_IN) != SANE_STATUS_GOOD)
        return false;
    struct timespec pause = {0, SCAN_STALL_PAUSE_NS};
    nanosleep(&pause, nullptr);
    return true;
}

unsigned char *getScanBuffer(unsigned char *buf, unsigned int dwNeedSize)
{
    return static_cast<unsigned char *>(realloc(buf, dwNeedSize));
}

int ReadWithRetry(int fd, char *lpBuffer, unsigned int dwBytesToRead)
{
    unsigned int remaining = dwBytesToRead;
    unsigned int total = 0;
    int tries = SCAN_PAGE_READ_TRIES;
    while (tries > 0 && remaining > 0) {
        int n = zarv_bulk_read(fd, lpBuffer + total, static_cast<int>(remaining), SCAN_RECORD_TIMEOUT_MS);
        if (n > 0 && static_cast<unsigned int>(n) >= remaining)
            return SANE_STATUS_GOOD;
        if (n > 0) {
            total += static_cast<unsigned int>(n);
            remaining -= static_cast<unsigned int>(n);
        }
        if (n == 0)
            cleared_stall(fd); /* the next try finds the endpoint going again */
        tries--;
    }
    return remaining > 0 ? SANE_STATUS_IO_ERROR : SANE_STATUS_GOOD;
}

static int status_result(unsigned char status)
{
    switch (status) {
    case SCAN_STATUS_OPERATION_CONTINUOUS:
    case SCAN_STATUS_END_OF_PAGE:
    case SCAN_STATUS_BEGIN_OF_SCAN:
    case SCAN_STATUS_BEGIN_OF_PAGE:
        return SANE_STATUS_GOOD;
    case SCAN_STATUS_END_OF_DATA:
        return SANE_STATUS_EOF;
    case SCAN_STATUS_ABORTED_OUT_OF_MEMORY:
        return SANE_STATUS_NO_MEM;
    case SCAN_STATUS_ABORTED_BY_REQUEST:
    case SCAN_STATUS_ABORTED_BY_DEVICE:
        return SANE_STATUS_CANCELLED;
    case SCAN_STATUS_ABORTED_PAPER_JAM:
        return SANE_STATUS_JAMMED;
    default:
        return SANE_STATUS_INVAL;
    }
}

/*
 * Page data of a data record, straight into the caller's buffer. The buffer
 * grows only when the data does not fit; when growing fails the old block
 * stays the caller's, untouched.
 */
static int read_page_data(int h, unsigned short dataSize, unsigned char **pBuffer,
                          unsigned short *bufSize, unsigned short *readSize)
{
    if (dataSize < SCAN_RECORD_BODY_LEN)
        return SANE_STATUS_IO_ERROR; /* no valid page length */
    unsigned short length = static_cast<unsigned short>(dataSize - SCAN_RECORD_BODY_LEN);
    if (length > *bufSize) {
        unsigned char *grown = getScanBuffer(*pBuffer, length);
        if (grown == nullptr)
            return SANE_STATUS_NO_MEM;
        *pBuffer = grown;
        *bufSize = length;
    }
    int st = ReadWithRetry(h, reinterpret_cast<char *>(*pBuffer), length);
    *readSize = length;
    return st;
}

/* Judges a record whose header and body are in `area`. */
static int finish_record(int h, const unsigned char *area, ScanStatus *scanStatus,
                         unsigned char **pBuffer, unsigned short *bufSize, unsigned short *readSize)
{
    if (message_is(area, SCAN_CODE_ABORT))
        return SANE_STATUS_CANCELLED;
    unsigned short dataSize = header_data_size(area);
    if (dataSize == 0)
        return SANE_STATUS_GOOD; /* nothing arrived: the caller keeps the last status */
    unsigned char status = area[offsetof(ResScanRecord, status)];
    *scanStatus = static_cast<ScanStatus>(status);
    if (status != SCAN_STATUS_OPERATION_CONTINUOUS)
        return status_result(status);
    return read_page_data(h, dataSize, pBuffer, bufSize, readSize);
}

/*
 * Reads the next record's header and body into `area` (cleared), passing
 * over every message that is neither a scan record nor an abort answer
 * within the record read's time-out. Returns the bytes of the message kept,
 * 0 when nothing arrived (also when only such messages did), or -1 when a
 * read failed. A halted endpoint is cleared and read again within the same
 * time-out. The KW variant reads the 8-byte header, then the body.
 */
static int read_record_head(int h, bool kw, unsigned char *area)
{
    long long deadline = zarv_monotonic_ms() + SCAN_RECORD_TIMEOUT_MS;
    int timeout = SCAN_RECORD_TIMEOUT_MS;
    bool whole = !kw;
    for (;;) {
        memset(area, 0, SCAN_RECORD_AREA_LEN);
        int n = whole ? read_message(h, area, SCAN_RES_BUF_LEN, timeout)
                      : zarv_bulk_read(h, area, sizeof(ResCommon), timeout);
        if (n == 0 && ms_left(deadline) > 0 && cleared_stall(h)) {
            /* A halt is no end of the wait: read again in the time left. */
            timeout = ms_left(deadline);
            if (timeout > 0)
                continue;
        }
        if (n <= 0)
            return n;
        if (message_is(area, SCAN_CODE_ABORT))
            return n;
        if (message_is(area, SCAN_CODE_RECORD)) {
            unsigned short dataSize = header_data_size(area);
            if (kw && n == static_cast<int>(sizeof(ResCommon)) && dataSize != 0) {
                int body = dataSize < SCAN_RECORD_BODY_LEN ? dataSize : SCAN_RECORD_BODY_LEN;
                if (zarv_bulk_read(h, area + sizeof(ResCommon), body, SCAN_RECORD_TIMEOUT_MS) < 0)
                    return -1;
            }
            return n;
        }
        /* A stray answer or page bytes: not this job's record. */
        whole = true;
        timeout = ms_left(deadline);
        if (timeout == 0) {
            memset(area, 0, SCAN_RECORD_AREA_LEN);
            return 0;
        }
    }
}

static int read_record(int h, bool kw, ScanStatus *scanStatus, unsigned char **pBuffer,
                       unsigned short *bufSize, unsigned short *readSize)
{
    unsigned char area[SCAN_RECORD_AREA_LEN];
    if (read_record_head(h, kw, area) < 0)
        return SANE_STATUS_IO_ERROR;
    /* Nothing arrived: the area is cleared and the record changes nothing. */
    return finish_record(h, area, scanStatus, pBuffer, bufSize, readSize);
}

int ScanRecord(int m_pDeviceHandle, ScanStatus *scanStatus, unsigned char **pBuffer,
               unsigned short *bufSize, unsigned short *readSize)
{
    if (CheckIsKW())
        return ScanRecordForKw(m_pDeviceHandle, scanStatus, pBuffer, bufSize, readSize);
    return read_record(m_pDeviceHandle, false, scanStatus, pBuffer, bufSize, readSize);
}

int ScanRecordForKw(int m_pDeviceHandle, ScanStatus *scanStatus, unsigned char **pBuffer,
                    unsigned short *bufSize, unsigned short *readSize)
{
    return read_record(m_pDeviceHandle, true, scanStatus, pBuffer, bufSize, readSize);
}
