/*
 * How long a client waits on the real ZarvScanDaemon: a whole short scan
 * session, and a single command round trip on an open connection.
 *
 * One daemon (with the ioctl bridge preloaded) and one simulated scanner on
 * the in-process usbfs stand-in serve every iteration; this program must run
 * inside scripts/sandbox (bench/run does that). The timings are wall-clock
 * (UseRealTime): the work happens in the daemon's processes and the bus
 * threads, not on this thread's CPU. Besides the mean, each benchmark reports
 * the median, 99th percentile and maximum of its iterations, because a
 * stalled exchange (an unanswered small segment waiting for a delayed
 * acknowledgement) shows as a tail long before it moves the mean.
 *
 * The delete command has no reply, so the unlock behind it is a second small
 * write in a row: that is where a client without TCP_NODELAY stalls on Nagle's
 * algorithm until the delete is acknowledged. The client library sets it on
 * every connection; most clients do not, so the session also runs from a
 * client that leaves Nagle's algorithm on (BM_ScanSessionNagle), and the
 * daemon must serve both alike.
 */

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "usbsim.h"
#include "zarvclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarv::client::Client;
using zarv::client::describe;

constexpr auto kWait = 5s;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr int kPageSide = 16;   // one raw 16x16 RGB page: 768 bytes, one data record
constexpr int kIdleHandle = 0;  // closing handle 0 always answers with a 4-byte result

usbsim::Device* gScanner = nullptr;
size_t gSessions = 0; // completed sessions, checked against the scanner's count

