/*
 * Records of the client command protocol on port 55200.
 *
 * Every record travels as its exact in-memory image (little-endian, natural
 * alignment, no byte-order conversion), so each size and field offset below
 * is pinned: a layout slip fails the build instead of corrupting the wire.
 */
#ifndef ZARV_COMMDEF_H
#define ZARV_COMMDEF_H

#include <cstddef>
#include <cstdint>

#include <sane/sane.h> /* SANE_Status: the result code of every reply */

#include "usbcommanddef.h" /* ResScanDeviceProperties, carried unchanged */

/* The replies carry SANE_Status as a 32-bit integer with exactly these values. */
static_assert(sizeof(SANE_Status) == 4, "SANE_Status travels as 32 bits");
static_assert(SANE_STATUS_GOOD == 0 && SANE_STATUS_UNSUPPORTED == 1 && SANE_STATUS_CANCELLED == 2 &&
                  SANE_STATUS_DEVICE_BUSY == 3 && SANE_STATUS_INVAL == 4 && SANE_STATUS_EOF == 5 &&
                  SANE_STATUS_JAMMED == 6 && SANE_STATUS_NO_DOCS == 7 && SANE_STATUS_COVER_OPEN == 8 &&
                  SANE_STATUS_IO_ERROR == 9 && SANE_STATUS_NO_MEM == 10 && SANE_STATUS_ACCESS_DENIED == 11,
              "the protocol's status codes are those of the SANE standard");

/* Command codes; anything above CMD_DELETE_FILE is no command. */
enum scanCommandType : uint32_t {
    /* Zero is a real command, so a command word that was merely cleared reads as USB_FIND_DEV and
       not as "no command". */
    USB_FIND_DEV = 0,
    USB_OPEN_DEV = 1,
    USB_CLOSE_DEV = 2,
    USB_CLEAR_DEV = 3,
    USB_RESET_DEVEP = 4,
    USB_SCAN_START = 5,
    USB_SCAN_ABORT = 6,
    USB_SCAN_LOCK = 7,
    USB_SCAN_UNLOCK = 8,
    USB_SCAN_ADFSTATUS = 9,
    USB_SCAN_POWERON = 10,
    USB_SCAN_GETSIZES = 11,
    USB_SCAN_DEVPROPERTIES = 12,
    TCP_SEND_OSL = 13,
    TCP_SCAN_START = 14,
    TCP_SCAN_ABORT = 15,
    TCP_SCAN_ADFST = 16,
    TCP_SCAN_DEVPROPERTIES = 17,
    /* The codes are not grouped by transport: this USB command sits after TCP codes 13 to 17, so a
       range test such as "below 13 is USB" would miss it. New commands go at the end, since
       renumbering would change the wire. */
    USB_REOPEN_DEV = 18,
    CMD_DELETE_FILE = 19,
};
/* One past the last code: 19 is still a command, 20 is not. It is a separate constant, so raise it
   together with the enum. The enum's fixed uint32_t base lets it hold an unknown received code,
   which can then be compared with this bound. */
constexpr uint32_t CMD_CODE_COUNT = 20;

enum ScanStatus : int32_t {
    SCAN_STATUS_OPERATION_CONTINUOUS = 0,
    SCAN_STATUS_END_OF_DATA = 1,
    SCAN_STATUS_ABORTED_OUT_OF_MEMORY = 2,
    SCAN_STATUS_ABORTED_BY_REQUEST = 3,
    SCAN_STATUS_ABORTED_BY_DEVICE = 4,
    SCAN_STATUS_ABORTED_PAPER_JAM = 5,
    /* The value 6 has no name here, so do not use these values as a dense index. */
    SCAN_STATUS_END_OF_PAGE = 7,
    SCAN_STATUS_BEGIN_OF_SCAN = 8,
    SCAN_STATUS_BEGIN_OF_PAGE = 9,
};

/* Numbering starts at 1, so a zeroed reply holds none of the named states. */
enum ADFStatus : int32_t {
    ADF_STATUS_EMPTY = 1,
    ADF_STATUS_LOADED = 2,
    ADF_STATUS_PAPER_JAM = 3,
};

