/*
 * Parsers of the scanner's HTTP responses: how far an answer has come by its
 * framing, where the body starts, its key=value lines, the capabilities they
 * set, the feeder status digit and the scan-start result.
 *
 * Each parser reads exactly the bytes it is given and nothing is written
 * into them, so a fuzz target can call any of them on a raw buffer. The
 * entry points that take a zero-terminated text bound it by the response
 * buffer's size.
 */
#include "zarvnet.h"

#include <cstring>

static bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

// The lengths are compared first, so memcmp stays inside the unterminated text and a mere prefix
// does not match.
static bool text_is(const char *text, size_t len, const char *literal)
{
    size_t n = strlen(literal);
    return len == n && memcmp(text, literal, n) == 0;
}

// Gives the index of the first body byte, or len, and so an empty body, when no end of head is
// found. "A\r\n\r\nB" gives 5, just behind the blank line.
size_t zarv_http_body_offset(const char *resp, size_t len)
{
    static const char END_OF_HEAD[] = "\r\n\r\n";
    const size_t endLen = sizeof(END_OF_HEAD) - 1;
    for (size_t i = 0; i < len; i++) {
        if (resp[i] != '\r')
            continue;
        if (len - i >= endLen && memcmp(resp + i, END_OF_HEAD, endLen) == 0)
            return i + endLen;
        // A CR that opens the text or directly follows another CR also ends the head. The offset
        // then points at that CR, which zarv_http_next_pair skips as a line end.
        if (i == 0 || resp[i - 1] == '\r')
            return i;
    }
    return len;
}

// The caller starts *pos at 0 and passes it back on each call. The pair points into body without
// terminators, so it lives only as long as that buffer. The line "=A=1=2" gives key "A" and value
// "1=2": leading equals signs are dropped and the first one behind the key separates.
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
        // A line without a separator is a key with an empty value; the pointer then rests on the
        // line end, still within the buffer.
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

// Sets the one field that the key names, matched exactly and with case; an unknown key changes
// nothing. Duplex, color and permprofiles are on only for their one word, whereas profile is on
// for every value except the disabled word.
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

// Fields without a line in the body keep what the caller put there, so cap must be initialised
// beforehand. When a key is repeated, the last line wins.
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

// Only the very last byte counts, so an answer with a line feed behind its digit gives false.
// *status is untouched whenever the result is false.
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

/* ---- framing ---- */

static char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Whether the head line [at, end) names `field` (case aside) before its colon;
 * *value is then where the value starts. */
