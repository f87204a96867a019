/*
 * The simulated bus: creates the device node files and serves the ioctl
 * bridge's channels on a UNIX stream socket, one thread per channel, so a
 * process blocked in a bulk read never holds up another process's requests.
 *
 * Shutdown: the accept thread waits in poll() on the listening socket and a
 * stop eventfd; channel threads are woken by shutting their sockets down
 * (a channel thread blocked in a device wait polls its socket too). Every
 * thread is joined before the Bus is gone.
 */
#include "state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

namespace usbsim {

namespace {

using wire::recvAll;
using wire::sendAll;

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void makeDirs(const std::string& path, std::vector<std::string>* made = nullptr)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (made)
                made->push_back(dir);
        } else if (errno != EEXIST) {
            throwErrno("mkdir " + dir);
        }
    }
}



bool carriesOut(const wire::Request& rq)
{
    return (rq.kind == Transfer::Bulk && !(rq.ep & 0x80)) ||
           (rq.kind == Transfer::Control && !(rq.requestType & 0x80));
}

} // namespace

struct Bus::Impl {
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    std::string path;
    int listenFd = -1;
    int stopFd = -1;
    std::thread acceptThread;

    std::mutex m;                                          // guards the members below
    std::vector<std::unique_ptr<Device>> devices;          // every device ever added
    std::map<std::string, std::shared_ptr<DeviceState>> byNode; // the current device per node
    std::vector<std::string> madeDirs;
    std::list<Conn> conns;

    std::shared_ptr<DeviceState> lookup(std::string node)
    {
        const std::string deleted = " (deleted)"; // readlink of an unlinked node
        if (node.size() > deleted.size() && node.compare(node.size() - deleted.size(), deleted.size(), deleted) == 0)
            node.resize(node.size() - deleted.size());
        std::lock_guard lk(m);
        auto it = byNode.find(node);
        return it == byNode.end() ? nullptr : it->second;
    }

    void serve(int fd)
    {
        int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            return;
        // The process on the other end as this process's PID namespace
        // numbers it: a process of another namespace (a booted system's
        // daemon) names itself by a number that means nothing here, and the
        // scanner tells its holder's end by that number.
        ucred peer{};
        socklen_t peerLen = sizeof peer;
        pid_t peerPid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0 ? peer.pid : 0;
        wire::Request rq;
        std::string node;
        std::vector<uint8_t> out, in;
        while (recvAll(fd, &rq, sizeof rq)) {
            if (rq.magic != wire::kMagic || rq.nodeLen > wire::kMaxNode || rq.length > wire::kMaxData)
                break;
            if (peerPid > 0)
                rq.pid = peerPid;
            node.resize(rq.nodeLen);
            if (rq.nodeLen && !recvAll(fd, node.data(), rq.nodeLen))
                break;
            out.assign(carriesOut(rq) ? rq.length : 0, 0);
            if (!out.empty() && !recvAll(fd, out.data(), out.size()))
                break;
            wire::Reply rp{-1, ENODEV, 0};
            in.clear();
            if (auto dev = lookup(node))
                rp = serveRequest(*dev, rq, node, out, in, fd, wakeFd);
            if (!sendAll(fd, &rp, sizeof rp) || (rp.length && !sendAll(fd, in.data(), rp.length)))
                break;
        }
        close(wakeFd);
    }

    void reapLocked()
    {
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->done) {
                it->thread.join();
                close(it->fd);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    void acceptLoop()
    {
        for (;;) {
            struct pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents)
                return;
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lk(m);
            reapLocked();
            Conn& c = conns.emplace_back();
            c.fd = fd;
            c.thread = std::thread([this, &c] {
                serve(c.fd);
                c.done = true;
            });
        }
    }
};

Bus::Bus(std::string socketPath) : impl_(std::make_unique<Impl>())
{
    Impl& b = *impl_;
    b.path = std::move(socketPath);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (b.path.size() >= sizeof sa.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
    std::memcpy(sa.sun_path, b.path.c_str(), b.path.size());
    if (auto slash = b.path.rfind('/'); slash != std::string::npos && slash > 0)
        makeDirs(b.path.substr(0, slash));
    unlink(b.path.c_str()); // a stale socket of an earlier run
    b.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (b.listenFd < 0)
        throwErrno("socket");
    if (bind(b.listenFd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(b.listenFd, 64) != 0) {
        int e = errno;
        close(b.listenFd);
        errno = e;
        throwErrno("bind/listen " + b.path);
    }
    chmod(b.path.c_str(), 0777); // programs under test need not run as the simulator's user
    b.stopFd = eventfd(0, EFD_CLOEXEC);
    if (b.stopFd < 0) {
        close(b.listenFd);
        throwErrno("eventfd");
    }
    b.acceptThread = std::thread([&b] { b.acceptLoop(); });
}

Bus::~Bus()
{
    Impl& b = *impl_;
    uint64_t one = 1;
    (void)!write(b.stopFd, &one, sizeof one);
    b.acceptThread.join();
    {
        // Channel threads take b.m to look devices up: never hold it while joining them.
        std::lock_guard lk(b.m);
        for (auto& d : b.devices) {
            std::lock_guard dl(d->state()->m);
            d->state()->closing = true;
            d->state()->notifyLocked();
        }
    }
    for (auto& c : b.conns)
        shutdown(c.fd, SHUT_RDWR);
    for (auto& c : b.conns) {
        c.thread.join();
        close(c.fd);
    }
    close(b.listenFd);
    close(b.stopFd);
    unlink(b.path.c_str());
    for (auto& [node, dev] : b.byNode)
        unlink(node.c_str());
    for (auto it = b.madeDirs.rbegin(); it != b.madeDirs.rend(); ++it)
        rmdir(it->c_str()); // only those we made, and only when empty
}

Device& Bus::add(DeviceConfig config)
{
    Impl& b = *impl_;
    auto s = std::make_shared<DeviceState>();
    char rel[32];
    std::snprintf(rel, sizeof rel, "/%03d/%03d", config.bus, config.address);
    s->node = config.root + rel;
    s->descriptor = deviceDescriptor(config);
    s->driverBound = config.kernelDriverBound;
    s->job = std::make_shared<const ScanJob>(makeTestJob(1, false, 64, 48));
    s->config = std::move(config);

    std::lock_guard lk(b.m);
    makeDirs(s->node.substr(0, s->node.rfind('/')), &b.madeDirs);
    int fd = open(s->node.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, s->config.nodeMode);
    if (fd < 0)
        throwErrno("create " + s->node);
    const auto& bytes = s->config.nodeContent ? *s->config.nodeContent : s->descriptor;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = fchmod(fd, s->config.nodeMode) == 0 && ok; // the mode as given, whatever the umask
    close(fd);
    if (!ok)
        throwErrno("write " + s->node);
    b.byNode[s->node] = s;
    b.devices.push_back(std::make_unique<Device>(s));
    return *b.devices.back();
}

Device* Bus::find(const std::string& node)
{
    std::lock_guard lk(impl_->m);
    for (auto it = impl_->devices.rbegin(); it != impl_->devices.rend(); ++it)
        if ((*it)->node() == node)
            return it->get();
    return nullptr;
}

const std::string& Bus::socketPath() const { return impl_->path; }

} // namespace usbsim