enum CompressionType : int32_t {
    COMPRESSION_NONE = 0,
    COMPRESSION_WICKED = 1,
    COMPRESSION_JPEG = 2,
};

enum OSL_CMD_TYPE : int32_t {
    OSL_CMD_FAMILYTYPE = 0,
    OSL_CMD_GETLIST = 1,
    OSL_CMD_SUMMARY = 2,
};

/* Fixed text field widths. */
constexpr size_t ZARV_FILENAME_LEN = 256;
constexpr size_t ZARV_USB_STRING_LEN = 1024;
/* Holds the longest dotted IPv4 text, 15 characters, and its terminator. zarv_scanner_address also
   accepts a field with all 16 bytes used and no terminator, because it copies into 17 bytes and
   ends the text itself. */
constexpr size_t ZARV_IP_LEN = 16;

/* ---- shared records ---- */

typedef struct tagSettingInfo {
    /* Three padding bytes follow, because compType needs an offset divisible by 4. They travel as
       part of the image, so clear the whole record before filling it if its bytes must be
       predictable. */
    unsigned char bitDepth;
    CompressionType compType;
    unsigned int width;
    unsigned int height;
    unsigned int xStart;
    unsigned int yStart;
    unsigned short xResolution;
    unsigned short yResolution;
    /* The sender must write exactly 0 or 1 into the bool fields; C++ does not define reading a
       bool from another byte value. */
    bool feederEnabled;
    unsigned char backgroundRemoval;
    unsigned char backgroundRemovalParam;
    unsigned char BrightnessParam;
    unsigned char ContrastParam;
    unsigned char isClient;
} SettingInfo;

typedef struct {
    /* zarv_connect_scanner does not look at this descriptor: it takes only the address below and
       opens a new socket. */
    int tcpFromScanner;
    char szScannerIP[ZARV_IP_LEN];
} ZarvSocket;

typedef struct tagScannerCapabilities {
    bool duplex;
    bool color;
    unsigned int minres;
    unsigned int maxres;
    unsigned int width_format;
    unsigned int family;
    bool permprofiles;
    bool profile;
    unsigned int maxWidth;
    unsigned int maxHeight;
    unsigned int basicres;
} ScannerCapabilities;

/* ---- requests ---- */

typedef struct {
    int vid;
    int pid;
    bool compareWithPID;
} USBFindDevReq;

typedef struct {
    int devfd;
} USBCommonReq;

typedef struct {
    int devfd;
    unsigned int ep;
} USBClearDevEpReq;

/* An alias, not a distinct type: overloads cannot tell the two requests apart, and the layout pins
   of USBClearDevEpReq hold for both. */
typedef USBClearDevEpReq USBResetDevEpReq;

typedef struct {
    int devfd;
    SettingInfo info;
} USBScanLockReq;

typedef struct {
    int devfd;
    char fileName[ZARV_FILENAME_LEN];
} USBScanAbortReq;

typedef struct {
    int devfd;
    int vid;
    int pid;
    char SerialNumber[ZARV_USB_STRING_LEN];
} USBReopenDevReq;

typedef struct {
    char fileName[ZARV_FILENAME_LEN];
} CmdDeleteFileReq;

typedef struct {
    /* Each TCP request begins with this 20-byte record, so its own fields start at offset 20. */
    ZarvSocket socket;
} TCPCommonReq;

typedef struct {
    ZarvSocket socket;
    OSL_CMD_TYPE type;
} TCPOSLReq;

typedef struct {
    ZarvSocket socket;
    SettingInfo info;
} TCPScanStartReq;

typedef struct {
    ZarvSocket socket;
    char fileName[ZARV_FILENAME_LEN];
} TCPScanAbortReq;

/* ---- replies ---- */

typedef struct {
    int fd;
    int vid;
    int pid;
    char Manufacturer[ZARV_USB_STRING_LEN];
    char Product[ZARV_USB_STRING_LEN];
    char SerialNumber[ZARV_USB_STRING_LEN];
} USBFindDevRes;

typedef struct {
    int ret;
    int fd;
} USBReopenDevRes;

