// The eSCL server's request reader on the bytes of one client connection:
// the input is written into a socket pair and its end of stream follows, so
// the reader sees what a client sent, pipelined requests included. Every
// request read keeps within the limits; every refusal names a status.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    size_t off = 0;
    while (off < size) { // the input fits the socket buffer (max_len)
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    zarv::escl::Limits lim;
    lim.maxHead = 512;
    lim.maxBody = 256;
    lim.readTimeout = lim.requestTimeout = lim.idleTimeout = std::chrono::milliseconds(20);
    std::string pending;
    for (int i = 0; i < 64; ++i) {
        zarv::escl::Request rq;
        auto err = zarv::escl::readRequest(sv[0], pending, rq, lim, i == 0);
        if (err) {
            FUZZ_CHECK(err->status == 0 || (err->status >= 400 && err->status <= 505));
            break;
        }
        FUZZ_CHECK(rq.body.size() <= lim.maxBody);
        FUZZ_CHECK(!rq.method.empty() && !rq.target.empty() && rq.target[0] == '/');
        FUZZ_CHECK(rq.version == "HTTP/1.1" || rq.version == "HTTP/1.0");
        (void)rq.keepAlive();
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
