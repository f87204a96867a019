/*
 * Wire records of the scanner's own command protocol on bulk endpoints
 * 0x02 (requests) and 0x82 (responses and scan records).
 *
 * Requests and responses share an 8-byte header; the lock request carries 47
 * parameter bytes after it. The declared lock record is 56 bytes because of
 * its tail padding, but only its first 55 bytes go on the wire.
 */
#ifndef ZARV_USBCOMMANDDEF_H
#define ZARV_USBCOMMANDDEF_H

#include <cstddef>
#include <cstdint>

/* Selects the time-out and the flag conversion of an exchange; never sent. */
enum CommandType : int32_t {
    CMD_TYPE_SCAN_START = 0,
    CMD_TYPE_SCAN_DEVICE_PROPERTIES = 1,
    CMD_TYPE_SCAN_ADF_STATUS = 2,
    CMD_TYPE_SCAN_LOCK = 3,
    CMD_TYPE_SCAN_UNLOCK = 4,
    CMD_TYPE_SCAN_GET_SCAN_SIZES = 5,
    CMD_TYPE_SCAN_ABORT = 6,
    CMD_TYPE_SCAN_POWER_ON_COMMAND = 7,
    CMD_TYPE_SCAN_RECORD = 8,
};

enum ScanSource : int32_t {
    SCAN_SOURCE_AUTO = 0,
    SCAN_SOURCE_FLATBED_SINGLE_PAGE = 1,
    SCAN_SOURCE_FLATBED_MULTI_PAGE = 2,
    SCAN_SOURCE_ADF_MULTI_PAGE = 3,
    SCAN_SOURCE_ADF_SINGLE_PAGE = 4,
};

/* Header bytes and command codes. */
constexpr unsigned char SCAN_CMD_START = 0x1B;      /* ESC */
constexpr unsigned char SCAN_CMD_CLASS = 0x53;      /* 'S' */
constexpr unsigned char SCAN_CMD_CLASS_POWER = 0x44; /* 'D', power-on only */
constexpr unsigned char SCAN_REQ_FLAGS = 0x80;

constexpr unsigned char SCAN_CODE_START = 0x01;
constexpr unsigned char SCAN_CODE_RECORD = 0x02; /* scan records from the scanner */
constexpr unsigned char SCAN_CODE_DEVICE_PROPERTIES = 0x03;
constexpr unsigned char SCAN_CODE_ADF_STATUS = 0x04;
constexpr unsigned char SCAN_CODE_POWER_ON = 0x04; /* with class 'D' */
constexpr unsigned char SCAN_CODE_LOCK = 0x05;
constexpr unsigned char SCAN_CODE_UNLOCK = 0x06;
constexpr unsigned char SCAN_CODE_GET_SCAN_SIZES = 0x0A;
constexpr unsigned char SCAN_CODE_ABORT = 0x0F;

/* Flags byte of an answer; the flag conversion maps it to a result. */
constexpr unsigned char SCAN_ANSWER_GOOD = 0x80;
constexpr unsigned char SCAN_ANSWER_FAILED_FIRST = 0x81; /* 0x81 to 0x86: failed */
constexpr unsigned char SCAN_ANSWER_FAILED_LAST = 0x86;
constexpr unsigned char SCAN_ANSWER_ACCEPTED = 0x87;
constexpr unsigned char SCAN_ANSWER_BUSY = 0x88;         /* busy for a lock, failed otherwise */
constexpr unsigned char SCAN_ANSWER_FAILED = 0x89;

/* The lock request's depth codes. */
constexpr unsigned char SCAN_DEPTH_BLACK_WHITE = 1;
constexpr unsigned char SCAN_DEPTH_GREY = 2;
constexpr unsigned char SCAN_DEPTH_COLOUR = 3;

typedef struct {
    unsigned char cmdStart;
    unsigned char cmdClass;
    unsigned char cmdCode;
    unsigned char subCmdCode;
    unsigned short dataSize;
    unsigned char flags;
    unsigned char reserved;
} ReqCommon;

typedef ReqCommon ResCommon;

typedef struct {
    ReqCommon common;
    unsigned char depth;
    unsigned char compressionMode;
    unsigned char compressionLevel;
    unsigned char filter;
    unsigned int width;
    unsigned int height;
    unsigned int xOffset;
    unsigned int yOffset;
    unsigned short xResolution;
    unsigned short yResolution;
    unsigned char scanSource;
    unsigned char duplex;
    unsigned char mirror;
    bool negative;
    bool useColorDropout;
    unsigned char colorDropoutRed;
    unsigned char colorDropoutBlue;
    unsigned char colorDropoutGreen;
    unsigned char colorDropoutThreshold;
    bool backgroundRemoval;
    unsigned char backgroundRemovalParam;
    bool edit;
    unsigned char descreen;
    unsigned char brightness;
    unsigned char contrast;
    unsigned char originalDocumentSource;
    unsigned char sharpen;
    unsigned char colorTemperature;
    unsigned char colorSaturation;
    bool useColorBalance;
    unsigned char colorBalanceRed;
    unsigned char colorBalanceBlue;
    unsigned char colorBalanceGreen;
} ReqScanLock;

constexpr unsigned int SCAN_LOCK_WIRE_LEN = 55;     /* record minus tail padding */
constexpr unsigned short SCAN_LOCK_DATA_SIZE = 47;  /* parameter bytes after the header */

/* The scanner's properties answer, header included; passed to the client unchanged. */
typedef struct {
    ResCommon common;
    unsigned char majorVersion;
    unsigned char minorVersion;
    bool customStr;
    unsigned char compression;
    unsigned char boundery24;
    unsigned char boundery8;
    unsigned int supportProcessing;
    unsigned short deviceCaps;
    unsigned char sources;
} ResScanDeviceProperties;

