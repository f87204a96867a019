/*
 * zarv-netsim: simulated network scanners as a program of their own, for
 * the demo. Each --address gets a scanner listening on ports 5000, 80 and
 * 2080 there; it prints "ready" once all listen and serves until SIGTERM or
 * SIGINT.
 *
 * usage: zarv-netsim [--address A]... [--feeder 1|2|3] [--result N]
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

constexpr const char* kUsage = "usage: zarv-netsim [--address A]... [--feeder 1|2|3] [--result N]\n";

struct Options {
    std::vector<std::string> addresses;
    char feeder = '2';
    int result = 0;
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
        std::vector<std::unique_ptr<netsim::Scanner>> scanners;
        for (auto& address : o.addresses) {
            auto s = std::make_unique<netsim::Scanner>(address);
            s->setFeederStatus(o.feeder);
            s->setStartResult(o.result);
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
