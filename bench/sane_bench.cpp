/*
 * Whether the SANE backend keeps up with the daemon: Debian's scanimage
 * scanning one large page through the zarv backend, against the same job
 * spooled by the daemon for a plain client and then copied out with cat.
 *
 * The page is raw grey, the whole flatbed at 600 dpi (5100 x 7016, 35.8 MB;
 * --dpi picks another resolution), sent by the
 * simulated scanner in records of 32 KiB; raw data goes through the backend
 * without decoding, and scanimage writes it as PNM (a header and the lines as
 * they are), so neither side converts anything.
 *
 * - baseline: this program connects, finds the scanner, locks it with the
 *   settings the backend sends, starts the job and reads its record replies
 *   to the end of the data (the daemon has spooled the whole page), then
 *   runs `cat SPOOLFILE > OUT`, in a shell as a user would, and waits for it.
 * - scanimage: `scanimage -d DEVICE --mode Gray --resolution 600 -x 215.9
 *   -y 297 --format=pnm > OUT` from its start to its exit: loading SANE and
 *   the backend, the same job spooled by the daemon while the backend reads
 *   the spool file behind it, and the PNM written out.
 *
 * Both write OUT to the same file system, and both outputs are compared with
 * the scanner's page byte for byte afterwards (outside the timing); any
 * difference, a failed run or a spool file left behind makes the program
 * exit 1. The figure is baseline time / scanimage time per round; rounds
 * alternate the two.
 *
 * Runs inside scripts/sandbox (bench/run BUILD_DIR sane).
 */

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "usbsim.h"
#include "zarvclient.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarv::client::Client;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 5s;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr const char* kDevice = "zarv:usb:1209:0001:BENCH03";
constexpr const char* kConfigDir = "/opt/sanecfg";
constexpr const char* kOutDir = "/opt/out";
constexpr double kWidthMm = 215.9; // the whole flatbed
constexpr double kHeightMm = 297.0;
constexpr double kMmPerInch = 25.4;
int kDpi = 600;     // --dpi; 600 makes 5100 x 7016 pixels
int kWidth = 0;     // pixels, as the backend rounds them
int kHeight = 0;
constexpr size_t kRecordPayload = 32768;
constexpr int kDefaultRounds = 5;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "zarv_bench_sane: %s\n", what.c_str());
    std::exit(1);
}

