/*
 * Scanner command protocol: each command writes its request to endpoint 0x02
 * and reads the answer from 0x82 into the process-wide response buffer.
 *
 * The IN endpoint is shared with a running scan job and with other handles
 * on the same scanner, so a read may meet messages meant for someone else.
 * An exchange takes as its answer only a message that begins like one
 * (1B 53, or 1B 44 for power-on); left-over scan records and one unread
 * abort answer are passed over before it, and anything else (page bytes a
 * killed job left behind) is passed over until the exchange's time-out has
 * run out. A record read takes as a record only a message with the scan
 * record header, reports an abort answer as a cancelled job, and passes
 * over anything else within its own time-out.
 */
#include "scancommand.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zarvio.h"
#include "zarvusb.h"

unsigned char m_ResComBuf[SCAN_RES_BUF_LEN];

static_assert(SCAN_RES_MAX_BODY == 192, "response body bound");
static_assert(SCAN_RECORD_WIRE_LEN <= SCAN_RECORD_AREA_LEN, "record area");
static_assert(sizeof(ResCommon) + SCAN_RES_MAX_BODY <= SCAN_RECORD_AREA_LEN, "stray answers fit the record area");

/* ---- message helpers ---- */

static bool message_is(const unsigned char *msg, unsigned char code)
{
    return msg[0] == SCAN_CMD_START && msg[1] == SCAN_CMD_CLASS && msg[2] == code;
}

/* Whether `msg` begins like a message of the scanner: ESC and a command class. */
static bool message_start(const unsigned char *msg)
{
    return msg[0] == SCAN_CMD_START && (msg[1] == SCAN_CMD_CLASS || msg[1] == SCAN_CMD_CLASS_POWER);
}

