/*
 * Command server: the listening socket on 127.0.0.1:55200, one forked
 * connection process per client, and its command loop. Replies leave
 * through serverTcpSendWithRetry (zarvio.cpp).
 *
 * The stream has no framing: it stays in step only because the loop always
 * reads exactly the record size of the code. TCP may hand a record over in
 * pieces (a client that sends faster than the daemon reads fills the window,
 * and the next send goes out cut to what still fits), so after its code a
 * record is gathered until it is whole, within a bound; only a record still
 * short then is handed over short, and its handler drops it.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemonHelper.h"

volatile sig_atomic_t flag = 1;

/*
 * Acknowledges what the client sent at once instead of after the delayed
 * acknowledgement's time-out. A command without a reply (a delete, a dropped
 * request) carries no answer to piggyback the acknowledgement on, and a
 * client that leaves Nagle's algorithm on holds its next small write until
 * it comes, some 40 ms. The kernel leaves quick-acknowledgement mode again
 * on its own, so it is asked for around every read.
 */
static void ackAtOnce(int sock)
{
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

/* Reads the 4-byte code; false when the connection ended or the wait broke. */
static bool readCommandCode(int sock, uint32_t *code)
{
    ackAtOnce(sock);
    ssize_t got = recv(sock, code, sizeof(*code), MSG_WAITALL);
    ackAtOnce(sock);
    return got == static_cast<ssize_t>(sizeof(*code));
}

/*
 * Gathers the request record of `len` bytes that follows a code. The wait
 * ends when the record is whole, when no byte has come for
 * ZARV_REQUEST_IDLE_MS or ZARV_REQUEST_WAIT_MS have passed in all, or when
 * the client has closed; the bytes gathered, which the handler judges.
 */
static ssize_t readRequest(int sock, ZarvRequest *req, size_t len)
{
    unsigned char *bytes = reinterpret_cast<unsigned char *>(req);
    long long deadline = zarv_monotonic_ms() + ZARV_REQUEST_WAIT_MS;
    size_t got = 0;
    ackAtOnce(sock);
    while (got < len) {
        ssize_t r = recv(sock, bytes + got, len - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break; /* the client closed, or the connection failed */
        long long left = deadline - zarv_monotonic_ms();
        if (left <= 0)
            break;
        if (!zarv_await_readable(sock, left < ZARV_REQUEST_IDLE_MS ? static_cast<int>(left)
                                                                   : ZARV_REQUEST_IDLE_MS))
            break;
    }
    ackAtOnce(sock);
    return static_cast<ssize_t>(got);
}

void serveCommands(int sock)
{
    ZarvRequest req;
    while (flag) {
        uint32_t code = 0;
        if (!zarvAwaitClient(sock))
            continue; /* a signal: the running flag decides */
        if (!readCommandCode(sock, &code))
            break;
        if (code >= CMD_CODE_COUNT)
            continue; /* no command: nothing read, nothing answered */
        const ZarvCommand *cmd = &zarvCommandTable[code];
        memset(&req, 0, sizeof(req));
        ssize_t got = readRequest(sock, &req, cmd->reqLen);
        cmd->handle(sock, &req, got);
    }
}

/* Never returns: the connection process ends here. */
[[noreturn]] static void connectionProcess(int listenSock, int sock)
{
    signal(SIGCHLD, SIG_IGN);
    close(listenSock); /* only the main process accepts */
    ZarvReopenDbg();
    serveCommands(sock);
    close(sock);
    _exit(0);
}

static int openListener()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    /* A restart right after a stop must not fail on connections still in
     * their closing state. */
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ZARV_LISTEN_PORT);
    if (inet_pton(AF_INET, ZARV_LISTEN_ADDR, &addr.sin_addr) != 1)
        goto bad;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0)
        goto bad;
    if (listen(s, ZARV_LISTEN_BACKLOG) < 0)
        goto bad;
    return s;
bad:
    close(s);
    return -1;
}

/* Blocking mode and no send delay for the small replies. */
static void prepareConnection(int sock)
{
    int fl = fcntl(sock, F_GETFL);
    if (fl >= 0)
        fcntl(sock, F_SETFL, fl & ~O_NONBLOCK);
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int mainProc()
{
    ZarvInitDbg();
    int listenSock = openListener();
    if (listenSock < 0)
        exit(1);

    while (flag) {
        struct sockaddr_in peer;
        socklen_t peerLen = sizeof(peer);
        int sock = accept4(listenSock, reinterpret_cast<struct sockaddr *>(&peer), &peerLen,
                           SOCK_CLOEXEC);
        if (sock < 0)
            continue; /* interrupted by SIGQUIT, or a failed connection */
        prepareConnection(sock);
        pid_t pid = fork();
        if (pid == 0)
            connectionProcess(listenSock, sock);
        close(sock); /* the connection process has its own copy */
    }
    close(listenSock);
    return 0;
}
