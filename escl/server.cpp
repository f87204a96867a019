/*
 * The server as a whole: a connection's requests read one after another
 * and routed to the resource that answers them, and the order in which a
 * stop takes the server down (no new connections, no refreshes, running
 * jobs aborted, connections ended, finished jobs retired).
 *
 * A HEAD is answered as its GET, without the body (its Content-Length the
 * GET's). NextDocument takes no HEAD: its GET takes the page away.
 */
#include "server.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "listener.h"
#include "registry.h"
#include "resources.h"

namespace zarv::escl {

namespace {

// One request on its way to its answer.
struct Exchange {
    int fd;
    const Request& rq;
    const Limits& limits;
    bool keep;
    std::string target, query;

    Exchange(int fd, const Request& rq, const Limits& limits)
        : fd(fd), rq(rq), limits(limits), keep(rq.keepAlive()), target(rq.target)
    {
        if (size_t q = target.find('?'); q != std::string::npos) {
            query = target.substr(q + 1);
            target.erase(q);
        }
    }

    // Sends the reply; false when the connection must end.
    bool send(const Reply& r) const
    {
        if (rq.method != "HEAD")
            return respond(fd, r.status, r.type, r.body, keep, limits.writeTimeout, r.extra) && keep;
        auto length = static_cast<long long>(r.body.size());
        return writeAll(fd, responseHead(r.status, r.type, length, keep, r.extra), limits.writeTimeout) &&
               keep;
    }
    bool is(std::string_view method) const
    {
        return rq.method == method || (method == "GET" && rq.method == "HEAD");
    }
    // Answers a resource that takes one method.
    template <class Make> bool answer(std::string_view method, Make make) const
    {
        return is(method) ? send(make()) : send(plain(405, "method not allowed"));
    }
};

// A job's own resources, under its URI.
bool jobResource(const Exchange& x, const std::shared_ptr<Job>& j, const std::string& what)
{
    if (what.empty())
        return x.answer("DELETE", [&] {
            cancelJob(j);
            return Reply{200, "", "", {}};
        });
    if (what == "NextDocument") {
        if (x.rq.method != "GET") {
            Reply no = plain(405, "method not allowed");
            no.extra.emplace_back("Allow", "GET");
            return x.send(no);
        }
        return nextDocument(x.fd, j, x.keep, x.limits) && x.keep;
    }
    if (what == "ScanImageInfo")
        return x.send(imageInfo(j));
    if (what == "Document.pdf")
        return x.answer("GET", [&] { return combinedPdf(j); });
    return x.send(plain(404, "not found"));
}

// A scanner's resources, under its root; `rest` is the path past the root.
bool scannerResource(const Exchange& x, ScannerEntry& e, const std::string& rest)
{
    if (rest == "/ScannerCapabilities")
        return x.answer("GET", [&] {
            auto host = x.rq.header("Host");
            return capabilities(e, host ? *host : std::string());
        });
    if (rest == "/ScannerStatus")
        return x.answer("GET", [&] { return scannerStatus(e); });
    if (rest == "/ScanJobs" || rest == "/ScanJobs/")
        return x.answer("POST",
                        [&] { return startJob(e, x.rq, x.query.find("pdf=1") != std::string::npos); });
    const std::string jobs = "/ScanJobs/";
    if (rest.compare(0, jobs.size(), jobs) != 0)
        return x.send(plain(404, "not found"));
    std::string id = rest.substr(jobs.size()), what;
    if (size_t s = id.find('/'); s != std::string::npos) {
        what = id.substr(s + 1);
        id.erase(s);
    }
    auto j = findJob(e, id);
    if (!j)
        return x.send(plain(404, "no such job"));
    return jobResource(x, j, what);
}

} // namespace

struct Server::Impl {
    ServerConfig cfg;
    std::string error;
    std::atomic<bool> stopping{false};
    Registry registry{cfg};
    // Last, so that it goes first: its connections use the rest.
    Listener listener{cfg, [this](int fd) { serve(fd); }};

    // Routes one request; false when the connection must end.
    bool handle(int fd, const Request& rq)
    {
        Exchange x(fd, rq, cfg.limits);
        if (x.target == "/" || x.target == "/index.html")
            return x.answer("GET", indexPage);
        if (x.target == "/icon.png")
            return x.answer("GET", icon);
        if (x.target == "/scanners.json")
            return x.answer("GET", [&] { return scannersJson(registry.list()); });
        size_t at = x.target.find("/eSCL");
        if (at == std::string::npos)
            return x.send(plain(404, "not found"));
        auto e = registry.at(x.target.substr(0, at + 5));
        if (!e)
            return x.send(plain(404, "no such scanner"));
        return scannerResource(x, *e, x.target.substr(at + 5));
    }

    void serve(int fd)
    {
        std::string pending;
        bool first = true;
        while (!stopping) {
            Request rq;
            auto err = readRequest(fd, pending, rq, cfg.limits, first);
            first = false;
            if (err) {
                if (err->status) {
                    (void)respond(fd, err->status, "text/plain", err->reason + "\n", false,
                                  cfg.limits.writeTimeout);
                    lingerClose(fd);
                }
                break;
            }
            if (cfg.verbose)
                std::fprintf(stderr, "zarv-escl: %s %s\n", rq.method.c_str(), rq.target.c_str());
            if (!handle(fd, rq))
                break;
        }
    }

    // Cancels every scanner's current job.
    void cancelAll(const std::vector<std::shared_ptr<ScannerEntry>>& all)
    {
        for (const auto& e : all) {
            std::shared_ptr<Job> j;
            {
                std::lock_guard<std::mutex> lock(e->mu);
                j = e->current;
            }
            if (j)
                cancelJob(j);
        }
    }
};

Server::Server(ServerConfig config) : d_(std::make_unique<Impl>())
{
    d_->cfg = std::move(config);
}

Server::~Server()
{
    stop();
}

const std::string& Server::error() const
{
    return d_->error;
}
int Server::port() const
{
    return d_->listener.port();
}

bool Server::start()
{
    if (!d_->listener.start(d_->error))
        return false;
    d_->registry.start(d_->listener.port());
    return true;
}

void Server::stop()
{
    Impl& d = *d_;
    if (d.stopping.exchange(true))
        return;
    d.listener.stopAccepting();
    d.registry.stop();
    auto all = d.registry.list();
    d.cancelAll(all);
    d.listener.endConnections();
    for (const auto& e : all)
        retire(*e);
    d.registry.unpublish();
}

} // namespace zarv::escl
