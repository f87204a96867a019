/*
 * One handler per client command and the dispatch table that maps codes to
 * them. Each handler first checks that its request arrived whole, then calls
 * one operation of the USB or network layer and turns its result into the
 * reply.
 *
 * Output records start zero-filled, so a reply never carries bytes that no
 * operation wrote; bool fields of a request are read as raw bytes, since the
 * client may send any non-zero value for true.
 */
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "daemonHelper.h"
#include "scancommand.h"
#include "zarvnet.h"
#include "zarvusb.h"

static void sendResult(int sock, int result)
{
    serverTcpSendWithRetry(sock, &result, sizeof(result), 0);
}

/* A received bool byte: any non-zero value is true. */
static bool wireBool(const bool *field)
{
    unsigned char raw;
    memcpy(&raw, field, sizeof(raw));
    return raw != 0;
}

/* Equal texts of two fields of `width` bytes, neither read past its end. */
static bool fieldsEqual(const char *a, const char *b, size_t width)
{
    size_t la = strnlen(a, width);
    return la == strnlen(b, width) && memcmp(a, b, la) == 0;
}

static ZARV_USB_DEV *allocDeviceTable()
{
    return static_cast<ZARV_USB_DEV *>(calloc(ZARV_USB_MAX_DEVICES, sizeof(ZARV_USB_DEV)));
}

static int findDevices(ZARV_USB_DEV *table, int vid, int pid, bool compareWithPID)
{
    return zarv_find_device(static_cast<short>(vid), static_cast<short>(pid), &table,
                            compareWithPID);
}

static void cmdUsbFindDev(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->findDev)))
        return;
    ZARV_USB_DEV *table = allocDeviceTable();
    if (table == nullptr) {
        sendResult(sock, -1);
        return;
    }
    int count = findDevices(table, req->findDev.vid, req->findDev.pid,
                            wireBool(&req->findDev.compareWithPID));
    if (serverTcpSendWithRetry(sock, &count, sizeof(count), 0) == sizeof(count)) {
        for (int i = 0; i < count && i < ZARV_USB_MAX_DEVICES; i++) {
            USBFindDevRes res = converToDevRes(table[i].fd, table[i].dev_des);
            if (serverTcpSendWithRetry(sock, &res, sizeof(res), 0) != sizeof(res))
                break;
        }
    }
    free(table);
}

static void cmdUsbOpenDev(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    sendResult(sock, zarv_init(req->common.devfd));
}

/* The client connection and the descriptors of its jobs are no device handles. */
static void closeClientHandle(int sock, int devfd)
{
    if (zarvOwnDescriptor(sock, devfd))
        return;
    zarvForgetDevice(devfd);
    zarv_close_device(devfd);
}

static void cmdUsbCloseDev(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    closeClientHandle(sock, req->common.devfd);
    sendResult(sock, SANE_STATUS_GOOD);
}

static void cmdUsbClearDev(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->clearDevEp)))
        return;
    sendResult(sock, zarv_clear_halt(req->clearDevEp.devfd, req->clearDevEp.ep));
}

static void cmdUsbResetDevEp(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->resetDevEp)))
        return;
    sendResult(sock, zarv_resetep(req->resetDevEp.devfd, req->resetDevEp.ep));
}

/*
 * A scanner command on a handle whose scan job still runs is busy at once,
 * without a word to the scanner: its exchange would share the IN endpoint
 * with the job's record reads, and each would take the other's messages. So
 * is one on a device that another handle holds (another client's, as a
 * rule): the scanner serves one client's settings and job at a time.
 * Otherwise `*access` is how the command holds the device, which the
 * command hands back to zarvFinishAccess.
 */
static bool deviceBusy(int devfd, ZarvDeviceAccess *access)
{
    *access = ZARV_DEVICE_UNHELD;
    if (zarvJobRunsOn(devfd))
        return true;
    *access = zarvAccessDevice(devfd);
    return *access == ZARV_DEVICE_BUSY;
}