/* Milliseconds left until `deadline`, 0 once it has passed. */
static int ms_left(long long deadline)
{
    long long left = deadline - zarv_monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

/*
 * One read that ends with the device's message (its short packet), in both
 * variants. The KW reads run on across message ends, so after meeting bytes
 * that are no message start, reads of this kind find the next start again.
 */
static int read_message(int fd, unsigned char *buf, int len, int timeout)
{
    if (fd <= 0)
        return -1;
    return usb_bulk(fd, static_cast<int>(ZARV_EP_IN), buf, len, timeout);
}

static unsigned short header_data_size(const unsigned char *msg)
{
    ResCommon header;
    memcpy(&header, msg, sizeof(header));
    return header.dataSize;
}

static unsigned char header_flags(const unsigned char *msg)
{
    return msg[offsetof(ResCommon, flags)];
}

static ReqCommon make_request(unsigned char cmdClass, unsigned char cmdCode, unsigned short dataSize)
{
    ReqCommon req;
    memset(&req, 0, sizeof(req));
    req.cmdStart = SCAN_CMD_START;
    req.cmdClass = cmdClass;
    req.cmdCode = cmdCode;
    req.dataSize = dataSize;
    req.flags = SCAN_REQ_FLAGS;
    return req;
}

/* ---- exchanges ---- */

int RequestScanner(int fd, void *reqCmd, unsigned int dwReqBytes)
{
    int written = zarv_bulk_write(fd, reqCmd, static_cast<int>(dwReqBytes), SCAN_WRITE_TIMEOUT_MS);
    if (written < 0)
        return SANE_STATUS_IO_ERROR;     /* device gone or invalid handle */
    if (written == 0)
        return SANE_STATUS_DEVICE_BUSY;  /* not taken while the device still answers */
    return SANE_STATUS_GOOD;
}

/*
 * One read of an exchange into the cleared buffer: a whole message, or the
 * KW 8-byte header. Every read is judged alike: failure 9, nothing at all 3.
 * The bytes read go to *got.
 */
static int read_response(int fd, bool whole, int timeout, int *got)
{
    memset(m_ResComBuf, 0, sizeof(m_ResComBuf));
    int n = whole ? read_message(fd, m_ResComBuf, SCAN_RES_BUF_LEN, timeout)
                  : zarv_bulk_read(fd, m_ResComBuf, sizeof(ResCommon), timeout);
    *got = n > 0 ? n : 0;
    if (n < 0)
        return SANE_STATUS_IO_ERROR;
    if (n == 0)
        return SANE_STATUS_DEVICE_BUSY;
    return SANE_STATUS_GOOD;
}

static int first_read_timeout(CommandType type)
{
    return type == CMD_TYPE_SCAN_ADF_STATUS ? SCAN_ADF_TIMEOUT_MS : SCAN_RESPONSE_TIMEOUT_MS;
}

/*
 * Reads until the buffer holds the start of an answer. Left-over scan
 * records are passed over, then at most one abort answer; a record or abort
 * answer after that one is judged as the answer. Bytes that are no message
 * start are passed over within the exchange's time-out, counted from its
 * first read; once it has run out the scanner has not answered (3).
 */
static int read_current_response(int fd, CommandType type, bool kwHeader, int *got)
{
    int timeout = first_read_timeout(type);
    long long deadline = zarv_monotonic_ms() + timeout;
    bool abortSeen = false;
    bool whole = !kwHeader;
    int st = read_response(fd, whole, timeout, got);
    while (st == SANE_STATUS_GOOD) {
        if (!message_start(m_ResComBuf)) {
            whole = true;
            int left = ms_left(deadline);
            if (left == 0)
                return SANE_STATUS_DEVICE_BUSY;
            st = read_response(fd, whole, left, got);
            continue;
        }
        bool record = message_is(m_ResComBuf, SCAN_CODE_RECORD);
        bool abortAnswer = message_is(m_ResComBuf, SCAN_CODE_ABORT);
        if (abortSeen || (!record && !abortAnswer))
            break;
        abortSeen = abortAnswer;
        st = read_response(fd, whole, SCAN_RESPONSE_TIMEOUT_MS, got);
    }
    return st;
}

/*
 * The answer's header is in the buffer with `got` bytes of it read. An
 * answer shorter than its header, or than header and announced body, is an
 * I/O error: outside the KW variant the one transfer holds all of it; the KW
 * variant reads what is missing of the body behind the header.
 */
static int finish_response(int fd, CommandType type, bool kw, int got)
{
    if (got < static_cast<int>(sizeof(ResCommon)))
        return SANE_STATUS_IO_ERROR;
    unsigned short body = header_data_size(m_ResComBuf);
    if (body > SCAN_RES_MAX_BODY)
        return SANE_STATUS_NO_MEM;
    int announced = static_cast<int>(sizeof(ResCommon)) + body;
    if (got < announced) {
        if (!kw)
            return SANE_STATUS_IO_ERROR;
        int rest = announced - got;
        if (zarv_bulk_read(fd, m_ResComBuf + got, rest, SCAN_RESPONSE_TIMEOUT_MS) != rest)
            return SANE_STATUS_IO_ERROR;
    }
    return ConvertResponseFlagToErrorCode(header_flags(m_ResComBuf), type);
}

static int exchange_response(int fd, CommandType type, bool kw)
{
    int got = 0;
    int st = read_current_response(fd, type, kw, &got);
    if (st != SANE_STATUS_GOOD)
        return st;
    return finish_response(fd, type, kw, got);
}

int ResponseScanner(int fd, CommandType type)
{
    if (CheckIsKW())
        return ResponseScannerForKw(fd, type);
    /* The scanner sends header and body as one transfer; one read takes both. */
    return exchange_response(fd, type, false);
}

/* The header alone first, then the body behind it. */
int ResponseScannerForKw(int fd, CommandType type)
{
    return exchange_response(fd, type, true);
}

int ConvertResponseFlagToErrorCode(unsigned char flag, CommandType type)
{
    if (flag >= SCAN_ANSWER_FAILED_FIRST && flag <= SCAN_ANSWER_FAILED_LAST)
        return SANE_STATUS_IO_ERROR;
    switch (flag) {
    case SCAN_ANSWER_GOOD:
    case SCAN_ANSWER_ACCEPTED:
        return SANE_STATUS_GOOD;
    case SCAN_ANSWER_FAILED:
        return SANE_STATUS_IO_ERROR;
    case SCAN_ANSWER_BUSY:
        return type == CMD_TYPE_SCAN_LOCK ? SANE_STATUS_DEVICE_BUSY : SANE_STATUS_IO_ERROR;
    default:
        return SANE_STATUS_GOOD; /* every other value counts as success */
    }
}

/* Request, then on success its response; the first non-zero result stands. */
static int simple_command(int h, unsigned char cmdClass, unsigned char cmdCode, CommandType type)
{
    ReqCommon req = make_request(cmdClass, cmdCode, 0);
    int st = RequestScanner(h, &req, sizeof(req));
    if (st != SANE_STATUS_GOOD)
        return st;
    return ResponseScanner(h, type);
}

/* ---- commands ---- */

int ScanStart(int m_pDeviceHandle)
{
    return simple_command(m_pDeviceHandle, SCAN_CMD_CLASS, SCAN_CODE_START, CMD_TYPE_SCAN_START);
}

int ScanDeviceProperties(int m_pDeviceHandle, ResScanDeviceProperties *pDevProp)
{
    int st = simple_command(m_pDeviceHandle, SCAN_CMD_CLASS, SCAN_CODE_DEVICE_PROPERTIES,
                            CMD_TYPE_SCAN_DEVICE_PROPERTIES);
    if (st == SANE_STATUS_GOOD && pDevProp != nullptr)
        memcpy(pDevProp, m_ResComBuf, sizeof(*pDevProp));
    return st;
}

int ScanADFStatus(int m_pDeviceHandle, ADFStatus *status)
{
    int st = simple_command(m_pDeviceHandle, SCAN_CMD_CLASS, SCAN_CODE_ADF_STATUS,
                            CMD_TYPE_SCAN_ADF_STATUS);
    /* Stored as received, also outside the known feeder states. */
    if (st == SANE_STATUS_GOOD && status != nullptr)
        *status = static_cast<ADFStatus>(m_ResComBuf[offsetof(ResCommon, reserved)]);
    return st;
}

static unsigned char lock_depth(unsigned char bitDepth)
{
    if (bitDepth == SCAN_BIT_DEPTH_BLACK_WHITE)
        return SCAN_DEPTH_BLACK_WHITE;
    if (bitDepth == SCAN_BIT_DEPTH_GREY)
        return SCAN_DEPTH_GREY;
    return SCAN_DEPTH_COLOUR;
}

static void lock_source(const SettingInfo *s, ReqScanLock *req)
{
    if (!s->feederEnabled) {
        req->scanSource = SCAN_SOURCE_FLATBED_SINGLE_PAGE;
        return;
    }
    req->scanSource = s->isClient != 0 ? SCAN_SOURCE_ADF_MULTI_PAGE : SCAN_SOURCE_ADF_SINGLE_PAGE;
    /* The feeder cannot scan at 1200 dpi. */
    if (s->xResolution == SCAN_RESOLUTION_1200) {
        req->xResolution = SCAN_FEEDER_MAX_RESOLUTION;
        req->yResolution = SCAN_FEEDER_MAX_RESOLUTION;
    }
}

static void lock_compression(const SettingInfo *s, bool kw, ReqScanLock *req)
{
    req->compressionMode = static_cast<unsigned char>(s->compType & 0xFF);
    if (s->compType == COMPRESSION_WICKED || s->compType == COMPRESSION_JPEG)
        req->compressionLevel = SCAN_LOCK_COMPRESSION_LEVEL;
    if (s->bitDepth == SCAN_BIT_DEPTH_BLACK_WHITE) {
        /* Black and white is never compressed. */
        req->compressionMode = COMPRESSION_NONE;
        req->compressionLevel = 0;
    }
    if (kw) {
        /* The KW variant always takes JPEG, black and white included. */
        req->compressionMode = COMPRESSION_JPEG;
        req->compressionLevel = SCAN_LOCK_COMPRESSION_LEVEL;
    }
}

/* The values are decided in this order because later rules override earlier ones. */
void BuildScanLockRequest(const SettingInfo *pSettingInfo, bool kw, ReqScanLock *req)
{
    const SettingInfo *s = pSettingInfo;
    memset(req, 0, sizeof(*req));
    req->common = make_request(SCAN_CMD_CLASS, SCAN_CODE_LOCK, SCAN_LOCK_DATA_SIZE);
    req->depth = lock_depth(s->bitDepth);
    req->duplex = 1;
    req->brightness = s->BrightnessParam;
    req->contrast = s->ContrastParam;
    req->width = s->width;
    req->height = s->height;
    req->xOffset = s->xStart;
    req->yOffset = s->yStart;
    req->xResolution = s->xResolution;
    req->yResolution = s->yResolution;
    lock_source(s, req);
    lock_compression(s, kw, req);
    req->backgroundRemoval = s->backgroundRemoval != 0;
    req->backgroundRemovalParam = s->backgroundRemovalParam;
    req->filter = SCAN_LOCK_FILTER;
    if (kw) {
        req->duplex = 0;
        req->contrast = 0;
    }
}

int ScanLock(int m_pDeviceHandle, SettingInfo *pSettingInfo)
{
    if (pSettingInfo == nullptr)
        return SANE_STATUS_INVAL;
    ReqScanLock req;
    BuildScanLockRequest(pSettingInfo, CheckIsKW(), &req);
    int st = RequestScanner(m_pDeviceHandle, &req, SCAN_LOCK_WIRE_LEN);
    if (st != SANE_STATUS_GOOD)
        return st;
    return ResponseScanner(m_pDeviceHandle, CMD_TYPE_SCAN_LOCK);
}

int ScanUnlock(int m_pDeviceHandle)
{
    return simple_command(m_pDeviceHandle, SCAN_CMD_CLASS, SCAN_CODE_UNLOCK, CMD_TYPE_SCAN_UNLOCK);
}

int ScanGetScanSizes(int m_pDeviceHandle)
{
    return simple_command(m_pDeviceHandle, SCAN_CMD_CLASS, SCAN_CODE_GET_SCAN_SIZES,
                          CMD_TYPE_SCAN_GET_SCAN_SIZES);
}

int ScanPowerOn(int m_pDeviceHandle)
{
    return simple_command(m_pDeviceHandle, SCAN_CMD_CLASS_POWER, SCAN_CODE_POWER_ON,
                          CMD_TYPE_SCAN_POWER_ON_COMMAND);
}

/*
 * The abort answer is not read here: a data process may be waiting on the
 * same endpoint. The reset follows whatever the write gave, to shake loose a
 * scanner that did not take the request.
 */
int ScanAbort(int m_pDeviceHandle)
{
    ReqCommon req = make_request(SCAN_CMD_CLASS, SCAN_CODE_ABORT, 0);
    int st = RequestScanner(m_pDeviceHandle, &req, sizeof(req));
    zarv_reset_device(m_pDeviceHandle);
    return st;
}

/* ---- scan records ---- */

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
