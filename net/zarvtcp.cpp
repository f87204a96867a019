/*
 * TCP helpers of network scanner access: connections with fixed five-second
 * time-outs, the bounded receive of an exact block, and the host address for
 * the HTTP Host line.
 *
 * The time-outs bound everything: on Linux the connect of a blocking socket
 * obeys its send time-out, and each receive obeys its receive time-out, so
 * a scanner that never answers costs at most five seconds per call.
 */
#include "zarvnet.h"
#include "zarvio.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>

/* The loopback address is never the host's address for a scanner. */
static const char HOST_LOOPBACK[] = "127.0.0.1";
/* A qualifying interface is up, running, and has broadcast and multicast. */
static const unsigned HOST_IF_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

static int set_timeout(int s, int option)
{
    struct timeval tv;
    tv.tv_sec = ZARV_TCP_TIMEOUT_SEC;
    tv.tv_usec = 0;
    return setsockopt(s, SOL_SOCKET, option, &tv, sizeof(tv));
}

int zarv_init_tcp(const char *ipAddr, uint16_t port)
{
    struct sockaddr_in addr;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (set_timeout(s, SO_SNDTIMEO) != 0 || set_timeout(s, SO_RCVTIMEO) != 0)
        goto bad;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(ipAddr); /* INADDR_NONE for no address: connect fails */
    if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
        goto bad;
    return s;
bad:
    close(s);
    return -1;
}

int zarv_close_tcp(int sockfd)
{
    return close(sockfd);
}

/*
 * Each receive waits for all that is missing, so a block that comes in
 * pieces is assembled in place; a receive that times out or meets the end of
 * the stream returns what it has and the next one goes on from there.
 *
 * An empty block is complete without a receive: a wait-for-all receive of 0
 * bytes would sit out the whole time-out before it returns.
 */
int zarv_tcp_recv_with_retry(int sockfd, char **buf, int length)
{
    if (length == 0)
        return 0;
    if (length < 0 || buf == nullptr || *buf == nullptr)
        return -1;
    size_t got = zarv_io_with_retry(zarv_io_calls.recv, sockfd, *buf, static_cast<size_t>(length),
                                    MSG_WAITALL, ZARV_TCP_RECV_CALLS);
    return got == static_cast<size_t>(length) ? 0 : -1;
}

static bool host_candidate(const struct ifaddrs *ifa, char (&text)[INET_ADDRSTRLEN])
{
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
        return false;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr)
        return false;
    if (strcmp(text, HOST_LOOPBACK) == 0)
        return false;
    return (ifa->ifa_flags & HOST_IF_FLAGS) == HOST_IF_FLAGS;
}

int GetHostIPAddress(char *szHostIpAddress, uint16_t wBufSize)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int result = -1;
    char text[INET_ADDRSTRLEN];
    for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (!host_candidate(ifa, text))
            continue;
        /* The first qualifying entry decides, whether or not it fits. */
        size_t n = strlen(text);
        if (n <= wBufSize) {
            memcpy(szHostIpAddress, text, n);
            result = 0;
        }
        break;
    }
    freeifaddrs(list);
    return result;
}

void zarv_scanner_address(const ZarvSocket *sock, char (&out)[ZARV_IP_LEN + 1])
{
    size_t n = strnlen(sock->szScannerIP, ZARV_IP_LEN);
    memcpy(out, sock->szScannerIP, n);
    out[n] = '\0';
}

int zarv_connect_scanner(const ZarvSocket *sock, uint16_t port)
{
    char ip[ZARV_IP_LEN + 1];
    zarv_scanner_address(sock, ip);
    return zarv_init_tcp(ip, port);
}

int zarv_atoi_n(const char *text, size_t length)
{
    size_t i = 0;
    while (i < length && isspace(static_cast<unsigned char>(text[i])))
        i++;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    /* Accumulate towards the sign's limit so LONG_MIN needs no special case. */
    long value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
        int digit = text[i] - '0';
        if (!negative) {
            value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
        } else {
            value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
        }
    }
    return static_cast<int>(value);
}
