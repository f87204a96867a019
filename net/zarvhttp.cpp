/*
 * HTTP scan control on port 80: the capabilities and feeder status queries,
 * the scan-start form post and the scan abort, each on a connection of its
 * own that the daemon closes itself.
 *
 * The daemon is a simple HTTP client: one send per request, and no look at
 * the status line, so an error page counts as a response like any other. An
 * answer is read by its framing alone: the head up to its empty line, then
 * the Content-Length bytes of body it announces, or, without one, the body
 * up to the scanner's close. So a whole answer is taken at once, also from
 * a scanner that keeps the connection open, and one cut short (by a stall,
 * a close or a reset before its end) fails the exchange instead of being
 * parsed as if it were whole. A query's answer must be whole within the
 * connection's five-second time-out; a scan start gives its answer ten
 * receives of up to five seconds each.
 */
#include "zarvnet.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zarvio.h"
#include "zarvvariant.h"

const LSP_POST_CMD gPostCommand[eNumPostCmd] = {
    {SCAN_POST_SCANTYPE, ""},      {SCAN_POST_ADVCONTRAST, ""}, {SCAN_POST_BACKGROUNDREMOVAL, ""},
    {SCAN_POST_COMPRESSION, ""},   {SCAN_POST_CONTRAST, ""},    {SCAN_POST_DARKNESS, ""},
    {SCAN_POST_DEPTH, ""},         {SCAN_POST_DOCSOURCE, ""},   {SCAN_POST_EDGETOEDGE, ""},
    {SCAN_POST_IPADDRESS, ""},     {SCAN_POST_JPEGQUALITY, ""}, {SCAN_POST_KEEPALIVE, ""},
    {SCAN_POST_NAME, ""},          {SCAN_POST_ORIENTATION, ""}, {SCAN_POST_RESOLUTION, ""},
    {SCAN_POST_SCANSOURCE, ""},    {SCAN_POST_SHARPNESS, ""},   {SCAN_POST_START_NOW, ""},
    {SCAN_POST_TCPPORT, ""},       {SCAN_POST_TYPE, ""},        {SCAN_POST_SINGLEPAGE, ""},
    {SCAN_POST_CUSTOM_WIDTH, ""},  {SCAN_POST_CUSTOM_HEIGHT, ""}, {SCAN_POST_OFFSETX, ""},
    {SCAN_POST_OFFSETY, ""},
};

/* ---- the form ---- */

/* A received bool byte: any non-zero value is true. */
static bool wire_true(const bool *field)
{
    unsigned char raw;
    memcpy(&raw, field, sizeof(raw));
    return raw != 0;
}

static void set_text(LSP_POST_CMD *form, TmpNumPostCmd index, const char *text)
{
    snprintf(form[index].value, sizeof(form[index].value), "%s", text);
}

static void set_number(LSP_POST_CMD *form, TmpNumPostCmd index, int value)
{
    snprintf(form[index].value, sizeof(form[index].value), "%d", value);
}

static const char *depth_value(unsigned char bitDepth)
{
    if (bitDepth == 1)
        return SCAN_DEPTH_OTHER;
    if (bitDepth == 8)
        return SCAN_DEPTH_8;
    return SCAN_DEPTH_24;
}

void zarv_http_fill_form(LSP_POST_CMD *form, const SettingInfo *pSettingInfo, bool kw,
                         const char *loginName)
{
    const SettingInfo *s = pSettingInfo;
    bool jpeg = kw || s->compType == COMPRESSION_JPEG;
    bool feeder = wire_true(&s->feederEnabled);

    set_text(form, eScanType, SCANTYPE_SCAN_START);
    set_number(form, eAdvcontrast, s->ContrastParam);
    set_text(form, eBackgroundRemoval, "");
    if (s->backgroundRemoval != 0)
        set_number(form, eBackgroundRemoval, s->backgroundRemovalParam);
    set_text(form, eCompression, SCAN_TYPE_JPEG); /* whatever the settings say */
    set_text(form, eContrast, SCAN_CONTRAST_MIXED);
    set_number(form, eDarkness, s->BrightnessParam);
    set_text(form, eDepth, depth_value(s->bitDepth));
    set_text(form, eDocSource, SCAN_POST_OFF);
    set_text(form, eEdgeToEdge, SCAN_POST_OFF);
    set_text(form, eIpAddress, ZARV_FORM_IP_ADDRESS);
    set_text(form, eJpegQuality, jpeg ? SCAN_JPEG_QUALITY : "");
    set_text(form, eKeepAlive, SCAN_POST_OFF);
    set_text(form, eName, loginName);
    set_text(form, eOrientation, SCAN_ORIENTATION_PORTRAIT);
    set_number(form, eResolution, s->xResolution);
    set_text(form, eScanSource, feeder ? SCAN_SOURCE_ADF : SCAN_SOURCE_FLATBED);
    set_text(form, eSharpness, SCAN_POST_OFF);
    set_text(form, eStartNow, SCAN_POST_ON);
    set_text(form, eTcpPort, SCAN_DATA_TCPPORT);
    set_text(form, eType, jpeg ? SCAN_TYPE_JPEG : SCAN_TYPE_RAW);
    set_text(form, eSinglePage, feeder && s->isClient == 0 ? SCAN_SINGLEPAGE_TRUE : "");
    /* The 32-bit fields go out as signed numbers. */
    set_number(form, eCustomWidth, static_cast<int>(s->width));
    set_number(form, eCustomHeight, static_cast<int>(s->height));
    set_number(form, eOffsetX, static_cast<int>(s->xStart));
    set_number(form, eOffsetY, static_cast<int>(s->yStart));
}