// Per-iteration wall times, summarised as counters in microseconds.
class Samples {
public:
    void reserve(benchmark::IterationCount n) { us_.reserve(static_cast<size_t>(n)); }
    void add(Clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    void report(benchmark::State& state) {
        if (us_.empty()) return;
        std::sort(us_.begin(), us_.end());
        auto at = [&](double q) { return us_[std::min(us_.size() - 1, static_cast<size_t>(q * us_.size()))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = us_.back();
    }

private:
    std::vector<double> us_;
};

std::string failure(const char* step, const zarv::client::Error& e) { return std::string(step) + ": " + describe(e); }
std::string failure(const char* step, int result) {
    return std::string(step) + ": result " + std::to_string(result) + " (" + zarv::client::saneStatusName(result) + ")";
}

zarv::client::ScanSettings tinyScan() {
    zarv::client::ScanSettings s;
    s.compression = COMPRESSION_NONE;
    s.width = kPageSide;
    s.height = kPageSide;
    s.xResolution = s.yResolution = 75;
    return s;
}

// How the client's socket sends small writes.
enum class Delay { NoDelay, Nagle };

// One session from connect to close. Returns "" or what went wrong.
std::string runSession(const SettingInfo& settings, Delay delay) {
    auto c = Client::connect(kWait);
    if (!c) return failure("connect", c.error());
    Client client = std::move(c).value();
    if (delay == Delay::Nagle) {
        // Undo the library's TCP_NODELAY: the socket as a plain client has it.
        int off = 0;
        if (::setsockopt(client.socket(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0)
            return std::string("setsockopt TCP_NODELAY: ") + std::strerror(errno);
    }
    client.timeouts().reply = kWait;
    client.timeouts().record = kWait;

    auto found = client.findDevices(kVid, kPid, true);
    if (!found) return failure("USB_FIND_DEV", found.error());
    if (found->count != 1) return "USB_FIND_DEV: " + std::to_string(found->count) + " devices, want 1";
    const int handle = found->devices[0].fd;

    auto lock = client.lock(handle, settings);
    if (!lock) return failure("USB_SCAN_LOCK", lock.error());
    if (*lock != SANE_STATUS_GOOD) return failure("USB_SCAN_LOCK", *lock);

    auto run = client.runScan(handle);
    if (!run) return failure("USB_SCAN_START / record reply", run.error());
    if (run->start.result != SANE_STATUS_GOOD) return failure("USB_SCAN_START", run->start.result);
    const USBScanRecordRes& last = run->records.back();
    if (last.st != SCAN_STATUS_END_OF_DATA || last.result != SANE_STATUS_EOF)
        return std::string("scan ended with ") + zarv::client::scanStatusName(last.st) + ", " +
               zarv::client::saneStatusName(last.result);

    // The one page is <job base name>_0.tmp; the delete has no reply, and the
    // unlock behind it is only answered once the delete has been done.
    std::string page = zarv::client::fieldText(run->start.fileName, sizeof run->start.fileName) + "_0.tmp";
    if (auto d = client.deleteFile(page); !d) return failure("CMD_DELETE_FILE", d.error());

    auto unlock = client.unlock(handle);
    if (!unlock) return failure("USB_SCAN_UNLOCK", unlock.error());
    if (*unlock != SANE_STATUS_GOOD) return failure("USB_SCAN_UNLOCK", *unlock);

    auto closed = client.closeDevice(handle);
    if (!closed) return failure("USB_CLOSE_DEV", closed.error());
    if (*closed != SANE_STATUS_GOOD) return failure("USB_CLOSE_DEV", *closed);
    client.close();
    return "";
}

void scanSessions(benchmark::State& state, Delay delay) {
    const SettingInfo settings = zarv::client::toSettingInfo(tinyScan());
    Samples samples;
    samples.reserve(state.max_iterations);
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::string err = runSession(settings, delay);
        samples.add(Clock::now() - t0);
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
        ++gSessions;
    }
    samples.report(state);
}

void BM_ScanSession(benchmark::State& state) { scanSessions(state, Delay::NoDelay); }
BENCHMARK(BM_ScanSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ScanSessionNagle(benchmark::State& state) { scanSessions(state, Delay::Nagle); }
BENCHMARK(BM_ScanSessionNagle)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTrip(benchmark::State& state) {
    auto c = Client::connect(kWait);
    if (!c) {
        state.SkipWithError(failure("connect", c.error()).c_str());
        return;
    }
    Client client = std::move(c).value();
    client.timeouts().reply = kWait;
    Samples samples;
    samples.reserve(state.max_iterations);
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = client.closeDevice(kIdleHandle);
        samples.add(Clock::now() - t0);
        if (!r) {
            state.SkipWithError(failure("USB_CLOSE_DEV", r.error()).c_str());
            break;
        }
        if (*r != SANE_STATUS_GOOD) {
            state.SkipWithError(failure("USB_CLOSE_DEV", *r).c_str());
            break;
        }
    }
    samples.report(state);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    zarv::bench::requireSandbox("zarv_bench_session", "bench/run BUILD_DIR");
    auto [bus, scanner] = zarv::bench::startScannerBus("zarv_bench_session", kVid, kPid, u"BENCH01");
    gScanner = scanner;
    gScanner->scanner().setJob(usbsim::makeTestJob(1, false, kPageSide, kPageSide));

    zarv::e2e::DaemonOptions options;
    options.failOnSanitizerReport = false; // no test to fail: reports are printed below
    auto daemon = std::make_unique<zarv::e2e::Daemon>(options);
    if (!daemon->start()) {
        std::fprintf(stderr, "zarv_bench_session: daemon: %s\n", daemon->error().c_str());
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();

    int status = 0;
    // Every page was deleted, and every session really ran a scan job.
    auto left = zarv::e2e::Daemon::scanDirEntries();
    if (!left.empty()) {
        std::fprintf(stderr, "zarv_bench_session: %zu files left in the scan directory, first %s\n", left.size(),
                     left.front().c_str());
        status = 1;
    }
    if (gScanner->scanner().scansStarted() != gSessions) {
        std::fprintf(stderr, "zarv_bench_session: %zu sessions but %zu scan jobs started\n", gSessions,
                     gScanner->scanner().scansStarted());
        status = 1;
    }
    if (!zarv::bench::stopDaemonClean("zarv_bench_session", *daemon)) status = 1;
    daemon.reset(); // the daemon goes before the bus it talks to
    bus.reset();
    benchmark::Shutdown();
    return status;
}
