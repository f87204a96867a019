/*
 * Binding, accepting and the connection threads. One poll waits on every
 * listening socket and on a pipe that stopAccepting() writes to, so a stop
 * never waits for the poll's time-out.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarv::escl {

using namespace std::chrono_literals;

namespace {

// Turns listen addresses into sockets and each accepted client into a thread. start() binds and
// launches acceptLoop(), which passes new sockets to accepted(); that picks service, a refusal or
// a plain close, and spawn() runs the choice. A thread marks its Conn finished as its last step,
// and reap() joins and drops it. connMu_ guards conns_, while listeners_ has no lock and changes
// only while the accept thread is not running.
constexpr int kAcceptPoll = 1000; // ms; finished connections are reaped this often
constexpr int kBacklog = 64;
constexpr milliseconds kRefusalWrite{1000};
const char* const kDefaultListen = "127.0.0.1";

// The socket address of a listen address and port; false when it is none.
bool socketAddress(const std::string& a, int port, sockaddr_storage& ss, socklen_t& len)
{
    ss = sockaddr_storage{};
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Only numeric addresses parse, IPv4 first and then IPv6; a host name such as "localhost"
    // gives false.
    if (::inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s4;
        return true;
    }
    if (::inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) != 1)
        return false;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
    return true;
}

// A listening socket on the address, or -1 with errno set. An IPv6 socket
// takes IPv6 only: IPv4 has listen addresses of its own.
int listenOn(const sockaddr_storage& ss, socklen_t len)
{
    // Non-blocking, so that accept4 returns at once if a client vanishes between the poll and the
    // accept.
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, kBacklog) != 0) {
        // close() may change errno, which bindAll() still needs for its message.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_storage got{};
    socklen_t gl = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
    return ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
}

// The work of a connection that is refused: the answer, then a linger so
// that the client reads it.
std::function<void(int)> refusal(int status, const char* why)
{
    // `why` is kept as a bare pointer, so it must outlive the thread; the callers pass string
    // literals. The descriptor is left open here for spawn()'s thread to close.
    return [status, why](int fd) {
        (void)respond(fd, status, "text/plain", why, false, kRefusalWrite);
        lingerClose(fd);
    };
}

} // namespace

Listener::~Listener()
{
    // Accepting ends first, so that no connection can join conns_ after endConnections() has gone
    // through it. Both calls also work when start() failed or never ran.
    stopAccepting();
    endConnections();
}

bool Listener::start(std::string& error)
{
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        error = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    // All or nothing: one address that fails also closes those already bound. The pipe stays open
    // until stopAccepting().
    if (!bindAll(error)) {
        for (int fd : listeners_)
            ::close(fd);
        listeners_.clear();
        return false;
    }
    // Started last, since the thread reads listeners_ and wakePipe_ without a lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

bool Listener::bindAll(std::string& error)
{
    std::vector<std::string> addrs = cfg_.listen;
    if (addrs.empty())
        addrs = {kDefaultListen};
    int port = cfg_.port;
    for (const auto& a : addrs) {
        sockaddr_storage ss;
        socklen_t len = 0;
        if (!socketAddress(a, port, ss, len)) {
            error = "bad listen address " + a;
            return false;
        }
        int fd = listenOn(ss, len);
        if (fd < 0) {
            error = "cannot listen on " + a + " port " + std::to_string(port) + ": " + std::strerror(errno);
            return false;
        }
        // With port 0 and two addresses, if the first gets 40123, the second is bound to 40123
        // too, and start() fails if it is taken there.
        if (port == 0) // the kernel's choice holds for every address
            port = boundPort(fd);
        listeners_.push_back(fd);
    }
    port_ = port;
    return true;
}

void Listener::stopAccepting()
{
    // Set before the write, so the loop sees the flag when the pipe wakes it.
    stopping_ = true;
    if (wakePipe_[1] >= 0)
        (void)!::write(wakePipe_[1], "x", 1);
    // The thread must be gone before the descriptors are closed, or it could poll or accept on a
    // number already reused. Setting the pipe ends to -1 below lets this method run twice.
    if (acceptThread_.joinable())
        acceptThread_.join();
    for (int fd : listeners_)
        ::close(fd);
    listeners_.clear();
    for (int& fd : wakePipe_)
        if (fd >= 0)
            ::close(fd), fd = -1;
}

void Listener::endConnections()
{
    {
        // Shutting down wakes a thread blocked on its socket but leaves the close to that thread.
        // The lock keeps fd from being closed and reused meanwhile, and is released before reap(),
        // because each thread needs it to finish.
        std::lock_guard<std::mutex> lock(connMu_);
        for (auto& c : conns_)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    reap(true);
}

void Listener::acceptLoop()
{
    std::vector<pollfd> fds;
    for (int l : listeners_)
        fds.push_back({l, POLLIN, 0});
    fds.push_back({wakePipe_[0], POLLIN, 0});
    while (!stopping_) {
        int n = ::poll(fds.data(), fds.size(), kAcceptPoll);
        if (n < 0 && errno != EINTR)
            break;
        // The last entry is the wake pipe, which is skipped: with two listeners, fds has three
        // entries and i takes 0 and 1. The pipe only ends the poll; stopping_ ends the loop.
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd >= 0)
                accepted(fd, peer);
        }
        reap(false);
    }
}

void Listener::accepted(int fd, const sockaddr_storage& peer)
{
    // Drops finished connections first, so they do not count towards the limit below. It takes
    // connMu_ itself and so must come before the lock.
    reap(false);
    std::lock_guard<std::mutex> lock(connMu_);
    bool allowed = allowedPeer(&peer, cfg_.allow);
    int serving = static_cast<int>(
        std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.counted && !c.finished; }));
    // With maxConnections 8, a ninth allowed client gets the 503 while conns_ holds fewer than 16
    // entries, refusals included, and is closed unanswered from 16 on.
    if (allowed && serving < cfg_.maxConnections)
        spawn(fd, true, serve_);
    else if (static_cast<int>(conns_.size()) < 2 * cfg_.maxConnections)
        spawn(fd, false,
              allowed ? refusal(503, "too many connections\n")
                      : refusal(403, "not allowed from this address\n"));
    else
        ::close(fd);
}

// Runs `work` on the connection in a thread of its own, which closes it.
// Under connMu_.
void Listener::spawn(int fd, bool counted, std::function<void(int)> work)
{
    conns_.emplace_back();
    // The thread keeps this reference, which stays valid because a list never moves its elements,
    // even when reap() splices them.
    Conn& c = conns_.back();
    c.fd = fd;
    c.counted = counted;
    c.thread = std::thread([this, &c, work = std::move(work)] {
        work(c.fd);
        // Closing and clearing fd under one lock keeps endConnections() from shutting down a
        // reused number. The caller of spawn() holds this lock too, so finished cannot be set
        // before c.thread is assigned.
        std::lock_guard<std::mutex> l(connMu_);
        ::close(c.fd);
        c.fd = -1;
        c.finished = true;
    });
}

void Listener::reap(bool all)
{
    std::list<Conn> gone;
    {
        std::lock_guard<std::mutex> lock(connMu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            // Taken before the splice, after which the iterator belongs to `gone`.
            auto next = std::next(it);
            if (all || it->finished)
                gone.splice(gone.end(), conns_, it);
            it = next;
        }
    }
    // Joined outside the lock, since a thread takes connMu_ to finish. With `all` this waits for
    // work still running; otherwise only for threads already past their last step.
    for (auto& c : gone)
        if (c.thread.joinable())
            c.thread.join();
}

} // namespace zarv::escl
