// The scanner's HTTP responses as the daemon parses them: their framing,
// where the body starts, its key=value pairs, the capabilities they set and the feeder
// status digit. The input is one response, exactly as received.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "zarvnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    char* resp = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(resp, data, size);

    size_t end = 0;
    ZarvHttpFraming framing = zarv_http_framing(resp, size, &end);
    if (framing == ZARV_HTTP_WHOLE || framing == ZARV_HTTP_TO_CLOSE)
        FUZZ_CHECK(end <= size);

    size_t start = zarv_http_body_offset(resp, size);
    FUZZ_CHECK(start <= size);
    const char* body = resp + start;
    size_t bodyLen = size - start;
    size_t pos = 0;
    ZarvHttpPair pair;
    size_t pairs = 0;
    while (zarv_http_next_pair(body, bodyLen, &pos, &pair)) {
        FUZZ_CHECK(pos <= bodyLen);
        FUZZ_CHECK(pair.key >= body && pair.key + pair.keyLen <= body + bodyLen);
        FUZZ_CHECK(pair.value >= pair.key + pair.keyLen && pair.value + pair.valueLen <= body + bodyLen);
        FUZZ_CHECK(memchr(pair.key, '\n', pair.keyLen) == nullptr);
        FUZZ_CHECK(++pairs <= bodyLen); /* every pair uses up a byte at least */
    }
    FUZZ_CHECK(pos == bodyLen);

    ScannerCapabilities cap;
    memset(&cap, 0, sizeof(cap));
    zarv_http_parse_capabilities(&cap, resp, size);

    ADFStatus adf = static_cast<ADFStatus>(0);
    if (zarv_http_adf_status(resp, size, &adf))
        FUZZ_CHECK(adf == ADF_STATUS_EMPTY || adf == ADF_STATUS_LOADED || adf == ADF_STATUS_PAPER_JAM);

    // The entry point on the received text: the response buffer, terminated.
    size_t textLen = size < static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN) ? size : ZARV_HTTP_RESPONSE_LEN;
    unsigned char* text = static_cast<unsigned char*>(malloc(ZARV_HTTP_RESPONSE_LEN + 1));
    if (textLen > 0)
        memcpy(text, data, textLen);
    text[textLen] = '\0';
    ScannerCapabilities fromText;
    memset(&fromText, 0, sizeof(fromText));
    zarv_ParseScanCapabilities(&fromText, text);
    if (memchr(data, '\0', textLen) == nullptr && textLen == size)
        FUZZ_CHECK(memcmp(&fromText, &cap, sizeof(cap)) == 0);

    free(text);
    free(resp);
    return 0;
}
