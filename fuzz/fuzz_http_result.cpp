// The scan-start response: gathered from receives of any size until
// "RESULT=" shows, then its RESULT line evaluated.
//
// Input: one byte that sets how the response arrives (0: in one piece; else
// that many bytes per receive at most), then the response's bytes.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "tcpcommanddef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzin::Reader in(data, size);
    size_t piece = in.byte();
    std::vector<uint8_t> stream = in.take(in.left());

    // Gathering as the scan start does: each receive into the room left.
    char* response = static_cast<char*>(malloc(ZARV_HTTP_RESPONSE_LEN + 1));
    response[0] = '\0';
    size_t got = 0;
    size_t at = 0;
    bool seen = false;
    while (at < stream.size() && !seen) {
        size_t room = ZARV_HTTP_RESPONSE_LEN - got;
        size_t n = stream.size() - at;
        if (piece > 0 && n > piece)
            n = piece;
        if (n > room)
            n = room;
        memcpy(response + got, stream.data() + at, n);
        at += n;
        seen = zarv_http_start_gathered(response, &got, n);
        FUZZ_CHECK(got <= static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN));
        FUZZ_CHECK(response[got] == '\0');
        if (n == 0)
            break; /* the buffer is full */
    }
    if (seen)
        FUZZ_CHECK(zarv_http_result_seen(response, got));

    int st = zarv_http_ScanStartResult(reinterpret_cast<unsigned char*>(response));
    FUZZ_CHECK(st == SANE_STATUS_GOOD || st == SANE_STATUS_DEVICE_BUSY || st == SANE_STATUS_INVAL);
    free(response);

    // The pure pieces on the raw bytes, of exactly their size.
    char* raw = static_cast<char*>(malloc(stream.size() > 0 ? stream.size() : 1));
    if (!stream.empty())
        memcpy(raw, stream.data(), stream.size());
    zarv_http_result_seen(raw, stream.size());
    st = zarv_http_start_result(raw, stream.size());
    FUZZ_CHECK(st == SANE_STATUS_GOOD || st == SANE_STATUS_DEVICE_BUSY || st == SANE_STATUS_INVAL);
    free(raw);
    return 0;
}
