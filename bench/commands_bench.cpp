/*
 * Command latency and connection rate of the real ZarvScanDaemon.
 *
 * Round trip: USB_CLOSE_DEV of handle 0 (its reply is always the 4-byte
 * result 0) on a kept connection, idle and while a scan job streams its
 * 16-byte record replies on that same connection. The two kinds of reply
 * share the stream without framing, but each is one whole send, so the
 * stream is a sequence of whole records with at most one 4-byte result put
 * in between two of them (one close is outstanding at a time). A warm-up
 * scan gives the job's exact record replies; every later job of the same
 * page repeats them byte for byte, so at each record boundary the next 16
 * bytes are either the expected record or the result 0 followed by it. Both
 * cannot hold at once unless a record is all zero bytes, and none is (a data
 * record names page 1 or later). The round trip ends when the chunk holding
 * the result's last byte arrived (its recv time), so telling it apart, which
 * may need the next record, does not add to the figure.
 *
 * Connection rate: connect, USB_CLOSE_DEV, read the result, close, one
 * connection after the other, against the daemon and against
 * zarv_bench_forkserver, which forks a child per connection that answers the
 * same command with the same bytes and does nothing else. Each round takes
 * its connections in blocks of 50 that alternate between the two servers, so
 * a noisy spell on the shared machine hits both.
 *
 * Every figure is taken from a client that sets TCP_NODELAY and from one that
 * leaves Nagle's algorithm on. Every reply is checked; a wrong byte, a
 * missing reply or a spooled page that differs from the scanner's page makes
 * the program exit 1. Missing a target does not: that is a finding.
 *
 * Runs inside scripts/sandbox (bench/run BUILD_DIR commands).
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "usbsim.h"
#include "zarvclient.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarv::client::Client;

constexpr auto kWait = 5s;
constexpr int kWaitMs = 5000;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr int kIdleHandle = 0;          // closing handle 0 always answers 0
constexpr uint16_t kForkServerPort = 55201;
constexpr int kPageWidth = 1024;        // one raw RGB page of 3 MiB: 768 data records of 4 KiB
constexpr int kPageHeight = 1024;
constexpr size_t kRecordPayload = 4096;
constexpr int kMaxJobs = 400;
constexpr int kConnectionBlock = 50;    // connections to one server before the other's turn
constexpr int kMaxPhaseUs = 500;        // about one record's time on the simulated bus

struct Options {
    int idleSamples = 5000;
    int scanSamples = 3000;
    int rounds = 5;
    int connections = 1000; // per round and server
};

enum class Delay { NoDelay, Nagle };
const char* delayName(Delay d) { return d == Delay::NoDelay ? "TCP_NODELAY" : "Nagle"; }

bool setNoDelay(int fd, Delay d) {
    int v = d == Delay::NoDelay ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0;
};

Stats summarise(std::vector<double> us) {
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = us.back();
    s.n = us.size();
    return s;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "zarv_bench_commands: %s\n", what.c_str());
    std::exit(1);
}

// The 8 bytes of USB_CLOSE_DEV of handle 0, sent in one piece.
bool sendClose(int fd) {
    uint32_t msg[2] = {USB_CLOSE_DEV, static_cast<uint32_t>(kIdleHandle)};
    return ::send(fd, msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg);
}

// Reads exactly n bytes within the wait; false on close, error or time-out.
bool readExact(int fd, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitMs) <= 0) return false;
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

int32_t word(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- round trip on an idle connection ----

Stats idleRoundTrips(Delay delay, int samples) {
    auto c = Client::connect(kWait);
    if (!c) fail("connect: " + zarv::client::describe(c.error()));
    Client client = std::move(c).value();
    if (!setNoDelay(client.socket(), delay)) fail(std::string("setsockopt: ") + std::strerror(errno));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        auto t0 = Clock::now();
        int32_t result = -1;
        if (!sendClose(client.socket()) || !readExact(client.socket(), &result, sizeof result))
            fail("idle USB_CLOSE_DEV: no reply");
        us.push_back(micros(Clock::now() - t0));
        if (result != 0) fail("idle USB_CLOSE_DEV: result " + std::to_string(result));
    }
    return summarise(std::move(us));
}

// ---- round trip while a job streams record replies ----

// What has arrived on the connection, with the time each chunk came.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}
    size_t available() const { return buf_.size() - pos_; }
    const uint8_t* at() const { return buf_.data() + pos_; }
    size_t position() const { return pos_; }
    void consume(size_t n) { pos_ += n; }
    // The time the byte at stream offset `off` arrived.
    Clock::time_point arrival(size_t off) const {
        auto it = std::upper_bound(ends_.begin(), ends_.end(), off,
                                   [](size_t o, const std::pair<size_t, Clock::time_point>& e) { return o < e.first; });
        return it == ends_.end() ? Clock::now() : it->second;
    }
    // Waits for more bytes; false on close, error or time-out.
    bool fill() {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitMs) <= 0) return false;
        uint8_t chunk[65536];
        ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
        auto now = Clock::now();
        if (r <= 0) return false;
        buf_.insert(buf_.end(), chunk, chunk + r);
        ends_.emplace_back(buf_.size(), now);
        return true;
    }

private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    std::vector<std::pair<size_t, Clock::time_point>> ends_;
};

struct ScanSetup {
    Client client;
    int handle = -1;
    SettingInfo settings{};
};

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The page file of a finished job must hold the scanner's page; then it goes.
void checkAndDeletePage(Client& client, const USBScanStartRes& start, const std::vector<uint8_t>& page) {
    std::string name = zarv::client::fieldText(start.fileName, sizeof start.fileName) + "_0.tmp";
    if (readFile(name) != page) fail("spooled page " + name + " differs from the scanner's page");
    if (!client.deleteFile(name)) fail("CMD_DELETE_FILE " + name);
}

void lockScanner(ScanSetup& s) {
    auto lock = s.client.lock(s.handle, s.settings);
    if (!lock || *lock != SANE_STATUS_GOOD) fail("USB_SCAN_LOCK failed");
}

void unlockScanner(ScanSetup& s) {
    auto unlock = s.client.unlock(s.handle);
    if (!unlock || *unlock != SANE_STATUS_GOOD) fail("USB_SCAN_UNLOCK failed");
}

Stats scanRoundTrips(Delay delay, int samples, const std::vector<uint8_t>& page, size_t* jobsRun) {
    ScanSetup s;
    auto c = Client::connect(kWait);
    if (!c) fail("connect: " + zarv::client::describe(c.error()));
    s.client = std::move(c).value();
    if (!setNoDelay(s.client.socket(), delay)) fail(std::string("setsockopt: ") + std::strerror(errno));
    s.client.timeouts().reply = kWait;
    s.client.timeouts().record = kWait;
    auto found = s.client.findDevices(kVid, kPid, true);
    if (!found || found->count != 1) fail("USB_FIND_DEV: want 1 scanner");
    s.handle = found->devices[0].fd;
    zarv::client::ScanSettings settings;
    settings.compression = COMPRESSION_NONE;
    settings.width = kPageWidth;
    settings.height = kPageHeight;
    s.settings = zarv::client::toSettingInfo(settings);

    // Warm-up job: the record replies every job of this page repeats.
    lockScanner(s);
    auto warm = s.client.runScan(s.handle);
    if (!warm || warm->start.result != SANE_STATUS_GOOD) fail("warm-up scan failed");
    const std::vector<USBScanRecordRes> expected = warm->records;
    const USBScanRecordRes& last = expected.back();
    if (last.st != SCAN_STATUS_END_OF_DATA || last.result != SANE_STATUS_EOF) fail("warm-up scan did not end with EOF");
    for (const auto& r : expected) {
        static const USBScanRecordRes zero{};
        if (std::memcmp(&r, &zero, sizeof r) == 0) fail("a record reply of zero bytes cannot be told from the result");
    }
    checkAndDeletePage(s.client, warm->start, page);
    unlockScanner(s);

    std::vector<double> us;
    us.reserve(static_cast<size_t>(samples));
    std::minstd_rand rng(1);
    std::uniform_int_distribution<int> phase(0, kMaxPhaseUs);
    size_t jobs = 0;
    while (static_cast<int>(us.size()) < samples && jobs < kMaxJobs) {
        lockScanner(s);
        auto start = s.client.startScan(s.handle);
        if (!start || start->result != SANE_STATUS_GOOD) fail("USB_SCAN_START failed");
        ++jobs;
        Stream in(s.client.socket());
        size_t next = 0;          // the expected record at the current boundary
        bool outstanding = false; // a close sent and its result not yet read
        Clock::time_point sent;
        while (next < expected.size() || outstanding) {
            if (!outstanding && next < expected.size() && static_cast<int>(us.size()) < samples) {
                // A close goes out at a random point between records, not
                // always right after the one that told the last result apart.
                std::this_thread::sleep_for(std::chrono::microseconds(phase(rng)));
                if (!sendClose(s.client.socket())) fail("send USB_CLOSE_DEV during a scan");
                sent = Clock::now();
                outstanding = true;
            }
            const size_t avail = in.available();
            const uint8_t* p = in.at();
            const bool haveRecord = next < expected.size();
            if (haveRecord && avail >= sizeof(USBScanRecordRes) &&
                std::memcmp(p, &expected[next], sizeof(USBScanRecordRes)) == 0) {
                in.consume(sizeof(USBScanRecordRes));
                ++next;
                continue;
            }
            if (outstanding && avail >= 4 && word(p) == 0 &&
                (!haveRecord || expected[next].st != 0 || avail >= sizeof(USBScanRecordRes))) {
                us.push_back(micros(in.arrival(in.position() + 3) - sent));
                in.consume(4);
                outstanding = false;
                continue;
            }
            if (avail >= sizeof(USBScanRecordRes) || (!haveRecord && avail >= 4))
                fail("unexpected bytes on the connection at record " + std::to_string(next) + " of job " +
                     std::to_string(jobs));
            if (!in.fill()) fail("connection ended or went quiet during a scan, record " + std::to_string(next));
        }
        if (in.available() != 0) fail("bytes after the job's last reply");
        checkAndDeletePage(s.client, *start, page);
        unlockScanner(s);
    }
    auto closed = s.client.closeDevice(s.handle);
    if (!closed || *closed != SANE_STATUS_GOOD) fail("USB_CLOSE_DEV of the scanner");
    *jobsRun += jobs + 1;
    return summarise(std::move(us));
}

// ---- connection rate ----

// connect, USB_CLOSE_DEV, result, close; `count` times. The time taken.
Clock::duration connections(uint16_t port, Delay delay, int count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
        if (delay == Delay::NoDelay && !setNoDelay(fd, delay)) fail("setsockopt TCP_NODELAY");
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
        int32_t result = -1;
        if (!sendClose(fd) || !readExact(fd, &result, sizeof result))
            fail("no reply to USB_CLOSE_DEV from port " + std::to_string(port));
        if (result != 0) fail("USB_CLOSE_DEV result " + std::to_string(result) + " from port " + std::to_string(port));
        ::close(fd);
    }
    return Clock::now() - t0;
}

// One round: `count` connections to each server, in blocks that alternate
// between the two, so that a busy spell of the shared machine falls on both.
// Connections per second of each.
std::pair<double, double> connectionRates(uint16_t a, uint16_t b, Delay delay, int count) {
    Clock::duration ta{}, tb{};
    for (int done = 0; done < count; done += kConnectionBlock) {
        int n = std::min(kConnectionBlock, count - done);
        ta += connections(a, delay, n);
        tb += connections(b, delay, n);
    }
    auto rate = [&](Clock::duration t) { return count / std::chrono::duration<double>(t).count(); };
    return {rate(ta), rate(tb)};
}

struct RateRounds {
    std::vector<double> daemon[2], fork[2], ratio[2]; // per round, by Delay
};

RateRounds rateRounds(const Options& opt, const Delay (&delays)[2]) {
    RateRounds r;
    for (int round = 0; round < opt.rounds; ++round) {
        for (int d = 0; d < 2; ++d) {
            auto [a, b] = connectionRates(zarv::client::kDaemonPort, kForkServerPort, delays[d], opt.connections);
            r.daemon[d].push_back(a);
            r.fork[d].push_back(b);
            r.ratio[d].push_back(a / b);
        }
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One line of rates; whether the median ratio reaches the target.
bool printRates(const char* what, Delay delay, const RateRounds& r, int d) {
    double m = median(r.ratio[d]);
    std::printf("  %-15s %-12s %8.0f  fork server %8.0f  ratio %.2f (rounds %.2f to %.2f)\n", what,
                delayName(delay), median(r.daemon[d]), median(r.fork[d]), m,
                *std::min_element(r.ratio[d].begin(), r.ratio[d].end()),
                *std::max_element(r.ratio[d].begin(), r.ratio[d].end()));
    return m >= 0.8;
}

pid_t startForkServer() {
    std::string port = std::to_string(kForkServerPort);
    char* argv[] = {const_cast<char*>(ZARV_FORKSERVER_PATH), port.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, ZARV_FORKSERVER_PATH, nullptr, nullptr, argv, environ) != 0) fail("cannot start fork server");
    if (!zarv::e2e::waitUntil([] { return zarv::e2e::listeningOn(kForkServerPort); }, kWait))
        fail("fork server does not listen");
    return pid;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name, int& out) {
            std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) != 0) return false;
            out = std::atoi(a.c_str() + prefix.size());
            return out > 0;
        };
        if (!value("--idle-samples", o.idleSamples) && !value("--scan-samples", o.scanSamples) &&
            !value("--rounds", o.rounds) && !value("--connections", o.connections))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: zarv_bench_commands [--idle-samples=N] [--scan-samples=N] [--rounds=N] "
                     "[--connections=N]\n");
        return 2;
    }
    zarv::bench::requireSandbox("zarv_bench_commands", "bench/run BUILD_DIR commands");
    ::signal(SIGPIPE, SIG_IGN);

    auto [bus, scannerPtr] = zarv::bench::startScannerBus("zarv_bench_commands", kVid, kPid, u"BENCH02");
    usbsim::Device& scanner = *scannerPtr;
    usbsim::ScanJob job = usbsim::makeTestJob(1, false, kPageWidth, kPageHeight);
    job.recordPayload = kRecordPayload;
    const std::vector<uint8_t> page = job.pages[0].data;
    scanner.scanner().setJob(job);

    zarv::e2e::DaemonOptions options;
    options.failOnSanitizerReport = false;
    auto daemon = std::make_unique<zarv::e2e::Daemon>(options);
    if (!daemon->start()) fail("daemon: " + daemon->error());
    pid_t forkServer = startForkServer();

    const Delay delays[] = {Delay::NoDelay, Delay::Nagle};
    Stats idle[2], scan[2];
    size_t jobs = 0;
    for (int d = 0; d < 2; ++d) {
        idle[d] = idleRoundTrips(delays[d], opt.idleSamples);
        scan[d] = scanRoundTrips(delays[d], opt.scanSamples, page, &jobs);
    }

    // The connection rate of the daemon with the test's ioctl bridge
    // preloaded (it brings the C++ runtime into every fork), then of the
    // daemon as installed, without it.
    int status = 0;
    auto finish = [&](zarv::e2e::Daemon& dm) {
        if (!dm.waitForConnectionCount(0, kWait)) {
            std::fprintf(stderr, "zarv_bench_commands: connection processes left after their clients closed\n");
            status = 1;
        }
        if (!zarv::bench::stopDaemonClean("zarv_bench_commands", dm)) status = 1;
    };
    RateRounds bridged = rateRounds(opt, delays);
    finish(*daemon);
    options.preloadBridge = false;
    daemon = std::make_unique<zarv::e2e::Daemon>(options);
    if (!daemon->start()) fail("daemon without the bridge: " + daemon->error());
    RateRounds plain = rateRounds(opt, delays);
    finish(*daemon);
    daemon.reset();

    std::printf("USB_CLOSE_DEV round trip on a kept connection, us\n");
    std::printf("  %-34s %9s %9s %9s %8s\n", "", "median", "p99", "max", "samples");
    for (int d = 0; d < 2; ++d) {
        std::printf("  idle, %-28s %9.1f %9.1f %9.1f %8zu\n", delayName(delays[d]), idle[d].p50, idle[d].p99,
                    idle[d].max, idle[d].n);
        std::printf("  during a scan, %-19s %9.1f %9.1f %9.1f %8zu\n", delayName(delays[d]), scan[d].p50, scan[d].p99,
                    scan[d].max, scan[d].n);
    }
    bool latencyMet = true;
    for (int d = 0; d < 2; ++d) {
        std::printf("  ratio during a scan / idle, median, %s: %.2f\n", delayName(delays[d]), scan[d].p50 / idle[d].p50);
        latencyMet = latencyMet && scan[d].p50 < 1000.0;
    }
    std::printf("  target median during a scan under 1 ms: %s (%zu scan jobs)\n", latencyMet ? "met" : "MISSED", jobs);

    std::printf("connections per second (connect, USB_CLOSE_DEV, close), medians of %d rounds of %d\n", opt.rounds,
                opt.connections);
    bool rateMet = true;
    for (int d = 0; d < 2; ++d) {
        rateMet = printRates("daemon", delays[d], plain, d) && rateMet;
        printRates("daemon + bridge", delays[d], bridged, d);
    }
    std::printf("  target ratio at least 0.8 (daemon as installed): %s\n", rateMet ? "met" : "MISSED");

    ::kill(forkServer, SIGTERM);
    ::waitpid(forkServer, nullptr, 0);
    if (scanner.scanner().scansStarted() != jobs) {
        std::fprintf(stderr, "zarv_bench_commands: %zu scan jobs but the scanner started %zu\n", jobs,
                     scanner.scanner().scansStarted());
        status = 1;
    }
    if (auto left = zarv::e2e::Daemon::scanDirEntries(); !left.empty()) {
        std::fprintf(stderr, "zarv_bench_commands: %zu files left in the scan directory\n", left.size());
        status = 1;
    }
    bus.reset();
    return status;
}
