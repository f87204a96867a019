// The network scanner's data channel as the daemon reads it: record headers
// (markers and data headers with their length fields), whole records read
// from a connection until the job ends, and the length prefix of an
// attribute answer. The input is the byte stream the scanner sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "input.h"
#include "zarvnet.h"

namespace {

constexpr int MAX_RECORDS = 4096;
constexpr int STREAM_BUFFER = 1 << 20; /* holds any input whole, so one write never blocks */

void headers(const uint8_t* data, size_t size)
{
    // Every header length, also those no caller passes: a wrong length must
    // come out as a data header of length -1.
    size_t n = size < ZARV_RECORD_HEADER_LEN + 1 ? size : ZARV_RECORD_HEADER_LEN + 1;
    char* header = static_cast<char*>(malloc(n > 0 ? n : 1));
    if (n > 0)
        memcpy(header, data, n);
    for (size_t len = 0; len <= n; len++) {
        int length = 12345;
        ZarvRecordKind kind = zarv_tcp_classify_header(header, len, &length);
        if (len != ZARV_RECORD_HEADER_LEN)
            FUZZ_CHECK(kind == ZARV_RECORD_DATA && length == -1);
        else if (kind == ZARV_RECORD_DATA)
            FUZZ_CHECK(length >= -99999 && length <= 999999); /* six characters of atoi */
        else
            FUZZ_CHECK(length == 12345);
    }
    free(header);

    if (size >= ZARV_LENGTH_FIELD_LEN) {
        int v = zarv_tcp_length_field(reinterpret_cast<const char*>(data));
        FUZZ_CHECK(v >= -99999 && v <= 999999);
    }
    int m = zarv_osl_answer_length(data, size);
    FUZZ_CHECK(m >= -1 && m <= ZARV_OSL_ANSWER_LEN);
}

// The stream into one end of a socket pair, its end of writing behind it;
// records read from the other end until the job ends or the read fails.
void records(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = STREAM_BUFFER;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    FUZZ_CHECK(write(sv[0], data, size) == static_cast<ssize_t>(size));
    shutdown(sv[0], SHUT_WR);

    ZarvSocket sock;
    memset(&sock, 0, sizeof(sock));
    sock.tcpFromScanner = sv[1];
    char* buf = nullptr;
    int bufSize = 0;
    bool open = true;
    for (int i = 0; i < MAX_RECORDS && open; i++) {
        ScanStatus status = static_cast<ScanStatus>(-1);
        int outLength = -1;
        int st = zarv_tcp_ScanRecord(sock, &status, &buf, &bufSize, &outLength);
        FUZZ_CHECK(fuzzin::knownStatus(st));
        if (st == SANE_STATUS_GOOD && status == SCAN_STATUS_OPERATION_CONTINUOUS) {
            FUZZ_CHECK(outLength >= 0 && outLength <= bufSize);
            if (outLength > 0) {
                volatile char last = buf[outLength - 1]; /* the block is all there */
                (void)last;
            }
        }
        open = st == SANE_STATUS_GOOD; /* anything else closed the connection */
    }
    if (open)
        close(sv[1]);
    close(sv[0]);
    free(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    headers(data, size);
    records(data, size);
    return 0;
}
