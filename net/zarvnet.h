/*
 * Network scanner access: the TCP helpers, the attribute queries on port
 * 5000, the HTTP scan control on port 80 and the scan data channel on port
 * 2080, over the wire texts and records of tcpcommanddef.h.
 *
 * A network scanner is a peer the daemon does not control, so every length,
 * count and text it sends is bounded before use. The parsers of its answers
 * are pure functions over a buffer and its length (the "zarv_http_" and
 * "zarv_osl_" helpers below); the operations only move bytes and hand them
 * over, which keeps each parser callable on its own.
 */
#ifndef ZARV_ZARVNET_H
#define ZARV_ZARVNET_H

#include <cstddef>
#include <cstdint>

#include "commDef.h"
#include "tcpcommanddef.h"

/* ---- time-outs, buffers and limits ---- */

constexpr int ZARV_TCP_TIMEOUT_SEC = 5;    /* send and receive time-out of every connection */
constexpr int ZARV_TCP_RECV_CALLS = 4;     /* zarv_tcp_recv_with_retry: one receive and three retries */

constexpr int ZARV_OSL_ANSWER_LEN = 8192;      /* the answer buffer; longer answers fail */
constexpr int ZARV_OSL_BODY_RECV_CALLS = 10;   /* receive calls allowed for the answer body */
constexpr size_t ZARV_OSL_REQUEST_LEN = 512;   /* prefix and XML text of any query type */

constexpr int ZARV_HTTP_RESPONSE_LEN = 8192;   /* bytes of a response ever looked at */
constexpr int ZARV_HTTP_START_RECV_CALLS = 10; /* receive calls for a scan-start response, 5 s each */
/* A Content-Length above any answer buffer reads as this: more than fits. */
constexpr size_t ZARV_HTTP_LENGTH_CAP = ZARV_HTTP_RESPONSE_LEN + 1;
constexpr size_t ZARV_HTTP_REQUEST_LEN = 2048; /* any request: head and the longest form */
constexpr uint16_t ZARV_HOST_ADDR_LEN = 16;    /* GetHostIPAddress buffer of the Host line */

/*
 * The fixed form address: goes into the Host line and the IPADDRESS field of
 * every scan start. It is not the host's own address (the daemon connects to
 * the scanner, never the other way round), only a value the scanner's form
 * handler expects to find there.
 */
constexpr const char ZARV_FORM_IP_ADDRESS[] = "192.168.100.10";
static_assert(sizeof(ZARV_FORM_IP_ADDRESS) <= ZARV_HOST_ADDR_LEN, "form address is a dotted quad");

constexpr size_t ZARV_LOGIN_NAME_LEN = 256;  /* getlogin_r buffer of the NAME value */
constexpr size_t ZARV_FORM_BODY_MAX = 650;   /* keys, separators, the longest values and NAME */

/* The form template: keys in order, every value empty. */
extern const LSP_POST_CMD gPostCommand[eNumPostCmd];

constexpr int ZARV_DATA_CONNECT_ATTEMPTS = 11;          /* the first and ten retries */
constexpr unsigned ZARV_DATA_CONNECT_PAUSE_US = 500000; /* after every failed attempt */

/* ---- zarvdata.cpp: the scan data connection ---- */

/* The length field of ZARV_LENGTH_FIELD_LEN bytes at `field`, read by atoi
 * from a terminated copy, so nothing past the field is ever looked at. */
int zarv_tcp_length_field(const char *field);

/*
 * Classifies the record header of `len` bytes at `header`: a marker when all
 * 18 bytes match one, else a data header whose length goes to *length (not
 * written for markers). A buffer that is not exactly one header long is
 * read as a data header of length -1, which every caller treats as a failure.
 */
ZarvRecordKind zarv_tcp_classify_header(const char *header, size_t len, int *length);

/*
 * Opens the data connection of an accepted scan start into
 * sock->tcpFromScanner: connection attempts with pauses, the opening header
 * and its discarded block. 0 when it stands; -1 when it failed, with
 * tcpFromScanner -1 (no attempt connected) or the number of the data
 * connection it closed again.
 */
int zarv_tcp_open_data(ZarvSocket *sock);

/* Reads one record from the data connection of `sock` (see zarvdata.cpp). */
int zarv_tcp_ScanRecord(ZarvSocket sock, ScanStatus *scanStatus, char **outbuf, int *bufSize,
                        int *outLength);

/* ---- zarvtcp.cpp: connections ---- */

int zarv_init_tcp(const char *ipAddr, uint16_t port);
int zarv_close_tcp(int sockfd);
int zarv_tcp_recv_with_retry(int sockfd, char **buf, int length);
int GetHostIPAddress(char *szHostIpAddress, uint16_t wBufSize);

/* The scanner address of a ZarvSocket as a terminated text; a field that
 * fills all 16 bytes is taken whole (and is then no dotted quad). */
void zarv_scanner_address(const ZarvSocket *sock, char (&out)[ZARV_IP_LEN + 1]);

/* Connects to the scanner of `sock` on `port` (zarv_init_tcp). */
int zarv_connect_scanner(const ZarvSocket *sock, uint16_t port);

/* Reads `length` bytes at most as atoi would: leading white space, an
 * optional sign, decimal digits up to the first other byte; no digits give
 * 0. Never reads past `length`; a value beyond the range of long saturates
 * and is then cut to 32 bits, as the library's atoi does. */
