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
 * run out. The record reads of a scan job are in scanrecord.cpp.
 */
#include "scancommand.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "scanmessage.h"
#include "zarvio.h"
#include "zarvusb.h"

unsigned char m_ResComBuf[SCAN_RES_BUF_LEN];

static_assert(SCAN_RES_MAX_BODY == 192, "response body bound");
static_assert(SCAN_RECORD_WIRE_LEN <= SCAN_RECORD_AREA_LEN, "record area");
static_assert(sizeof(ResCommon) + SCAN_RES_MAX_BODY <= SCAN_RECORD_AREA_LEN, "stray answers fit the record area");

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