int zarv_http_form_body(const LSP_POST_CMD *form, char *out, size_t size)
{
    size_t used = 0;
    for (int i = 0; i < eNumPostCmd; i++) {
        int n = snprintf(out + used, size - used, "%s=%.*s&", form[i].key,
                         static_cast<int>(strnlen(form[i].value, sizeof(form[i].value))), form[i].value);
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            return -1;
        used += static_cast<size_t>(n);
    }
    return static_cast<int>(used);
}

/* ---- requests ---- */

int zarv_http_build_post(const char *format, const char *host, const char *body, char *out,
                         size_t size)
{
    char contentLength[32];
    char hostLine[ZARV_HOST_ADDR_LEN + 16];
    snprintf(contentLength, sizeof(contentLength), ZARV_HTTP_CONTENT_LENGTH_FMT,
             static_cast<int>(strlen(body)));
    snprintf(hostLine, sizeof(hostLine), ZARV_HTTP_HOST_FMT, host);
    int n = snprintf(out, size, format, contentLength, hostLine, body);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int zarv_http_build_capabilities(const char *host, char *out, size_t size)
{
    char hostLine[ZARV_HOST_ADDR_LEN + 16];
    snprintf(hostLine, sizeof(hostLine), ZARV_HTTP_HOST_FMT, host);
    int n = snprintf(out, size, ZARV_HTTP_CAPABILITIES_FMT, hostLine);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

/* The host's address for the Host line, or an empty text when it has none
 * that qualifies. */
static void host_address(char (&host)[ZARV_HOST_ADDR_LEN + 1])
{
    memset(host, 0, sizeof(host));
    GetHostIPAddress(host, ZARV_HOST_ADDR_LEN);
}

/* ---- exchanges ---- */

static bool send_request(int s, const char *request, int len)
{
    /* No SIGPIPE: a scanner that reset the connection fails the exchange only. */
    return send(s, request, static_cast<size_t>(len), MSG_NOSIGNAL) >= 0;
}

static const int ZARV_HTTP_RECV_MS = ZARV_TCP_TIMEOUT_SEC * 1000;

/*
 * Reads an answer by its framing with at most `calls` receives, each
 * waiting up to ZARV_HTTP_RECV_MS and all of them within `totalMs`. The
 * text is terminated behind the answer. Returns its length once it is whole
 * (or fills the buffer, of which no more is ever looked at); -1 when it is
 * cut: the wait ran out, the scanner closed or reset the connection before
 * the answer's end, or its Content-Length cannot be read.
 */
static int read_answer(int s, char (&response)[ZARV_HTTP_RESPONSE_LEN + 1], int calls, int totalMs)
{
    size_t got = 0;
    response[0] = '\0';
    long long deadline = zarv_monotonic_ms() + totalMs;
    for (int i = 0; i < calls; i++) {
        long long left = deadline - zarv_monotonic_ms();
        if (left <= 0)
            break;
        if (!zarv_await_readable(s, left < ZARV_HTTP_RECV_MS ? static_cast<int>(left) : ZARV_HTTP_RECV_MS))
            continue; /* this receive's time-out */
        ssize_t n = recv(s, response + got, ZARV_HTTP_RESPONSE_LEN - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n < 0)
            return -1; /* reset, or the connection failed */
        size_t end = got;
        if (n == 0)
            return zarv_http_framing(response, got, &end) == ZARV_HTTP_TO_CLOSE ? static_cast<int>(got) : -1;
        ZarvHttpFraming f = zarv_http_gather(response, &got, static_cast<size_t>(n));
        if (f == ZARV_HTTP_MALFORMED)
            return -1;
        if (f == ZARV_HTTP_WHOLE || got == static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN))
            return static_cast<int>(got);
    }
    return -1;
}

/*
 * One query exchange: connect, one send, the answer whole within the
 * connection's time-out, close. Returns the answer's length, or -1 when the
 * exchange failed or the answer was cut.
 */
static int query_exchange(const ZarvSocket *sock, const char *request, int reqLen,
                          char (&response)[ZARV_HTTP_RESPONSE_LEN + 1])
{
    int s = zarv_connect_scanner(sock, ZARV_HTTP_PORT);
    if (s < 0)
        return -1;
    int got = -1;
    if (send_request(s, request, reqLen))
        got = read_answer(s, response, ZARV_HTTP_RESPONSE_LEN, ZARV_HTTP_RECV_MS);
    zarv_close_tcp(s);
    return got;
}

int zarv_http_DeviceProperties(ZarvSocket socketFd, ScannerCapabilities *m_ScanCap)
{
    char host[ZARV_HOST_ADDR_LEN + 1];
    char request[ZARV_HTTP_REQUEST_LEN];
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    host_address(host);
    int reqLen = zarv_http_build_capabilities(host, request, sizeof(request));
    if (reqLen < 0 || query_exchange(&socketFd, request, reqLen, response) < 0)
        return SANE_STATUS_IO_ERROR;
    zarv_ParseScanCapabilities(m_ScanCap, reinterpret_cast<unsigned char *>(response));
    return SANE_STATUS_GOOD;
}

int zarv_http_adfstatus(ZarvSocket socketFd, ADFStatus *adfStatus)
{
    char host[ZARV_HOST_ADDR_LEN + 1];
    char request[ZARV_HTTP_REQUEST_LEN];
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    host_address(host);
    int reqLen = zarv_http_build_post(ZARV_HTTP_ADF_FMT, host, ZARV_HTTP_ADF_BODY, request, sizeof(request));
    if (reqLen < 0)
        return SANE_STATUS_IO_ERROR;
    int got = query_exchange(&socketFd, request, reqLen, response);
    if (got < 0)
        return SANE_STATUS_IO_ERROR;
    zarv_http_adf_status(response, static_cast<size_t>(got), adfStatus);
    return SANE_STATUS_GOOD;
}

int zarv_http_ScanAbort(ZarvSocket socketFd)
{
    char host[ZARV_HOST_ADDR_LEN + 1];
    char request[ZARV_HTTP_REQUEST_LEN];
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    host_address(host);
    int reqLen = zarv_http_build_post(ZARV_HTTP_POST_FMT, host, ZARV_HTTP_ABORT_BODY, request, sizeof(request));
    zarv_close_tcp(socketFd.tcpFromScanner); /* the job's data connection, this process's copy */
    if (reqLen < 0 || query_exchange(&socketFd, request, reqLen, response) < 0)
        return SANE_STATUS_IO_ERROR;
    return SANE_STATUS_GOOD;
}

/* The NAME value: the login name, or empty when there is none to be had. */
static void login_name(char (&name)[ZARV_LOGIN_NAME_LEN])
{
    memset(name, 0, sizeof(name));
    if (getlogin_r(name, sizeof(name)) != 0)
        memset(name, 0, sizeof(name));
    name[sizeof(name) - 1] = '\0';
}

int zarv_http_ScanStart(ZarvSocket *socketFd, SettingInfo *pSettingInfo)
{
    char name[ZARV_LOGIN_NAME_LEN];
    LSP_POST_CMD form[eNumPostCmd];
    char body[ZARV_FORM_BODY_MAX + 1];
    char request[ZARV_HTTP_REQUEST_LEN];
    char response[ZARV_HTTP_RESPONSE_LEN + 1];
    int status = SANE_STATUS_IO_ERROR;
    int s = -1;
    int reqLen = -1;
    int got = -1;

    bool kw = CheckIsKW(); /* asked afresh by every scan start */
    login_name(name);
    memcpy(form, gPostCommand, sizeof(form));
    zarv_http_fill_form(form, pSettingInfo, kw, name);
    if (zarv_http_form_body(form, body, sizeof(body)) >= 0)
        reqLen = zarv_http_build_post(ZARV_HTTP_POST_FMT, ZARV_FORM_IP_ADDRESS, body, request, sizeof(request));

    zarv_close_tcp(socketFd->tcpFromScanner); /* the previous job's data connection */
    if (reqLen < 0)
        return SANE_STATUS_IO_ERROR;
    s = zarv_connect_scanner(socketFd, ZARV_HTTP_PORT);
    if (s < 0)
        return SANE_STATUS_IO_ERROR;
    if (!send_request(s, request, reqLen))
        goto done;
    got = read_answer(s, response, ZARV_HTTP_START_RECV_CALLS, ZARV_HTTP_START_RECV_CALLS * ZARV_HTTP_RECV_MS);
    if (got < 0)
        goto done; /* no whole answer: the start failed */
    if (!zarv_http_result_seen(response, strnlen(response, static_cast<size_t>(got)))) {
        status = SANE_STATUS_DEVICE_BUSY; /* a whole answer without a result: taken as busy */
        goto done;
    }
    status = zarv_http_ScanStartResult(reinterpret_cast<unsigned char *>(response));
    if (status != SANE_STATUS_GOOD)
        goto done;
    /* Accepted: the data connection is set up while the HTTP connection is
     * still open, and left in socketFd->tcpFromScanner. */
    if (zarv_tcp_open_data(socketFd) != 0)
        status = SANE_STATUS_IO_ERROR;
done:
    zarv_close_tcp(s);
    return status;
}