int zarv_atoi_n(const char *text, size_t length);

/* ---- zarvosl.cpp: attribute queries ---- */

/* Prefix and XML text of the query `cmdType` into `out`; the bytes to send,
 * or -1 for a type outside 0 to 2 or a buffer too small. */
int zarv_osl_build_request(OSL_CMD_TYPE cmdType, char *out, size_t size);

/* Announced answer length from the `got` bytes received for the prefix; -1
 * when the prefix is incomplete or the length is negative or does not fit
 * the answer buffer. */
int zarv_osl_answer_length(const unsigned char *prefix, size_t got);

int zarv_send_osl(ZarvSocket sockFd, char **outBuf, OSL_CMD_TYPE cmdType, int *bufLen);

/* ---- httpparse.cpp: the pure parsers of scanner responses ---- */

/* Offset of the body in `len` bytes of response: after the first CR LF CR
 * LF, or at a CR that opens the text or follows another CR; `len` (an empty
 * body) when the scan reaches the end first. */
size_t zarv_http_body_offset(const char *resp, size_t len);

/* One key and value pair of a body; the texts are not terminated. */
typedef struct {
    const char *key;
    size_t keyLen;
    const char *value;
    size_t valueLen;
} ZarvHttpPair;

/* The next pair of `body` (of `len` bytes) at or after *pos: lines are runs
 * of bytes between CR and LF characters, leading "=" characters are skipped,
 * the key runs to the next "=", the value is the rest. Advances *pos; false
 * when no line with a key is left. */
bool zarv_http_next_pair(const char *body, size_t len, size_t *pos, ZarvHttpPair *pair);

/* Applies one capability; keys are compared exactly, unknown keys ignored. */
void zarv_http_set_capability(ScannerCapabilities *cap, const char *key, size_t keyLen,
                              const char *value, size_t valueLen);

/* Applies every pair of the response body, in order. */
void zarv_http_parse_capabilities(ScannerCapabilities *cap, const char *resp, size_t len);

/* Feeder status from the last byte of a response of `len` bytes; false, and
 * *status untouched, unless that byte is "1", "2" or "3". */
bool zarv_http_adf_status(const char *resp, size_t len, ADFStatus *status);

/* Whether "RESULT=" occurs in the `len` bytes gathered so far. */
bool zarv_http_result_seen(const char *text, size_t len);

/* How far an answer has come by its HTTP framing. */
enum ZarvHttpFraming {
    ZARV_HTTP_PARTIAL = 0, /* the head has not ended, or body bytes it announced are missing */
    ZARV_HTTP_WHOLE,       /* the head and the Content-Length bytes of body it announced */
    ZARV_HTTP_TO_CLOSE,    /* a whole head without Content-Length: the body runs to the close */
    ZARV_HTTP_MALFORMED,   /* a Content-Length that is no number, or two that differ */
};

/* The framing of the `len` bytes of answer at `resp`. The head ends at the
 * first empty line (CR LF or a lone LF ends a line); a Content-Length field
 * (name in any case) announces the body's bytes. *end is set to where the
 * answer ends: behind its body when whole, `len` for a body to the close. */
ZarvHttpFraming zarv_http_framing(const char *resp, size_t len, size_t *end);

/* Takes `n` bytes just received at response + *got into the answer being
 * gathered (a buffer of ZARV_HTTP_RESPONSE_LEN + 1 bytes): counts at most
 * what fits, cuts off whatever came behind a whole answer, and terminates
 * the text. The framing of what has come so far. */
ZarvHttpFraming zarv_http_gather(char *response, size_t *got, size_t n);

/* The scanner's verdict on a scan start: the first body line whose key is
 * RESULT decides (0 accepted, 91 busy: 3, anything else: 4); no such line: 0. */
int zarv_http_start_result(const char *resp, size_t len);

int zarv_ParseScanCapabilities(ScannerCapabilities *m_ScanCap, unsigned char *pData);
int zarv_SetScanCapabilities(ScannerCapabilities *m_ScanCap, const char *pwszKey, const char *pwszValue);
int zarv_http_ScanStartResult(unsigned char *pData);

/* ---- zarvhttp.cpp: the four exchanges ---- */

/* Fills the 25 values of `form` (a copy of gPostCommand) from the settings;
 * `kw` is the variant marker, `loginName` the NAME value. */
void zarv_http_fill_form(LSP_POST_CMD *form, const SettingInfo *pSettingInfo, bool kw,
                         const char *loginName);

/* key=value& for every entry into `out`; the body length, or -1 when it does
 * not fit. */
int zarv_http_form_body(const LSP_POST_CMD *form, char *out, size_t size);

/* A POST request (ZARV_HTTP_POST_FMT or ZARV_HTTP_ADF_FMT) with its
 * Content-Length and Host lines and `body`; the capabilities request with
 * its Host line. The request length, or -1 when it does not fit. */
int zarv_http_build_post(const char *format, const char *host, const char *body, char *out,
                         size_t size);
int zarv_http_build_capabilities(const char *host, char *out, size_t size);

int zarv_http_DeviceProperties(ZarvSocket socketFd, ScannerCapabilities *m_ScanCap);
int zarv_http_adfstatus(ZarvSocket socketFd, ADFStatus *adfStatus);
int zarv_http_ScanStart(ZarvSocket *socketFd, SettingInfo *pSettingInfo);
int zarv_http_ScanAbort(ZarvSocket socketFd);

#endif
