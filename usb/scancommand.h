/*
 * The scanner's own command protocol on bulk endpoints 0x02 and 0x82: request
 * and response exchanges, the eight scanner commands and scan record reads.
 *
 * Every operation returns a SANE_Status as a plain int. The variant marker is
 * asked afresh by every exchange, record read and lock request, so creating
 * or removing it switches the protocol from the next command on.
 */
#ifndef ZARV_SCANCOMMAND_H
#define ZARV_SCANCOMMAND_H

#include "commDef.h"
#include "usbcommanddef.h"

constexpr int SCAN_RES_BUF_LEN = 200;                 /* response buffer */
constexpr unsigned int SCAN_RES_MAX_BODY = SCAN_RES_BUF_LEN - sizeof(ResCommon); /* 192 */
constexpr int SCAN_RECORD_AREA_LEN = 512;             /* header and body of one scan record */

constexpr int SCAN_WRITE_TIMEOUT_MS = 5000;           /* request writes, per chunk */
constexpr int SCAN_RESPONSE_TIMEOUT_MS = 5000;        /* response reads */
constexpr int SCAN_ADF_TIMEOUT_MS = 15000;            /* first read of the feeder status */
constexpr int SCAN_RECORD_TIMEOUT_MS = 30000;         /* scan record and page data reads */
constexpr int SCAN_PAGE_READ_TRIES = 10;
constexpr long SCAN_STALL_PAUSE_NS = 20L * 1000 * 1000; /* between clearing a halt and reading again */

constexpr unsigned char SCAN_BIT_DEPTH_BLACK_WHITE = 1; /* SettingInfo.bitDepth values */
constexpr unsigned char SCAN_BIT_DEPTH_GREY = 8;
constexpr unsigned char SCAN_LOCK_COMPRESSION_LEVEL = 70;
constexpr unsigned char SCAN_LOCK_FILTER = 3;
constexpr unsigned short SCAN_FEEDER_MAX_RESOLUTION = 600;
constexpr unsigned short SCAN_RESOLUTION_1200 = 1200;

/* The latest response: header at bytes 0 to 7, body from byte 8. */
extern unsigned char m_ResComBuf[SCAN_RES_BUF_LEN];

int RequestScanner(int fd, void *reqCmd, unsigned int dwReqBytes);
int ResponseScanner(int fd, CommandType type);
int ResponseScannerForKw(int fd, CommandType type);
int ConvertResponseFlagToErrorCode(unsigned char flag, CommandType type);

int ScanStart(int m_pDeviceHandle);
int ScanDeviceProperties(int m_pDeviceHandle, ResScanDeviceProperties *pDevProp);
int ScanADFStatus(int m_pDeviceHandle, ADFStatus *status);
void BuildScanLockRequest(const SettingInfo *pSettingInfo, bool kw, ReqScanLock *req);
int ScanLock(int m_pDeviceHandle, SettingInfo *pSettingInfo);
int ScanUnlock(int m_pDeviceHandle);
int ScanGetScanSizes(int m_pDeviceHandle);
int ScanPowerOn(int m_pDeviceHandle);
int ScanAbort(int m_pDeviceHandle);

int ScanRecord(int m_pDeviceHandle, ScanStatus *scanStatus, unsigned char **pBuffer,
               unsigned short *bufSize, unsigned short *readSize);
int ScanRecordForKw(int m_pDeviceHandle, ScanStatus *scanStatus, unsigned char **pBuffer,
                    unsigned short *bufSize, unsigned short *readSize);
int ReadWithRetry(int fd, char *lpBuffer, unsigned int dwBytesToRead);
unsigned char *getScanBuffer(unsigned char *buf, unsigned int dwNeedSize);

#endif
