/*
 * Whether scanning through the eSCL server keeps up with the SANE backend:
 * one colour A4 page at 300 dpi (2480 x 3508) scanned by Debian's scanimage
 * through sane-airscan and zarv-escl, against the same page scanned by
 * scanimage through the zarv backend, in the same run, rounds alternating.
 *
 * The simulated scanner sends the page as JPEG, as the daemon asks for
 * colour. The backend decodes it into lines; the server decodes it and
 * sends PNG (what sane-airscan asks for), which sane-airscan decodes. Both
 * write PNM to the same file system and both outputs must hold the same
 * pixels (checked outside the timing), else the program exits 1. The figure
 * is backend time / eSCL time; the target is 0.8 or more.
 *
 * Two scanners: one that sends the page as fast as it is read (what the
 * software adds, and nothing else), and one that takes two seconds for it,
 * as a fast feeder does (what a user waits for). sane-airscan fetches the
 * whole document before it decodes it, so the instant scanner's figure has
 * that second decode in full, while the paced one hides the server's work
 * behind the scanning.
 *
 * Runs inside scripts/sandbox (bench/run BUILD_DIR escl [--rounds=N]).
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "usbsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char* kProgram = "zarv_bench_escl";
constexpr int kWidth = 2480, kHeight = 3508; // 210 by 297 mm at 300 dpi
constexpr const char* kDir = "/opt/escl-bench";
constexpr int kPort = 8090;
constexpr const char* kArea = "--resolution 300 -l 0 -t 0 -x 210 -y 297 --mode Color --format=pnm";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    std::exit(1);
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A PNM's samples: what follows its header's third number.
Bytes samples(const Bytes& pnm)
{
    size_t at = 2;
    for (int field = 0; field < 3 && at < pnm.size(); ++field) {
        while (at < pnm.size() && (std::isspace(pnm[at]) || pnm[at] == '#')) {
            if (pnm[at] == '#')
                while (at < pnm.size() && pnm[at] != '\n')
                    ++at;
            else
                ++at;
        }
        while (at < pnm.size() && std::isdigit(pnm[at]))
            ++at;
    }
    return Bytes(pnm.begin() + static_cast<long>(std::min(at + 1, pnm.size())), pnm.end());
}

// One scanimage run with SANE's configuration in `configDir`: seconds.
double scan(const std::string& configDir, const std::string& device, const std::string& out)
{
    std::string cmd = "env -u LD_PRELOAD SANE_CONFIG_DIR=" + configDir + " LD_LIBRARY_PATH=" + ZARV_SANE_BACKEND_DIR +
                      " " + ZARV_SCANIMAGE_PATH + " -d '" + device + "' " + kArea + " > " + out + " 2> " + out +
                      ".err";
    auto t0 = Clock::now();
    int status = std::system(cmd.c_str());
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0) {
        Bytes e = readFile(out + ".err");
        fail("scanimage -d " + device + ": " + std::string(e.begin(), e.end()));
    }
    if (!zarv::e2e::Daemon::scanDirEntries().empty())
        fail("spool files left behind by " + device);
    return secs;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0) {
            rounds = std::atoi(argv[i] + 9);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds=N]\n", kProgram);
            return 2;
        }
    }
    zarv::bench::requireSandbox(kProgram, "bench/run BUILD_DIR escl");
    auto bus = zarv::bench::startScannerBus(kProgram, 0x1209, 0x0001, u"BENCH04");
    usbsim::ScanJob job;
    job.recordPayload = 32768;
    job.pages.push_back({usbsim::encodeJpeg(usbsim::testPageRgb(0, kWidth, kHeight), kWidth, kHeight), kWidth, kHeight});
    zarv::e2e::DaemonOptions opt;
    opt.failOnSanitizerReport = false;
    zarv::e2e::Daemon daemon(opt);
    if (!daemon.start())
        fail("daemon: " + daemon.error());

    const std::string zarvDir = std::string(kDir) + "/zarv", esclDir = std::string(kDir) + "/escl";
    fs::create_directories(zarvDir);
    fs::create_directories(esclDir);
    std::ofstream(zarvDir + "/dll.conf") << "zarv\n";
    std::ofstream(zarvDir + "/zarv.conf") << "usb 0x1209 0x0001\n";
    std::ofstream(esclDir + "/dll.conf") << "airscan\n";
    std::ofstream(esclDir + "/airscan.conf") << "[devices]\n\"Bench\" = http://127.0.0.1:" << kPort
                                              << "/eSCL, eSCL\n[options]\ndiscovery = disable\nws-discovery = off\n";
    std::ofstream(std::string(kDir) + "/zarv-escl.conf") << "usb 0x1209 0x0001\nport " << kPort << "\n";

    std::string conf = std::string(kDir) + "/zarv-escl.conf";
    std::vector<char*> av = {const_cast<char*>(ZARV_ESCL_PATH), const_cast<char*>("--config"), conf.data(), nullptr};
    pid_t server = -1;
    if (posix_spawn(&server, ZARV_ESCL_PATH, nullptr, nullptr, av.data(), environ) != 0)
        fail("cannot start zarv-escl");
    // The server lists the scanner once it has asked the daemon.
    std::string probe = std::string("env -u LD_PRELOAD SANE_CONFIG_DIR=") + esclDir + " " + ZARV_SCANIMAGE_PATH +
                        " -f '%d' 2>/dev/null | grep -q airscan";
    if (!zarv::e2e::waitUntil([&] { return std::system(probe.c_str()) == 0; }, 20s))
        fail("sane-airscan does not see zarv-escl");

    const size_t records = (job.pages[0].data.size() + job.recordPayload - 1) / job.recordPayload;
    const struct Pace {
        const char* name;
        std::chrono::milliseconds perRecord;
    } paces[] = {{"instant scanner", 0ms}, {"a scanner taking 2 s", std::chrono::milliseconds(2000 / records)}};
    for (const auto& pace : paces) {
        job.recordDelay = pace.perRecord;
        bus.scanner->scanner().setJob(job);
        std::vector<double> backend, escl, ratio;
        for (int r = 0; r < rounds; ++r) {
            double b = scan(zarvDir, "zarv:usb:1209:0001:BENCH04", std::string(kDir) + "/backend.pnm");
            double e = scan(esclDir, "airscan:e0:Bench", std::string(kDir) + "/escl.pnm");
            Bytes want = samples(readFile(std::string(kDir) + "/backend.pnm"));
            if (want.size() != static_cast<size_t>(kWidth) * kHeight * 3)
                fail("the backend's scan is not the whole page");
            if (samples(readFile(std::string(kDir) + "/escl.pnm")) != want)
                fail("the two scans differ");
            backend.push_back(b);
            escl.push_back(e);
            ratio.push_back(b / e);
            std::printf("%s, round %d: backend %.3f s, eSCL %.3f s, ratio %.2f\n", pace.name, r + 1, b, e, b / e);
        }
        std::printf("colour A4 300 dpi, %s, median of %d: backend %.3f s, eSCL %.3f s, ratio %.2f (target 0.80 "
                    "or more)\n",
                    pace.name, rounds, median(backend), median(escl), median(ratio));
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return zarv::bench::stopDaemonClean(kProgram, daemon) ? 0 : 1;
}
