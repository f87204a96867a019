/*
 * Parsers of the scanner's HTTP responses: where the body starts, its
 * key=value lines, the capabilities they set, the feeder status digit and the
 * scan-start result.
 *
 * Each parser reads exactly the bytes it is given and nothing is written
 * into them, so a fuzz target can call any of them on a raw buffer. The
 * entry points that take a zero-terminated text bound it by the response
 * buffer's size.
 */
#include "tcpcommanddef.h"

#include <cstring>

static bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

static bool text_is(const char *text, size_t len, const char *literal)
{
    size_t n = strlen(literal);
    return len == n && memcmp(text, literal, n) == 0;
}

size_t zarv_http_body_offset(const char *resp, size_t len)
{
    static const char END_OF_HEAD[] = "\r\n\r\n";
    const size_t endLen = sizeof(END_OF_HEAD) - 1;
    for (size_t i = 0; i < len; i++) {
        if (resp[i] != '\r')
            continue;
        if (len - i >= endLen && memcmp(resp + i, END_OF_HEAD, endLen) == 0)
            return i + endLen;
        if (i == 0 || resp[i - 1] == '\r')
            return i;
    }
    return len;
}

bool zarv_http_next_pair(const char *body, size_t len, size_t *pos, ZarvHttpPair *pair)
{
    size_t i = *pos;
    while (i < len) {
        while (i < len && is_line_end(body[i]))
            i++;
        size_t lineEnd = i;
        while (lineEnd < len && !is_line_end(body[lineEnd]))
            lineEnd++;
        size_t k = i;
        while (k < lineEnd && body[k] == '=')
            k++;
        i = lineEnd;
        if (k == lineEnd)
            continue; /* empty, or nothing but "=" */
        size_t sep = k;
        while (sep < lineEnd && body[sep] != '=')
            sep++;
        pair->key = body + k;
        pair->keyLen = sep - k;
        pair->value = sep < lineEnd ? body + sep + 1 : body + lineEnd;
        pair->valueLen = sep < lineEnd ? lineEnd - sep - 1 : 0;
        *pos = lineEnd;
        return true;
    }
    *pos = len;
    return false;
}

static unsigned int number_value(const char *value, size_t len)
{
    return static_cast<unsigned int>(zarv_atoi_n(value, len));
}

void zarv_http_set_capability(ScannerCapabilities *cap, const char *key, size_t keyLen,
                              const char *value, size_t valueLen)
{
    if (text_is(key, keyLen, SCAN_CAPABILITY_DUPLEX))
        cap->duplex = text_is(value, valueLen, SCAN_CAPABILITY_TRUE);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_COLOR))
        cap->color = text_is(value, valueLen, SCAN_CAPABILITY_COLOR_ON);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_MINRES))
        cap->minres = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_MAXRES))
        cap->maxres = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_WIDTH_FORMAT))
        cap->width_format = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_FAMILY))
        cap->family = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_PERMPROFILES))
        cap->permprofiles = text_is(value, valueLen, SCAN_CAPABILITY_TRUE);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_PROFILE))
        cap->profile = !text_is(value, valueLen, SCAN_CAPABILITY_DISABLED);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_MAX_WIDTH))
        cap->maxWidth = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_MAX_HEIGHT))
        cap->maxHeight = number_value(value, valueLen);
    else if (text_is(key, keyLen, SCAN_CAPABILITY_BASIC_RESOLUTION))
        cap->basicres = number_value(value, valueLen);
}

void zarv_http_parse_capabilities(ScannerCapabilities *cap, const char *resp, size_t len)
{
    size_t start = zarv_http_body_offset(resp, len);
    const char *body = resp + start;
    size_t bodyLen = len - start;
    size_t pos = 0;
    ZarvHttpPair pair;
    while (zarv_http_next_pair(body, bodyLen, &pos, &pair))
        zarv_http_set_capability(cap, pair.key, pair.keyLen, pair.value, pair.valueLen);
}

bool zarv_http_adf_status(const char *resp, size_t len, ADFStatus *status)
{
    if (len == 0)
        return false;
    switch (resp[len - 1]) {
    case '1':
        *status = ADF_STATUS_EMPTY;
        return true;
    case '2':
        *status = ADF_STATUS_LOADED;
        return true;
    case '3':
        *status = ADF_STATUS_PAPER_JAM;
        return true;
    default:
        return false;
    }
}

bool zarv_http_result_seen(const char *text, size_t len)
{
    return memmem(text, len, ZARV_HTTP_RESULT_MARK, strlen(ZARV_HTTP_RESULT_MARK)) != nullptr;
}

bool zarv_http_start_gathered(char *response, size_t *got, size_t n)
{
    size_t room = *got < static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN) ? ZARV_HTTP_RESPONSE_LEN - *got : 0;
    *got += n < room ? n : room;
    response[*got] = '\0';
    /* The text is what a zero byte does not end. */
    return zarv_http_result_seen(response, strnlen(response, *got));
}

static const char RESULT_KEY[] = "RESULT";

int zarv_http_start_result(const char *resp, size_t len)
{
    size_t start = zarv_http_body_offset(resp, len);
    const char *body = resp + start;
    size_t bodyLen = len - start;
    size_t pos = 0;
    ZarvHttpPair pair;
    while (zarv_http_next_pair(body, bodyLen, &pos, &pair)) {
        if (!text_is(pair.key, pair.keyLen, RESULT_KEY))
            continue;
        switch (zarv_atoi_n(pair.value, pair.valueLen)) {
        case RESULT_SUCCESS:
            return SANE_STATUS_GOOD;
        case RESULT_DEVICEBUSY:
            return SANE_STATUS_DEVICE_BUSY;
        default:
            return SANE_STATUS_INVAL;
        }
    }
    return SANE_STATUS_GOOD;
}

static size_t response_text_len(const unsigned char *pData)
{
    return strnlen(reinterpret_cast<const char *>(pData), ZARV_HTTP_RESPONSE_LEN);
}

int zarv_ParseScanCapabilities(ScannerCapabilities *m_ScanCap, unsigned char *pData)
{
    zarv_http_parse_capabilities(m_ScanCap, reinterpret_cast<const char *>(pData), response_text_len(pData));
    return 0;
}

int zarv_SetScanCapabilities(ScannerCapabilities *m_ScanCap, const char *pwszKey, const char *pwszValue)
{
    zarv_http_set_capability(m_ScanCap, pwszKey, strlen(pwszKey), pwszValue, strlen(pwszValue));
    return 0;
}

int zarv_http_ScanStartResult(unsigned char *pData)
{
    return zarv_http_start_result(reinterpret_cast<const char *>(pData), response_text_len(pData));
}