typedef struct {
    int result;
    char fileName[ZARV_FILENAME_LEN];
} USBScanStartRes;

typedef struct {
    /* Here the status comes first and the result last, while TCPRecordRes has the result first and
       the status last. Both are 16 bytes, so a size check cannot tell a mix-up of the two. */
    ScanStatus st;
    int fileIndex;
    int dataSize;
    int result;
} USBScanRecordRes;

typedef struct {
    /* Same two fields as TCPADFStatusRes but in the opposite order, again with equal sizes. */
    ADFStatus st;
    int result;
} USBScanAdfStatusRes;

typedef struct {
    ResScanDeviceProperties st;
    int result;
} USBScanDevicePropertiesRes;

typedef struct {
    int result;
    int bufferLen;
} TCPOSLRes;

typedef struct {
    int result;
    /* This extra descriptor moves fileName to offset 8, against 4 in USBScanStartRes. */
    int socketDataFd;
    char fileName[ZARV_FILENAME_LEN];
} TCPScanStartRes;

typedef struct {
    int result;
    int bufferLen;
    int fileIndex;
    ScanStatus st;
} TCPRecordRes;

typedef struct {
    int result;
    ADFStatus st;
} TCPADFStatusRes;

typedef struct {
    int result;
    ScannerCapabilities devPro;
} TCPDevPropertiesRes;

/* ---- layout pins ---- */

#define ZARV_PIN(type, size) static_assert(sizeof(type) == (size), #type " size")
/* offsetof relies on standard-layout types, so keep the records plain: no virtual functions, and
   no mixed access levels. */
#define ZARV_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

/* The language leaves these widths to the platform, and the offsets below are computed from them. */
static_assert(sizeof(bool) == 1 && sizeof(int) == 4 && sizeof(short) == 2, "wire widths");
ZARV_PIN(scanCommandType, 4);
ZARV_PIN(ScanStatus, 4);
ZARV_PIN(ADFStatus, 4);
ZARV_PIN(CompressionType, 4);
ZARV_PIN(OSL_CMD_TYPE, 4);

/* The last field ends at byte 34, and 4-byte alignment rounds the size up to 36. One or two more
   byte fields at the end would leave the size unchanged, so give any new field its own offset pin. */
ZARV_PIN(SettingInfo, 36);
ZARV_AT(SettingInfo, bitDepth, 0);
ZARV_AT(SettingInfo, compType, 4);
ZARV_AT(SettingInfo, width, 8);
ZARV_AT(SettingInfo, height, 12);
ZARV_AT(SettingInfo, xStart, 16);
ZARV_AT(SettingInfo, yStart, 20);
ZARV_AT(SettingInfo, xResolution, 24);
ZARV_AT(SettingInfo, yResolution, 26);
ZARV_AT(SettingInfo, feederEnabled, 28);
ZARV_AT(SettingInfo, backgroundRemoval, 29);
ZARV_AT(SettingInfo, backgroundRemovalParam, 30);
ZARV_AT(SettingInfo, BrightnessParam, 31);
ZARV_AT(SettingInfo, ContrastParam, 32);
ZARV_AT(SettingInfo, isClient, 33);

ZARV_PIN(ZarvSocket, 20);
ZARV_AT(ZarvSocket, tcpFromScanner, 0);
ZARV_AT(ZarvSocket, szScannerIP, 4);

ZARV_PIN(ScannerCapabilities, 36);
ZARV_AT(ScannerCapabilities, duplex, 0);
ZARV_AT(ScannerCapabilities, color, 1);
ZARV_AT(ScannerCapabilities, minres, 4);
ZARV_AT(ScannerCapabilities, maxres, 8);
ZARV_AT(ScannerCapabilities, width_format, 12);
ZARV_AT(ScannerCapabilities, family, 16);
ZARV_AT(ScannerCapabilities, permprofiles, 20);
ZARV_AT(ScannerCapabilities, profile, 21);
ZARV_AT(ScannerCapabilities, maxWidth, 24);
ZARV_AT(ScannerCapabilities, maxHeight, 28);
ZARV_AT(ScannerCapabilities, basicres, 32);

