/*
 * zarv-netsim: simulated network scanners as a program of their own, for
 * the demo. Each --address gets a scanner listening on ports 5000, 80 and
 * 2080 there; it prints "ready" once all listen and serves until SIGTERM or
 * SIGINT. Every scan start gets a job of --pages generated test pages (JPEG)
 * on port 2080, sent in data blocks of --block bytes.
 *
 * usage: zarv-netsim [--address A]... [--feeder 1|2|3] [--result N] [--pages N] [--block N]
 * The signals are blocked in every thread and taken with sigwait, so the
 * scanner threads never run a handler.
 */
#include "netsim.h"
#include "testpage.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: zarv-netsim [--address A]... [--feeder 1|2|3] [--result N] [--pages N] [--block N]\n";

struct Options {
    std::vector<std::string> addresses;
    char feeder = '2';
    int result = 0;
    int pages = 2;
    long block = 65536;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--address")
            o.addresses.push_back(v);
        else if (a == "--feeder" && v.size() == 1 && v[0] >= '1' && v[0] <= '3')
            o.feeder = v[0];
        else if (a == "--result")
            o.result = std::atoi(v.c_str());
        else if (a == "--pages" && std::atoi(v.c_str()) > 0)
            o.pages = std::atoi(v.c_str());
        else if (a == "--block" && std::atol(v.c_str()) > 0 && std::atol(v.c_str()) <= long(netsim::kMaxBlock))
            o.block = std::atol(v.c_str());
        else
            return false;
    }
    if (o.addresses.empty())
        o.addresses.push_back(netsim::kDefaultAddress);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before any scanner thread exists
    try {
        std::vector<netsim::Bytes> pages;
        for (int p = 0; p < o.pages; ++p)
            pages.push_back(testpage::page(p, true));
        netsim::DataJob job = netsim::pagesJob(pages, static_cast<size_t>(o.block));
        std::vector<std::unique_ptr<netsim::Scanner>> scanners;
        for (auto& address : o.addresses) {
            auto s = std::make_unique<netsim::Scanner>(address);
            s->setFeederStatus(o.feeder);
            s->setStartResult(o.result);
            s->setDataDefault(job);
            scanners.push_back(std::move(s));
        }
        std::printf("ready\n");
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zarv-netsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
