/*
 * zarv-escl's listening sockets and its connections: one thread per
 * client connection, at most a configured number of them.
 *
 * A peer that is not allowed, or one past the limit, is refused with an
 * answer in a thread of its own, so that it can read why; past twice the
 * limit a connection is just closed, so refusals cannot pile up threads.
 */
#ifndef ZARV_ESCL_LISTENER_H
#define ZARV_ESCL_LISTENER_H

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serverconfig.h"

namespace zarv::escl {

class Listener
{
public:
    // `serve` runs on each accepted connection in a thread of its own; the
    // connection is closed when it returns.
    Listener(const ServerConfig& cfg, std::function<void(int)> serve) : cfg_(cfg), serve_(std::move(serve)) {}
    ~Listener(); // stopAccepting(), endConnections()
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds every listen address and starts accepting; false with `error`.
    bool start(std::string& error);
    int port() const { return port_; }
    // Stops accepting and closes the listening sockets.
    void stopAccepting();
    // Shuts the open connections down and waits for their threads.
    void endConnections();

private:
    struct Conn {
        int fd = -1;
        bool counted = true; // serves a client (a refusal does not count)
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    bool bindAll(std::string& error);
    void acceptLoop();
    void accepted(int fd, const sockaddr_storage& peer);
    void spawn(int fd, bool counted, std::function<void(int)> work);
    void reap(bool all);

    const ServerConfig& cfg_;
    std::function<void(int)> serve_;
    std::vector<int> listeners_;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex connMu_;
    std::list<Conn> conns_;
};

} // namespace zarv::escl

#endif