/* The flag ends at byte 9 and three bytes of tail padding make 12. */
ZARV_PIN(USBFindDevReq, 12);
ZARV_AT(USBFindDevReq, vid, 0);
ZARV_AT(USBFindDevReq, pid, 4);
ZARV_AT(USBFindDevReq, compareWithPID, 8);
ZARV_PIN(USBCommonReq, 4);
ZARV_PIN(USBClearDevEpReq, 8);
ZARV_AT(USBClearDevEpReq, ep, 4);
ZARV_PIN(USBScanLockReq, 40);
ZARV_AT(USBScanLockReq, info, 4);
ZARV_PIN(USBScanAbortReq, 260);
ZARV_AT(USBScanAbortReq, fileName, 4);
ZARV_PIN(USBReopenDevReq, 1036);
ZARV_AT(USBReopenDevReq, vid, 4);
ZARV_AT(USBReopenDevReq, pid, 8);
ZARV_AT(USBReopenDevReq, SerialNumber, 12);
ZARV_PIN(CmdDeleteFileReq, 256);
ZARV_PIN(TCPCommonReq, 20);
ZARV_PIN(TCPOSLReq, 24);
ZARV_AT(TCPOSLReq, type, 20);
ZARV_PIN(TCPScanStartReq, 56);
ZARV_AT(TCPScanStartReq, info, 20);
ZARV_PIN(TCPScanAbortReq, 276);
ZARV_AT(TCPScanAbortReq, fileName, 20);

/* Three numbers and three strings: 12 + 3 * 1024 = 3084. The strings start at 12, 1036 and 2060. */
ZARV_PIN(USBFindDevRes, 3084);
ZARV_AT(USBFindDevRes, fd, 0);
ZARV_AT(USBFindDevRes, vid, 4);
ZARV_AT(USBFindDevRes, pid, 8);
ZARV_AT(USBFindDevRes, Manufacturer, 12);
ZARV_AT(USBFindDevRes, Product, 1036);
ZARV_AT(USBFindDevRes, SerialNumber, 2060);
ZARV_PIN(USBReopenDevRes, 8);
ZARV_AT(USBReopenDevRes, fd, 4);
ZARV_PIN(USBScanStartRes, 260);
ZARV_AT(USBScanStartRes, fileName, 4);
ZARV_PIN(USBScanRecordRes, 16);
ZARV_AT(USBScanRecordRes, st, 0);
ZARV_AT(USBScanRecordRes, fileIndex, 4);
ZARV_AT(USBScanRecordRes, dataSize, 8);
ZARV_AT(USBScanRecordRes, result, 12);
ZARV_PIN(USBScanAdfStatusRes, 8);
ZARV_AT(USBScanAdfStatusRes, result, 4);
ZARV_PIN(USBScanDevicePropertiesRes, 28);
/* The properties answer fills 24 bytes, its last one padding, so the result follows at 24 and the
   reply is 28 bytes. */
ZARV_AT(USBScanDevicePropertiesRes, result, 24);
ZARV_PIN(TCPOSLRes, 8);
ZARV_AT(TCPOSLRes, bufferLen, 4);
ZARV_PIN(TCPScanStartRes, 264);
ZARV_AT(TCPScanStartRes, socketDataFd, 4);
ZARV_AT(TCPScanStartRes, fileName, 8);
ZARV_PIN(TCPRecordRes, 16);
/* Swapping two 4-byte fields would keep the size at 16; only the offset pins catch that. */
ZARV_AT(TCPRecordRes, result, 0);
ZARV_AT(TCPRecordRes, bufferLen, 4);
ZARV_AT(TCPRecordRes, fileIndex, 8);
ZARV_AT(TCPRecordRes, st, 12);
ZARV_PIN(TCPADFStatusRes, 8);
ZARV_AT(TCPADFStatusRes, st, 4);
ZARV_PIN(TCPDevPropertiesRes, 40);
/* The capabilities need 4-byte alignment and so follow the result without a gap: 4 + 36 = 40. */
ZARV_AT(TCPDevPropertiesRes, devPro, 4);

#undef ZARV_PIN
#undef ZARV_AT

#endif
