/*
 * zarv-escl's server: it listens, serves each client connection in a
 * thread of its own, and answers for the scanners the daemon serves.
 *
 * A scanner has at most one job that is not finished: a second start gets
 * 503 until the first one's pages are fetched, it is cancelled, or it is
 * left unfetched for longer than the abandon time. A stop aborts running
 * jobs, so nothing stays in the scan directory.
 */
#ifndef ZARV_ESCL_SERVER_H
#define ZARV_ESCL_SERVER_H

#include <memory>
#include <string>

#include "serverconfig.h"

namespace zarv::escl {

class Server
{
public:
    explicit Server(ServerConfig config);
    ~Server(); // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; false with error() on failure.
    bool start();
    const std::string& error() const;
    void stop();
    int port() const; // the bound port (the configured one, or the kernel's choice for 0)

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace zarv::escl

#endif
