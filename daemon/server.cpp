/*
 * Command server: the listening socket on 127.0.0.1:55200, one forked
 * connection process per client, its command loop, and the one send routine
 * through which every reply leaves.
 *
 * A request record is taken from a single recv; whatever that call yields is
 * handed to the code's handler, which drops a short request itself. So a
 * client must never split a request record, and the stream stays in step
 * only because the loop always reads exactly the record size of the code.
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

static int s_connSock = -1; /* the client connection of this connection process */

bool ZarvInitDbg()
{
    return true;
}

bool ZarvReopenDbg()
{
    return true;
}

int64_t serverTcpSendWithRetry(int fd, const void *buf, size_t n, int flags)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    size_t sent = 0;
    for (int calls = 0; calls < ZARV_SEND_ATTEMPTS && sent < n; calls++) {
        ssize_t r = send(fd, bytes + sent, n - sent, flags);
        if (r > 0)
            sent += static_cast<size_t>(r);
    }
    return sent == n ? static_cast<int64_t>(n) : -1;
}

bool zarvOwnDescriptor(int fd)
{
    return fd >= 0 && (fd == s_connSock || zarvJobDescriptor(fd));
}

/* Reads the 4-byte code; false when the connection ended or the wait broke. */
static bool readCommandCode(int sock, uint32_t *code)
{
    return recv(sock, code, sizeof(*code), MSG_WAITALL) == static_cast<ssize_t>(sizeof(*code));
}

void serveCommands(int sock)
{
    s_connSock = sock;
    ZarvRequest req;
    while (flag) {
        uint32_t code = 0;
        if (!readCommandCode(sock, &code))
            break;
        if (code >= CMD_CODE_COUNT)
            continue; /* no command: nothing read, nothing answered */
        const ZarvCommand *cmd = &zarvCommandTable[code];
        memset(&req, 0, sizeof(req));
        ssize_t got = recv(sock, &req, cmd->reqLen, 0);
        cmd->handle(sock, &req, got);
    }
    s_connSock = -1;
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