static void cmdUsbScanLock(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->scanLock)))
        return;
    int devfd = req->scanLock.devfd;
    ZarvDeviceAccess access;
    if (deviceBusy(devfd, &access)) {
        sendResult(sock, SANE_STATUS_DEVICE_BUSY);
        return;
    }
    SettingInfo info = req->scanLock.info;
    info.feederEnabled = wireBool(&req->scanLock.info.feederEnabled);
    int result = ScanLock(devfd, &info);
    zarvFinishAccess(devfd, access, result == SANE_STATUS_GOOD); /* a lock holds the device */
    sendResult(sock, result);
}

/* A scanner command of the kind that answers a bare result, holding the
 * device for its exchange only. */
static void scannerResult(int sock, int devfd, int (*command)(int))
{
    ZarvDeviceAccess access;
    if (deviceBusy(devfd, &access)) {
        sendResult(sock, SANE_STATUS_DEVICE_BUSY);
        return;
    }
    int result = command(devfd);
    zarvFinishAccess(devfd, access, false);
    sendResult(sock, result);
}

static void cmdUsbScanUnlock(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    int devfd = req->common.devfd;
    ZarvDeviceAccess access;
    if (deviceBusy(devfd, &access)) {
        sendResult(sock, SANE_STATUS_DEVICE_BUSY);
        return;
    }
    int result = ScanUnlock(devfd);
    zarvReleaseDevice(devfd); /* whatever the scanner said: this client is done with it */
    sendResult(sock, result);
}

static void cmdUsbScanAdfStatus(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    USBScanAdfStatusRes res;
    memset(&res, 0, sizeof(res));
    ADFStatus status = static_cast<ADFStatus>(0);
    ZarvDeviceAccess access;
    if (deviceBusy(req->common.devfd, &access)) {
        res.result = SANE_STATUS_DEVICE_BUSY;
    } else {
        res.result = ScanADFStatus(req->common.devfd, &status);
        zarvFinishAccess(req->common.devfd, access, false);
    }
    res.st = status;
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
}

static void cmdUsbScanPowerOn(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    scannerResult(sock, req->common.devfd, ScanPowerOn);
}

static void cmdUsbScanGetSizes(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    scannerResult(sock, req->common.devfd, ScanGetScanSizes);
}

static void cmdUsbScanDevProperties(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->common)))
        return;
    USBScanDevicePropertiesRes res;
    memset(&res, 0, sizeof(res));
    ZarvDeviceAccess access;
    if (deviceBusy(req->common.devfd, &access)) {
        res.result = SANE_STATUS_DEVICE_BUSY;
    } else {
        res.result = ScanDeviceProperties(req->common.devfd, &res.st);
        zarvFinishAccess(req->common.devfd, access, false);
    }
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
}

/*
 * Takes the first found device whose serial number matches, closing the old
 * handle. Handles the search opened for every other device are closed, so a
 * reopen leaves exactly one new descriptor behind.
 */
static void reopenFromTable(int sock, const USBReopenDevReq *rq, ZARV_USB_DEV *table, int count,
                            USBReopenDevRes *res)
{
    int taken = -1;
    for (int i = 0; i < count && i < ZARV_USB_MAX_DEVICES; i++) {
        USBFindDevRes dev = converToDevRes(table[i].fd, table[i].dev_des);
        if (fieldsEqual(dev.SerialNumber, rq->SerialNumber, ZARV_USB_STRING_LEN)) {
            taken = i;
            res->fd = table[i].fd;
            /* Same number: the old handle was not open before the search. */
            if (rq->devfd != res->fd)
                closeClientHandle(sock, rq->devfd);
            res->ret = zarv_init(res->fd);
            break;
        }
    }
    for (int i = 0; i < count && i < ZARV_USB_MAX_DEVICES; i++) {
        if (i != taken && table[i].fd > 0 && !(taken >= 0 && table[i].fd == rq->devfd))
            zarv_close_device(table[i].fd);
    }
}

static void cmdUsbReopenDev(int sock, const ZarvRequest *req, ssize_t len)
{
    USBReopenDevRes res;
    memset(&res, 0, sizeof(res));
    res.ret = SANE_STATUS_IO_ERROR;
    res.fd = ZARV_NO_HANDLE;
    if (zarv_request_whole(len, sizeof(req->reopenDev))) {
        ZARV_USB_DEV *table = allocDeviceTable();
        if (table != nullptr) {
            int count = findDevices(table, req->reopenDev.vid, req->reopenDev.pid, true);
            reopenFromTable(sock, &req->reopenDev, table, count, &res);
            free(table);
        }
    }
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
}

