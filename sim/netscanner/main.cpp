/*
 * zarv-netsim: simulated network scanners as a program of their own, for
 * the demo. Each --address gets a scanner listening on ports 5000, 80 and
 * 2080 there; it prints "ready" once all listen and serves until SIGTERM or
 * SIGINT. Each scanner scans testpage's document as its scan-start form
 * asks: one sheet on the flatbed, a stack of --sheets in the feeder (both
 * sides with --duplex), on paper of --paper size, a jam at sheet --jam-at if
 * given, page data in blocks of --block bytes. These options hold for the
 * --address entries that follow them (a lone set of options: 127.0.0.2).
 *
 * usage: zarv-netsim [--sheets N] [--duplex|--simplex] [--paper a4|letter|legal|WxH] [--jam-at K]
 *                    [--block N] [--address A] [[options] --address A]...
 * The signals are blocked in every thread and taken with sigwait, so the
 * scanner threads never run a handler.
 */
#include "netsim.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: zarv-netsim [--sheets N] [--duplex|--simplex] [--paper a4|letter|legal|WxH] [--jam-at K]\n"
    "                   [--block N] [--address A] [[options] --address A]...\n";

struct Options {
    std::vector<std::pair<std::string, netsim::Document>> scanners;
};

bool parse(int argc, char** argv, Options& o)
{
    netsim::Document doc; // for the addresses that follow
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (int taken = testpage::stackOption(argc, argv, i, doc.stack, "zarv-netsim")) {
            if (taken < 0)
                return false;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        long n = std::atol(v.c_str());
        if (a == "--address")
            o.scanners.emplace_back(v, doc);
        else if (a == "--block" && n > 0 && n <= long(netsim::kMaxBlock))
            doc.blockSize = static_cast<size_t>(n);
        else
            return false;
    }
    if (o.scanners.empty())
        o.scanners.emplace_back(netsim::kDefaultAddress, doc);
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
        std::vector<std::unique_ptr<netsim::Scanner>> scanners;
        for (auto& [address, doc] : o.scanners) {
            auto s = std::make_unique<netsim::Scanner>(address);
            s->loadDocument(doc);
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
