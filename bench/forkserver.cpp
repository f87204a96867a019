/*
 * The connection-rate benchmark's yardstick: the least a fork-per-connection
 * server can do for the same exchange. It listens on 127.0.0.1:PORT, forks a
 * child per accepted connection and goes back to accept; the child answers
 * every USB_CLOSE_DEV (4-byte code, 4-byte request) with the same 4-byte
 * result 0 the daemon sends, and exits when the client closes. Nothing else:
 * no other command, no device, no options on the socket.
 *
 * usage: zarv_bench_forkserver PORT    (ends on SIGTERM)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const uint32_t CLOSE_DEV_CODE = 2; /* USB_CLOSE_DEV */
static const int BACKLOG = 20;            /* as the daemon's */

static void serve(int sock)
{
    for (;;) {
        uint32_t code = 0;
        if (recv(sock, &code, sizeof(code), MSG_WAITALL) != static_cast<ssize_t>(sizeof(code)))
            break;
        int32_t devfd = 0;
        if (code != CLOSE_DEV_CODE || recv(sock, &devfd, sizeof(devfd), 0) != static_cast<ssize_t>(sizeof(devfd)))
            break;
        int32_t result = 0;
        if (send(sock, &result, sizeof(result), 0) != static_cast<ssize_t>(sizeof(result)))
            break;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zarv_bench_forkserver PORT\n");
        return 2;
    }
    int port = atoi(argv[1]);
    signal(SIGCHLD, SIG_IGN); /* children are reaped by the system, as the daemon's */

    int listenSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSock < 0) {
        perror("socket");
        return 1;
    }
    int on = 1;
    setsockopt(listenSock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenSock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(listenSock, BACKLOG) < 0) {
        perror("bind/listen");
        return 1;
    }
    for (;;) {
        int sock = accept(listenSock, nullptr, nullptr);
        if (sock < 0)
            continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(listenSock);
            serve(sock);
            _exit(0);
        }
        close(sock);
    }
}