double gLastCpu = 0;          // CPU seconds of the last program run()
std::vector<double> gSaneCpu; // CPU seconds of each scanimage run

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes greyPage() {
    Bytes b(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            b[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>((x + 2 * y) % 256);
    return b;
}

// Runs argv with stdout to `out` (or inherited when empty) and stderr to
// `err`; its exit status, -1 when it did not exit normally.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const std::string& out,
        const std::string& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("SANE_", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
            v.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = args;
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail(args[0] + ": " + std::strerror(rc));
    int st = 0;
    struct rusage ru{};
    if (::wait4(pid, &st, 0, &ru) != pid) fail("waitpid");
    gLastCpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The baseline: the job spooled for a plain client, then cat. Seconds.
double baseline(const Bytes& page) {
    const std::string out = std::string(kOutDir) + "/cat.raw";
    auto t0 = Clock::now();
    auto c = Client::connect(kWait);
    if (!c) fail("connect: " + zarv::client::describe(c.error()));
    Client client = std::move(c).value();
    client.timeouts().reply = kWait;
    client.timeouts().record = kWait;
    auto found = client.findDevices(kVid, kPid, true);
    if (!found || found->count != 1) fail("USB_FIND_DEV: want 1 scanner");
    const int handle = found->devices[0].fd;
    zarv::client::ScanSettings st;
    st.bitDepth = 8;
    st.compression = COMPRESSION_JPEG; // what the backend asks for in grey
    st.width = kWidth;
    st.height = kHeight;
    st.xResolution = st.yResolution = kDpi;
    st.multiPage = false;
    auto lock = client.lock(handle, zarv::client::toSettingInfo(st));
    if (!lock || *lock != SANE_STATUS_GOOD) fail("USB_SCAN_LOCK failed");
    auto scan = client.runScan(handle);
    if (!scan || scan->start.result != SANE_STATUS_GOOD || scan->finalResult() != SANE_STATUS_EOF)
        fail("baseline scan failed");
    const std::string spool = zarv::client::fieldText(scan->start.fileName, sizeof scan->start.fileName) + "_0.tmp";
    if (run({"sh", "-c", "cat " + spool + " > " + out}, {}, "", std::string(kOutDir) + "/cat.err") != 0)
        fail("cat failed");
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    if (readFile(out) != page) fail("cat's copy differs from the scanner's page");
    if (!client.deleteFile(spool)) fail("CMD_DELETE_FILE");
    auto unlock = client.unlock(handle);
    if (!unlock || *unlock != SANE_STATUS_GOOD) fail("USB_SCAN_UNLOCK failed");
    auto closed = client.closeDevice(handle);
    if (!closed || *closed != SANE_STATUS_GOOD) fail("USB_CLOSE_DEV failed");
    client.close();
    fs::remove(out);
    return secs;
}

// scanimage through the backend. Seconds.
double scanimage(const Bytes& page) {
    const std::string out = std::string(kOutDir) + "/scan.pnm";
    const std::string err = std::string(kOutDir) + "/scan.err";
    auto t0 = Clock::now();
    std::vector<std::string> env = {std::string("SANE_CONFIG_DIR=") + kConfigDir,
                                    std::string("LD_LIBRARY_PATH=") + ZARV_SANE_BACKEND_DIR};
#ifdef ZARV_SANITIZER_RUNTIME
    env.push_back(std::string("LD_PRELOAD=") + ZARV_SANITIZER_RUNTIME);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
#endif
    int status = run({ZARV_SCANIMAGE_PATH, "-d", kDevice, "--mode", "Gray", "--resolution", std::to_string(kDpi), "-l",
                      "0", "-t", "0", "-x", "215.9", "-y", "297.0", "--format=pnm"},
                     env, out, err);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    gSaneCpu.push_back(gLastCpu);
    if (status != 0) {
        Bytes e = readFile(err);
        fail("scanimage exit " + std::to_string(status) + ": " + std::string(e.begin(), e.end()));
    }
    // P5, comment lines (scanimage writes one), width and height, 255, then the lines.
    Bytes got = readFile(out);
    std::string want = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    std::string head;
    size_t at = 0;
    while (at < got.size() && head.size() < want.size()) {
        size_t eol = std::find(got.begin() + static_cast<long>(at), got.end(), '\n') - got.begin();
        if (eol == got.size()) break;
        if (got[at] != '#') head.append(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(eol) + 1);
        at = eol + 1;
    }
    if (head != want || got.size() - at != page.size() || std::memcmp(got.data() + at, page.data(), page.size()) != 0)
        fail("scanimage's PNM differs from the scanner's page (" + std::to_string(got.size()) + " bytes)");
    if (auto left = zarv::e2e::Daemon::scanDirEntries(); !left.empty()) fail("scanimage left spool files behind");
    fs::remove(out);
    return secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = kDefaultRounds;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--dpi=", 6) == 0)
            kDpi = std::atoi(argv[i] + 6);
        else
            usage = true;
    }
    if (usage || rounds <= 0 || kDpi < 75 || kDpi > 1200) {
        std::fprintf(stderr, "usage: zarv_bench_sane [--rounds=N] [--dpi=75|100|150|200|300|600|1200]\n");
        return 2;
    }
    // As the backend turns its fixed-point millimetres into pixels.
    auto pixels = [](double mm) {
        double fixedMm = static_cast<int>(mm * 65536) / 65536.0;
        return static_cast<int>(std::lround(fixedMm * kDpi / kMmPerInch));
    };
    kWidth = pixels(kWidthMm);
    kHeight = pixels(kHeightMm);
    zarv::bench::requireSandbox("zarv_bench_sane", "bench/run BUILD_DIR sane");
    ::signal(SIGPIPE, SIG_IGN);

    auto [bus, scannerPtr] =
        zarv::bench::startScannerBus("zarv_bench_sane", kVid, kPid, u"BENCH03", u"Q227 Scanner");
    usbsim::Device& scanner = *scannerPtr;
    const Bytes page = greyPage();
    usbsim::ScanJob job;
    usbsim::Page p;
    p.data = page;
    p.width = kWidth;
    p.height = kHeight;
    job.pages.push_back(std::move(p));
    job.recordPayload = kRecordPayload;
    scanner.scanner().setJob(job);

    zarv::e2e::DaemonOptions options;
    options.failOnSanitizerReport = false;
    auto daemon = std::make_unique<zarv::e2e::Daemon>(options);
    if (!daemon->start()) fail("daemon: " + daemon->error());
    fs::create_directories(kConfigDir);
    fs::create_directories(kOutDir);
    std::ofstream(std::string(kConfigDir) + "/dll.conf") << "zarv\n";
    std::ofstream(std::string(kConfigDir) + "/zarv.conf") << "usb 0x1209 0x0001\n";

    std::vector<double> base, sane, ratio;
    for (int r = 0; r < rounds; ++r) {
        double b, s;
        if (r % 2 == 0) {
            b = baseline(page);
            s = scanimage(page);
        } else {
            s = scanimage(page);
            b = baseline(page);
        }
        base.push_back(b);
        sane.push_back(s);
        ratio.push_back(b / s);
    }

    std::printf("one raw grey page of %d x %d (%.1f MB) in records of %zu bytes, %d rounds, seconds\n", kWidth, kHeight,
                page.size() / 1e6, kRecordPayload, rounds);
    std::printf("  baseline (plain client, then cat)   median %.3f  (%.3f to %.3f)\n", median(base),
                *std::min_element(base.begin(), base.end()), *std::max_element(base.begin(), base.end()));
    std::printf("  scanimage through the backend       median %.3f  (%.3f to %.3f)\n", median(sane),
                *std::min_element(sane.begin(), sane.end()), *std::max_element(sane.begin(), sane.end()));
    double m = median(ratio);
    std::printf("  scanimage's own CPU time              median %.3f\n", median(gSaneCpu));
    std::printf("  ratio baseline / scanimage: %.2f (rounds %.2f to %.2f)\n", m,
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    std::printf("  target at least 0.9: %s\n", m >= 0.9 ? "met" : "MISSED");

    int status = 0;
    if (scanner.scanner().scansStarted() != static_cast<size_t>(2 * rounds)) {
        std::fprintf(stderr, "zarv_bench_sane: %zu scan jobs, want %d\n", scanner.scanner().scansStarted(), 2 * rounds);
        status = 1;
    }
    if (auto left = zarv::e2e::Daemon::scanDirEntries(); !left.empty()) {
        std::fprintf(stderr, "zarv_bench_sane: %zu files left in the scan directory\n", left.size());
        status = 1;
    }
    if (!zarv::bench::stopDaemonClean("zarv_bench_sane", *daemon)) status = 1;
    daemon.reset();
    bus.reset();
    return status;
}