static bool field_line(const char *line, size_t len, const char *field, size_t *value)
{
    size_t n = strlen(field);
    if (len < n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (lower_ascii(line[i]) != lower_ascii(field[i]))
            return false;
    // Only blanks may stand between the name and the colon, so a longer name that merely begins
    // with the field is no match.
    size_t i = n;
    while (i < len && is_blank(line[i]))
        i++;
    if (i >= len || line[i] != ':')
        return false;
    *value = i + 1;
    return true;
}

/* A Content-Length value: digits between blanks, saturated above what any
 * answer buffer holds; false when it is no such number. */
static bool length_value(const char *v, size_t len, size_t *out)
{
    size_t i = 0;
    while (i < len && is_blank(v[i]))
        i++;
    size_t digits = i;
    size_t value = 0;
    for (; i < len && v[i] >= '0' && v[i] <= '9'; i++) {
        // The cap is applied after each digit rather than once at the end, so the multiplication
        // cannot overflow while the remaining digits are still consumed and checked.
        value = value * 10 + static_cast<size_t>(v[i] - '0');
        if (value > ZARV_HTTP_LENGTH_CAP)
            value = ZARV_HTTP_LENGTH_CAP;
    }
    if (i == digits)
        return false;
    while (i < len && is_blank(v[i]))
        i++;
    *out = value;
    // Anything left behind the trailing blanks, as in "12x" or "1 2", makes the value invalid.
    return i == len;
}

static const char CONTENT_LENGTH_FIELD[] = "Content-Length";

// Scans from the first byte on each call and keeps no state, so it can be repeated as data
// arrives. *end is written only for WHOLE and TO_CLOSE. With "HTTP/1.1 200 OK\r\n" (17 bytes),
// "Content-Length: 2\r\n" (19) and "\r\n", the body starts at 38: 39 bytes are PARTIAL, 40 or more
// are WHOLE with *end at 40.
ZarvHttpFraming zarv_http_framing(const char *resp, size_t len, size_t *end)
{
    bool announced = false;
    size_t length = 0;
    size_t line = 0;
    while (line < len) {
        const char *lf = static_cast<const char *>(memchr(resp + line, '\n', len - line));
        if (lf == nullptr)
            return ZARV_HTTP_PARTIAL;
        size_t next = static_cast<size_t>(lf - resp) + 1;
        // The line's length excludes its LF and, below, a CR before it, so both line endings are
        // accepted.
        size_t lineLen = next - 1 - line;
        if (lineLen > 0 && resp[line + lineLen - 1] == '\r')
            lineLen--;
        if (lineLen == 0) { /* the empty line that ends the head */
            if (!announced) {
                *end = len;
                return ZARV_HTTP_TO_CLOSE;
            }
            // next never exceeds len, so this subtraction cannot wrap; once it passes, next +
            // length is at most len.
            if (len - next < length)
                return ZARV_HTTP_PARTIAL;
            *end = next + length;
            return ZARV_HTTP_WHOLE;
        }
        size_t value = 0;
        size_t n = 0;
        if (field_line(resp + line, lineLen, CONTENT_LENGTH_FIELD, &value)) {
            // A repeated length is accepted if it agrees with the first; two different ones leave
            // the end of the body undecidable.
            if (!length_value(resp + line + value, lineLen - value, &n) || (announced && n != length))
                return ZARV_HTTP_MALFORMED;
            announced = true;
            length = n;
        }
        line = next;
    }
    return ZARV_HTTP_PARTIAL;
}

// Call this after a receive has placed n bytes at response + *got, with *got at 0 before the
// first. The buffer needs ZARV_HTTP_RESPONSE_LEN + 1 bytes, the last for the terminator. A full
// buffer can still report PARTIAL, so the caller's loop needs its own stop when no room is left.
ZarvHttpFraming zarv_http_gather(char *response, size_t *got, size_t n)
{
    size_t room = *got < static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN) ? ZARV_HTTP_RESPONSE_LEN - *got : 0;
    *got += n < room ? n : room;
    size_t end = *got;
    ZarvHttpFraming f = zarv_http_framing(response, *got, &end);
    if (f == ZARV_HTTP_WHOLE)
        *got = end; /* whatever came behind the answer is no part of it */
    response[*got] = '\0';
    return f;
}

static const char RESULT_KEY[] = "RESULT";

// The first RESULT line decides and later ones are not read. A response without such a line counts
// as good, so a caller that must tell the two apart needs zarv_http_result_seen.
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

// The text ends at its first zero byte or at the response buffer's size, whichever comes first.
static size_t response_text_len(const unsigned char *pData)
{
    return strnlen(reinterpret_cast<const char *>(pData), ZARV_HTTP_RESPONSE_LEN);
}

// The return value is 0 whatever was found, so it says nothing about whether a capability was set.
int zarv_ParseScanCapabilities(ScannerCapabilities *m_ScanCap, unsigned char *pData)
{
    zarv_http_parse_capabilities(m_ScanCap, reinterpret_cast<const char *>(pData), response_text_len(pData));
    return 0;
}

// Both strings must be non-null and terminated, because strlen measures them.
int zarv_SetScanCapabilities(ScannerCapabilities *m_ScanCap, const char *pwszKey, const char *pwszValue)
{
    zarv_http_set_capability(m_ScanCap, pwszKey, strlen(pwszKey), pwszValue, strlen(pwszValue));
    return 0;
}

int zarv_http_ScanStartResult(unsigned char *pData)
{
    return zarv_http_start_result(reinterpret_cast<const char *>(pData), response_text_len(pData));
}
