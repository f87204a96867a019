// The scan-start response: gathered from receives of any size by its HTTP
// framing until it is whole (or cannot be framed, or fills the buffer), then
// its RESULT line evaluated.
//
// Input: one byte that sets how the response arrives (0: in one piece; else
// that many bytes per receive at most), then the response's bytes.
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "zarvnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzin::Reader in(data, size);
    size_t piece = in.byte();
    std::vector<uint8_t> stream = in.take(in.left());

    // Gathering as the exchanges do: each receive into the room left.
    char* response = static_cast<char*>(malloc(ZARV_HTTP_RESPONSE_LEN + 1));
    response[0] = '\0';
    size_t got = 0;
    size_t at = 0;
    ZarvHttpFraming f = ZARV_HTTP_PARTIAL;
    while (at < stream.size() && f != ZARV_HTTP_WHOLE && f != ZARV_HTTP_MALFORMED) {
        size_t room = ZARV_HTTP_RESPONSE_LEN - got;
        size_t n = stream.size() - at;
        if (piece > 0 && n > piece)
            n = piece;
        if (n > room)
            n = room;
        memcpy(response + got, stream.data() + at, n);
        at += n;
        size_t before = got;
        f = zarv_http_gather(response, &got, n);
        FUZZ_CHECK(got <= static_cast<size_t>(ZARV_HTTP_RESPONSE_LEN));
        FUZZ_CHECK(response[got] == '\0');
        FUZZ_CHECK(f == ZARV_HTTP_WHOLE ? got <= before + n : got == before + n);
        if (n == 0)
            break; /* the buffer is full */
    }
    if (f == ZARV_HTTP_WHOLE) {
        size_t end = 0;
        FUZZ_CHECK(zarv_http_framing(response, got, &end) == ZARV_HTTP_WHOLE && end == got);
    }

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
