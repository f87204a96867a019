/*
 * The network scanner's protocols as they appear on the wire: the ports,
 * the attribute query's framing and text, the HTTP requests, the scan-start
 * form's keys and values, the capability keys, and the data connection's
 * headers and markers. What the daemon does with them (its time-outs,
 * buffers and operations) is declared in net/zarvnet.h.
 */
#ifndef ZARV_TCPCOMMANDDEF_H
#define ZARV_TCPCOMMANDDEF_H

#include <cstddef>
#include <cstdint>

#include "commDef.h"

/* ---- ports ---- */

constexpr uint16_t ZARV_OSL_PORT = 5000;   /* attribute queries */
constexpr uint16_t ZARV_HTTP_PORT = 80;    /* scan control */
constexpr uint16_t ZARV_DATA_PORT = 2080;  /* scan data connection */


/* ---- attribute queries (port 5000) ---- */

constexpr size_t ZARV_OSL_PREFIX_LEN = 4;      /* big-endian length in front of request and answer */

constexpr const char ZARV_OSL_REQUEST_FMT[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<method name=\"getAttribute\" requestID=\"%d\">\r\n"
    "  <arg name=\"objName\">%s</arg>\r\n"
    "  <arg name=\"attribName\">%s</arg>\r\n"
    "</method>\r\n";

/* ---- HTTP scan control (port 80) ---- */

constexpr const char ZARV_HTTP_POST_FMT[] =
    "POST /netscan/post HTTP/1.1\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n"
    "User-Agent: HttpScanConnection\r\n"
    "%s%s\r\n%s";
constexpr const char ZARV_HTTP_ADF_FMT[] =
    "POST /cgi-bin/dynamic/printer/netscan/adfStatus.html HTTP/1.1\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n"
    "User-Agent: HttpScanConnection\r\n"
    "%s%s\r\n%s";
/* The Host line ends in CR LF and the format adds one more, so the head
 * ends after it and three header lines and a lone LF trail behind; the
 * scanner takes the request exactly so ("capabilites" included). */
constexpr const char ZARV_HTTP_CAPABILITIES_FMT[] =
    "GET /netscan/capabilites HTTP/1.1\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "User-Agent: Jav/1.6.0_18\r\n"
    "%s\r\n"
    "Connection: Keep-Alive\r\n"
    "Accept: text/html, image/gif, image/jpeg, *;q=.2, */*; q=.2\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\n";
constexpr const char ZARV_HTTP_CONTENT_LENGTH_FMT[] = "Content-Length: %d\r\n";
constexpr const char ZARV_HTTP_HOST_FMT[] = "Host: %s\r\n";

constexpr const char ZARV_HTTP_ADF_BODY[] = "GETADFSTATUS";
constexpr const char ZARV_HTTP_ABORT_BODY[] = "SCANTYPE=4";
constexpr const char ZARV_HTTP_RESULT_MARK[] = "RESULT=";

/* ---- scan-start form ---- */

enum TmpNumPostCmd {
    eScanType = 0,
    eAdvcontrast,
    eBackgroundRemoval,
    eCompression,
    eContrast,
    eDarkness,
    eDepth,
    eDocSource,
    eEdgeToEdge,
    eIpAddress,
    eJpegQuality,
    eKeepAlive,
    eName,
    eOrientation,
    eResolution,
    eScanSource,
    eSharpness,
    eStartNow,
    eTcpPort,
    eType,
    eSinglePage,
    eCustomWidth,
    eCustomHeight,
    eOffsetX,
    eOffsetY,
    eNumPostCmd, /* number of form entries */
};
static_assert(eNumPostCmd == 25, "the form has 25 entries");

constexpr size_t ZARV_POST_VALUE_LEN = 256;  /* value field; at most 255 characters */

typedef struct {
    const char *key;
    char value[ZARV_POST_VALUE_LEN];
} LSP_POST_CMD;

/* Form keys, each holding its own text. */
constexpr const char SCAN_POST_SCANTYPE[] = "SCANTYPE";
constexpr const char SCAN_POST_ADVCONTRAST[] = "ADVCONTRAST";
constexpr const char SCAN_POST_BACKGROUNDREMOVAL[] = "BACKGROUNDREMOVAL";
constexpr const char SCAN_POST_COMPRESSION[] = "COMPRESSION";
constexpr const char SCAN_POST_CONTRAST[] = "CONTRAST";
constexpr const char SCAN_POST_DARKNESS[] = "DARKNESS";
constexpr const char SCAN_POST_DEPTH[] = "DEPTH";
constexpr const char SCAN_POST_DOCSOURCE[] = "DOCSOURCE";
constexpr const char SCAN_POST_EDGETOEDGE[] = "EDGETOEDGE";
constexpr const char SCAN_POST_IPADDRESS[] = "IPADDRESS";
constexpr const char SCAN_POST_JPEGQUALITY[] = "JPEGQUALITY";
constexpr const char SCAN_POST_KEEPALIVE[] = "KEEPALIVE";
constexpr const char SCAN_POST_NAME[] = "NAME";
constexpr const char SCAN_POST_ORIENTATION[] = "ORIENTATION";
constexpr const char SCAN_POST_RESOLUTION[] = "RESOLUTION";
constexpr const char SCAN_POST_SCANSOURCE[] = "SCANSOURCE";
constexpr const char SCAN_POST_SHARPNESS[] = "SHARPNESS";
constexpr const char SCAN_POST_START_NOW[] = "START_NOW";
constexpr const char SCAN_POST_TCPPORT[] = "TCPPORT";
constexpr const char SCAN_POST_TYPE[] = "TYPE";
constexpr const char SCAN_POST_SINGLEPAGE[] = "SINGLEPAGE";
constexpr const char SCAN_POST_CUSTOM_WIDTH[] = "CUSTOM_WIDTH";
constexpr const char SCAN_POST_CUSTOM_HEIGHT[] = "CUSTOM_HEIGHT";
constexpr const char SCAN_POST_OFFSETX[] = "OFFSETX";
constexpr const char SCAN_POST_OFFSETY[] = "OFFSETY";
constexpr const char SCAN_POST_SIZE[] = "SIZE"; /* a form key of the scanner that no scan start sends */

/* Form values. */
constexpr const char SCANTYPE_SCAN_START[] = "2";
constexpr const char SCANTYPE_SCAN_ABORT[] = "4";
constexpr const char SCAN_TYPE_JPEG[] = "JPEG";
constexpr const char SCAN_TYPE_RAW[] = "RAW";
constexpr const char SCAN_CONTRAST_MIXED[] = "MIXED";
constexpr const char SCAN_DEPTH_OTHER[] = "other";
constexpr const char SCAN_DEPTH_8[] = "8";
constexpr const char SCAN_DEPTH_24[] = "24";
constexpr const char SCAN_ORIENTATION_PORTRAIT[] = "PORTRAIT";
constexpr const char SCAN_SOURCE_ADF[] = "0";
constexpr const char SCAN_SOURCE_FLATBED[] = "7";
constexpr const char SCAN_JPEG_QUALITY[] = "70";
constexpr const char SCAN_SINGLEPAGE_TRUE[] = "TRUE";
constexpr const char SCAN_DATA_TCPPORT[] = "2080"; /* ZARV_DATA_PORT as the form spells it */
constexpr const char SCAN_POST_OFF[] = "0";        /* DOCSOURCE, EDGETOEDGE, KEEPALIVE, SHARPNESS */
constexpr const char SCAN_POST_ON[] = "1";         /* START_NOW */


/* The scanner's scan-start results. */
enum ResultScanPost {
    RESULT_SUCCESS = 0,
    RESULT_BADFIELD = 1,
    RESULT_DEVICEBUSY = 91,
};

/* ---- capabilities ---- */

constexpr const char SCAN_CAPABILITY_DUPLEX[] = "DUPLEX";
constexpr const char SCAN_CAPABILITY_COLOR[] = "COLOR";
constexpr const char SCAN_CAPABILITY_MINRES[] = "MINRES";
constexpr const char SCAN_CAPABILITY_MAXRES[] = "MAXRES";
constexpr const char SCAN_CAPABILITY_WIDTH_FORMAT[] = "WIDTH_FORMAT";
constexpr const char SCAN_CAPABILITY_FAMILY[] = "FAMILY";
constexpr const char SCAN_CAPABILITY_PERMPROFILES[] = "PERMPROFILES";
constexpr const char SCAN_CAPABILITY_PROFILE[] = "PROFILE";
constexpr const char SCAN_CAPABILITY_MAX_WIDTH[] = "MAX_WIDTH";
constexpr const char SCAN_CAPABILITY_MAX_HEIGHT[] = "MAX_HEIGHT";
constexpr const char SCAN_CAPABILITY_BASIC_RESOLUTION[] = "BASIC_RESOLUTION";

constexpr const char SCAN_CAPABILITY_TRUE[] = "true";       /* DUPLEX, PERMPROFILES */
constexpr const char SCAN_CAPABILITY_COLOR_ON[] = "COLOR";  /* COLOR */
constexpr const char SCAN_CAPABILITY_DISABLED[] = "DISABLED"; /* PROFILE */

/* ---- scan data connection (port 2080) ---- */

constexpr size_t ZARV_DATA_OPENING_LEN = 20;            /* opening header of a data connection */
constexpr size_t ZARV_DATA_OPENING_LENGTH_AT = 8;       /* its block length field */
constexpr size_t ZARV_RECORD_HEADER_LEN = 18;           /* every record header */
constexpr size_t ZARV_RECORD_LENGTH_AT = 6;             /* length field of data and page headers */
constexpr size_t ZARV_LENGTH_FIELD_LEN = 6;             /* ASCII decimal, read as atoi reads it */

/* The three marker texts, each exactly one record header long. */
constexpr const char ZARV_MARK_NEWFILE[] = "NEWFILE          \n";
constexpr const char ZARV_MARK_JOBDONE[] = "JOBDONE          \n";
constexpr const char ZARV_MARK_JOBCANCEL[] = "JOBCANCEL        \n";
static_assert(sizeof(ZARV_MARK_NEWFILE) == ZARV_RECORD_HEADER_LEN + 1, "page marker is a header");
static_assert(sizeof(ZARV_MARK_JOBDONE) == ZARV_RECORD_HEADER_LEN + 1, "end marker is a header");
static_assert(sizeof(ZARV_MARK_JOBCANCEL) == ZARV_RECORD_HEADER_LEN + 1, "cancel marker is a header");

/* What a record header announces. */
enum ZarvRecordKind {
    ZARV_RECORD_DATA = 0, /* page data of the header's length follows */
    ZARV_RECORD_PAGE,     /* a new page: a page header and its block follow */
    ZARV_RECORD_DONE,     /* the job has ended */
    ZARV_RECORD_CANCEL,   /* the scanner cancelled the job */
};

#endif