/* The answer buffer is the query's; it is released here whatever the sends did. */
static void cmdTcpSendOsl(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpOsl)))
        return;
    char *answer = nullptr;
    int answerLen = 0;
    TCPOSLRes res;
    memset(&res, 0, sizeof(res));
    res.result = zarv_send_osl(req->tcpOsl.socket, &answer, req->tcpOsl.type, &answerLen);
    res.bufferLen = answerLen;
    if (serverTcpSendWithRetry(sock, &res, sizeof(res), 0) == sizeof(res) && answerLen > 0)
        serverTcpSendWithRetry(sock, answer, static_cast<size_t>(answerLen), 0);
    free(answer);
}

static void cmdTcpScanAdfStatus(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpCommon)))
        return;
    TCPADFStatusRes res;
    memset(&res, 0, sizeof(res));
    ADFStatus status = static_cast<ADFStatus>(0);
    res.result = zarv_http_adfstatus(req->tcpCommon.socket, &status);
    res.st = status;
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
}

static void cmdTcpScanDevProperties(int sock, const ZarvRequest *req, ssize_t len)
{
    if (!zarv_request_whole(len, sizeof(req->tcpCommon)))
        return;
    TCPDevPropertiesRes res;
    memset(&res, 0, sizeof(res));
    res.result = zarv_http_DeviceProperties(req->tcpCommon.socket, &res.devPro);
    serverTcpSendWithRetry(sock, &res, sizeof(res), 0);
}

const ZarvCommand zarvCommandTable[CMD_CODE_COUNT] = {
    /* USB_FIND_DEV           */ {sizeof(USBFindDevReq), cmdUsbFindDev},
    /* USB_OPEN_DEV           */ {sizeof(USBCommonReq), cmdUsbOpenDev},
    /* USB_CLOSE_DEV          */ {sizeof(USBCommonReq), cmdUsbCloseDev},
    /* USB_CLEAR_DEV          */ {sizeof(USBClearDevEpReq), cmdUsbClearDev},
    /* USB_RESET_DEVEP        */ {sizeof(USBResetDevEpReq), cmdUsbResetDevEp},
    /* USB_SCAN_START         */ {sizeof(USBCommonReq), cmdUsbScanStart},
    /* USB_SCAN_ABORT         */ {sizeof(USBScanAbortReq), cmdUsbScanAbort},
    /* USB_SCAN_LOCK          */ {sizeof(USBScanLockReq), cmdUsbScanLock},
    /* USB_SCAN_UNLOCK        */ {sizeof(USBCommonReq), cmdUsbScanUnlock},
    /* USB_SCAN_ADFSTATUS     */ {sizeof(USBCommonReq), cmdUsbScanAdfStatus},
    /* USB_SCAN_POWERON       */ {sizeof(USBCommonReq), cmdUsbScanPowerOn},
    /* USB_SCAN_GETSIZES      */ {sizeof(USBCommonReq), cmdUsbScanGetSizes},
    /* USB_SCAN_DEVPROPERTIES */ {sizeof(USBCommonReq), cmdUsbScanDevProperties},
    /* TCP_SEND_OSL           */ {sizeof(TCPOSLReq), cmdTcpSendOsl},
    /* TCP_SCAN_START         */ {sizeof(TCPScanStartReq), cmdTcpScanStart},
    /* TCP_SCAN_ABORT         */ {sizeof(TCPScanAbortReq), cmdTcpScanAbort},
    /* TCP_SCAN_ADFST         */ {sizeof(TCPCommonReq), cmdTcpScanAdfStatus},
    /* TCP_SCAN_DEVPROPERTIES */ {sizeof(TCPCommonReq), cmdTcpScanDevProperties},
    /* USB_REOPEN_DEV         */ {sizeof(USBReopenDevReq), cmdUsbReopenDev},
    /* CMD_DELETE_FILE        */ {sizeof(CmdDeleteFileReq), cmdDeleteFile},
};