/* Bits of `sources`: the flatbed, the feeder, and a feeder that scans both sides. */
constexpr unsigned char SCAN_SOURCES_FLATBED = 0x01;
constexpr unsigned char SCAN_SOURCES_FEEDER = 0x02;
constexpr unsigned char SCAN_SOURCES_DUPLEX = 0x04;

/*
 * A scan record as declared. On the wire the header and body are 31 bytes
 * (no gap after `split`); only the header and `status` are read, and they lie
 * at the same offsets in both layouts.
 */
typedef struct {
    ResCommon common;
    unsigned char status;
    unsigned char flip;
    unsigned char split;
    unsigned int width;
    unsigned int height;
    unsigned int xOffset;
    unsigned int yOffset;
    unsigned int tmp;
} ResScanRecord;

constexpr unsigned int SCAN_RECORD_BODY_LEN = 23; /* status, flip, split, five 32-bit fields */
constexpr unsigned int SCAN_RECORD_WIRE_LEN = sizeof(ResCommon) + SCAN_RECORD_BODY_LEN;

typedef struct {
    ResCommon common;
    unsigned char mumOfList;
} ResScanGetScanSize;

typedef struct {
    ResCommon common;
    unsigned char timeToScan;
} ResScanPowerOnCommand;

#define ZARV_PIN(type, size) static_assert(sizeof(type) == (size), #type " size")
#define ZARV_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

ZARV_PIN(CommandType, 4);
ZARV_PIN(ReqCommon, 8);
ZARV_AT(ReqCommon, cmdCode, 2);
ZARV_AT(ReqCommon, subCmdCode, 3);
ZARV_AT(ReqCommon, dataSize, 4);
ZARV_AT(ReqCommon, flags, 6);
ZARV_AT(ReqCommon, reserved, 7);

ZARV_PIN(ReqScanLock, 56);
ZARV_AT(ReqScanLock, depth, 8);
ZARV_AT(ReqScanLock, compressionMode, 9);
ZARV_AT(ReqScanLock, compressionLevel, 10);
ZARV_AT(ReqScanLock, filter, 11);
ZARV_AT(ReqScanLock, width, 12);
ZARV_AT(ReqScanLock, height, 16);
ZARV_AT(ReqScanLock, xOffset, 20);
ZARV_AT(ReqScanLock, yOffset, 24);
ZARV_AT(ReqScanLock, xResolution, 28);
ZARV_AT(ReqScanLock, yResolution, 30);
ZARV_AT(ReqScanLock, scanSource, 32);
ZARV_AT(ReqScanLock, duplex, 33);
ZARV_AT(ReqScanLock, mirror, 34);
ZARV_AT(ReqScanLock, negative, 35);
ZARV_AT(ReqScanLock, useColorDropout, 36);
ZARV_AT(ReqScanLock, colorDropoutThreshold, 40);
ZARV_AT(ReqScanLock, backgroundRemoval, 41);
ZARV_AT(ReqScanLock, backgroundRemovalParam, 42);
ZARV_AT(ReqScanLock, edit, 43);
ZARV_AT(ReqScanLock, descreen, 44);
ZARV_AT(ReqScanLock, brightness, 45);
ZARV_AT(ReqScanLock, contrast, 46);
ZARV_AT(ReqScanLock, originalDocumentSource, 47);
ZARV_AT(ReqScanLock, sharpen, 48);
ZARV_AT(ReqScanLock, colorTemperature, 49);
ZARV_AT(ReqScanLock, colorSaturation, 50);
ZARV_AT(ReqScanLock, useColorBalance, 51);
ZARV_AT(ReqScanLock, colorBalanceRed, 52);
ZARV_AT(ReqScanLock, colorBalanceBlue, 53);
ZARV_AT(ReqScanLock, colorBalanceGreen, 54);
static_assert(SCAN_LOCK_WIRE_LEN == sizeof(ReqCommon) + SCAN_LOCK_DATA_SIZE, "lock length");

ZARV_PIN(ResScanDeviceProperties, 24);
ZARV_AT(ResScanDeviceProperties, majorVersion, 8);
ZARV_AT(ResScanDeviceProperties, minorVersion, 9);
ZARV_AT(ResScanDeviceProperties, customStr, 10);
ZARV_AT(ResScanDeviceProperties, compression, 11);
ZARV_AT(ResScanDeviceProperties, boundery24, 12);
ZARV_AT(ResScanDeviceProperties, boundery8, 13);
ZARV_AT(ResScanDeviceProperties, supportProcessing, 16);
ZARV_AT(ResScanDeviceProperties, deviceCaps, 20);
ZARV_AT(ResScanDeviceProperties, sources, 22);

ZARV_PIN(ResScanRecord, 32);
ZARV_AT(ResScanRecord, status, 8);
ZARV_AT(ResScanRecord, flip, 9);
ZARV_AT(ResScanRecord, split, 10);
ZARV_AT(ResScanRecord, width, 12);
ZARV_AT(ResScanRecord, tmp, 28);
static_assert(SCAN_RECORD_WIRE_LEN == 31, "record header and body on the wire");

ZARV_PIN(ResScanGetScanSize, 10);
ZARV_AT(ResScanGetScanSize, mumOfList, 8);
ZARV_PIN(ResScanPowerOnCommand, 10);
ZARV_AT(ResScanPowerOnCommand, timeToScan, 8);

#undef ZARV_PIN
#undef ZARV_AT

#endif
