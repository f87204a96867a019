/*
 * zarv-escl: an eSCL server for the scanners of the Zarv scan daemon, with a
 * scan page for browsers at /. It is an ordinary client of the daemon, so it
 * runs as any user.
 *
 *   zarv-escl [--config FILE] [--port N] [--verbose]
 *
 * --verbose writes every request line to stderr.
 *
 * SIGTERM or SIGINT stops it: running jobs are aborted first, so nothing of
 * theirs stays in the daemon's scan directory.
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "server.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/zarv/zarv-escl.conf";

int usage()
{
    std::fprintf(stderr, "usage: zarv-escl [--config FILE] [--port N] [--verbose]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string configPath = kDefaultConfig;
    int port = -1;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--config" || a == "-c") && i + 1 < argc) {
            configPath = argv[++i];
        } else if ((a == "--port" || a == "-p") && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 65535)
                return usage();
            port = static_cast<int>(v);
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            return usage();
        }
    }
    std::ifstream in(configPath);
    if (!in) {
        std::fprintf(stderr, "zarv-escl: cannot read %s: %s\n", configPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    zarv::escl::ServerConfig cfg = zarv::escl::parseServerConfig(text.str());
    for (const auto& p : cfg.problems)
        std::fprintf(stderr, "zarv-escl: %s: %s: skipped\n", configPath.c_str(), p.c_str());
    if (port >= 0)
        cfg.port = port;
    cfg.verbose = verbose;

    // The signals are taken by sigwait below, in no thread's handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    zarv::escl::Server server(cfg);
    if (!server.start()) {
        std::fprintf(stderr, "zarv-escl: %s\n", server.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "zarv-escl: serving on port %d\n", server.port());
    int sig = 0;
    sigwait(&set, &sig);
    std::fprintf(stderr, "zarv-escl: stopping\n");
    server.stop();
    return 0;
}
