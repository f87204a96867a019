/*
 * How fast the real ZarvScanDaemon spools scan jobs into page files, and how
 * much memory its data process takes meanwhile, each against a ceiling
 * measured in the same run on the same simulator.
 *
 * USB: a simulated scanner on the in-process usbfs stand-in sends a
 * multi-page job in records of the largest size a record can announce
 * (65 512 page bytes). The daemon's client locks, starts, follows the record
 * replies, and checks and deletes each page file once its page is complete,
 * as a real client does. The ceiling is zarv_bench_usbcopy: a process of its
 * own, the bridge preloaded like the daemon, making the same bulk reads of
 * the same job and writing the page data to one file.
 *
 * Network: the simulated network scanner streams a job in 256 KiB blocks on
 * its data port; the ceiling is a forked process that copies the same
 * stream, from the same scanner, into one file in whole 256 KiB pieces.
 *
 * While a ceiling runs, this program reads its file as it grows, as the
 * daemon's client reads each page file during the daemon's run, so both
 * runs have a reader of every byte beside them.
 *
 * Each job holds its scanner after its last page data until the data
 * process's peak resident size (VmHWM) and CPU time have been read, so the
 * peak covers the whole job; the clock stops there too. Times are wall
 * clock. Runs of daemon and ceiling alternate; the ratio is the median of
 * the pairs' throughput ratios, the CPU ratio the median of the pairs'
 * ceiling / data process CPU times.
 *
 * Every run is checked: page files and the ceiling's file match what was
 * sent (size and a 64-bit checksum), every byte was reported, and the scan
 * directory is empty at the end. Any mismatch makes the exit status 1.
 *
 * usage (inside scripts/sandbox; bench/run BUILD_DIR spool [ARGS]):
 *   zarv_bench_spool [--usb MIB,...] [--net MIB,...] [--reps N] [--nagle] [--data FILE]
 *   --usb / --net  job sizes in MiB (default 200 and 1024; 0 leaves the kind out)
 *   --nagle        the daemon's client leaves Nagle's algorithm on
 *   --data FILE    one line per kind and size for the plot (bench/spool-plot)
 */

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "daemon_fixture.h"
#include "netsim.h"
#include "usbsim.h"
#include "zarvclient.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarv::client::Client;
using zarv::client::describe;

constexpr size_t kMiB = 1024 * 1024;
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr size_t kUsbPage = 25 * kMiB;              // page size of USB jobs
constexpr size_t kUsbPayload = 65535 - 23;          // page bytes of the largest record
constexpr size_t kNetPage = 128 * kMiB;             // page size of network jobs
constexpr size_t kNetBlock = 256 * 1024;            // bytes per data block
constexpr size_t kNetPool = 16;                     // distinct blocks the pages are made of
constexpr const char* kNetAddress = "127.0.0.2";
constexpr const char* kCeilingFile = "/opt/zarv-bench-ceiling.out"; // same file system as the scan directory
constexpr auto kWait = 10s;
constexpr size_t kReadChunk = kMiB;

// ---- checksums ----

// A position-dependent 64-bit checksum over a byte stream, the same however
// the stream is cut into pieces.
class Checksum {
public:
    void update(const uint8_t* p, size_t n) {
        length_ += n;
        while (n > 0 && fill_ > 0) {
            carry_ |= static_cast<uint64_t>(*p++) << (8 * fill_);
            --n;
            if (++fill_ == 8) flush();
        }
        while (n >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            mix(w);
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            carry_ |= static_cast<uint64_t>(*p++) << (8 * fill_);
            --n;
            if (++fill_ == 8) flush();
        }
    }
    void update(const std::vector<uint8_t>& b) { update(b.data(), b.size()); }
    uint64_t value() const {
        uint64_t h = h_;
        h = (h ^ carry_ ^ (static_cast<uint64_t>(fill_) << 56)) * kPrime;
        h = (h ^ length_) * kPrime;
        return h ^ (h >> 31);
    }
    uint64_t length() const { return length_; }

private:
    static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
    void mix(uint64_t w) {
        h_ = (h_ ^ w) * kPrime;
        h_ ^= h_ >> 29;
    }
    void flush() {
        mix(carry_);
        carry_ = 0;
        fill_ = 0;
    }
    uint64_t h_ = 0x243F6A8885A308D3ull;
    uint64_t carry_ = 0;
    unsigned fill_ = 0;
    uint64_t length_ = 0;
};

struct Expected {
    uint64_t size = 0;
    uint64_t sum = 0;
};

// Reads `path` and compares it with `want`; "" or what differs.
std::string checkFile(const std::string& path, const Expected& want) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    static std::vector<uint8_t> buf(kReadChunk);
    Checksum sum;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string err = path + ": read: " + std::strerror(errno);
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        sum.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (sum.length() != want.size)
        return path + ": " + std::to_string(sum.length()) + " bytes, want " + std::to_string(want.size);
    if (sum.value() != want.sum) return path + ": contents differ from what was sent";
    return "";
}

// Page bytes that differ from page to page and within a page (xorshift).
std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return out;
}

// ---- measurements ----

struct Run {
    double seconds = 0;
    uint64_t bytes = 0;
    long hwmKiB = -1; // the data process's VmHWM; -1 for a ceiling run
    double cpuSeconds = 0; // of the process that spools: the data process, or the ceiling's
    std::string error;
    double mbps() const { return seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0; }
};

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// VmHWM of a process in KiB, -1 when unreadable.
long peakRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// CPU time a process has run so far, -1 when unreadable.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    in >> ns; // time on a CPU, in nanoseconds
    return in ? static_cast<double>(ns) / 1e9 : -1;
}

// Peak memory and CPU time of the daemon's one data process, read while its
// job is held.
void readDataProcess(const zarv::e2e::Daemon& daemon, Run& run) {
    auto pids = daemon.dataProcesses();
    if (pids.size() != 1) {
        run.error = std::to_string(pids.size()) + " data processes while the job is held, want 1";
        return;
    }
    run.hwmKiB = peakRssKiB(pids.front());
    run.cpuSeconds = cpuSecondsOf(pids.front());
    if (run.hwmKiB < 0 || run.cpuSeconds < 0) run.error = "no VmHWM or CPU time for the data process";
}

// Reads the ceiling's file while the ceiling process `pid` writes it, as the
// daemon's client reads each page file beside the daemon, so both runs have
// a reader of every byte; then reaps the process (its status in *status,
// its CPU time in *cpu). "" or what differs from `want`.
std::string followCeiling(pid_t pid, const Expected& want, int* status, double* cpu) {
    static std::vector<uint8_t> buf(kReadChunk);
    Checksum sum;
    int fd = -1;
    bool exited = false;
    *status = -1;
    *cpu = -1;
    while (!exited) {
        // Waited for without reaping, so that its CPU time is read the same
        // way as the data process's (its schedstat stays until it is reaped).
        siginfo_t info {};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        exited = (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
        if (fd < 0) fd = ::open(kCeilingFile, O_RDONLY | O_CLOEXEC);
        ssize_t n = 0;
        // After the exit, read on to the end of what was written.
        while (fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0)
            sum.update(buf.data(), static_cast<size_t>(n));
        if (!exited) std::this_thread::sleep_for(200us);
    }
    if (fd >= 0) ::close(fd);
    *cpu = cpuSecondsOf(pid);
    ::waitpid(pid, status, 0);
    if (sum.length() != want.size)
        return "the ceiling's file holds " + std::to_string(sum.length()) + " bytes, want " + std::to_string(want.size);
    return sum.value() == want.sum ? "" : "the ceiling's file differs from what was sent";
}

bool clearNoDelay(int fd) {
    int off = 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) == 0;
}

// The pages of one job so far: each page file is checked and deleted once
// the reply that opens the next page (or the job's last reply) says it is
// complete.
class PageChecker {
public:
    PageChecker(Client& client, std::string jobBase, const std::vector<Expected>& pages)
        : client_(client), base_(std::move(jobBase)), pages_(pages) {}
    // Page `page` is complete; "" or what is wrong with it.
    std::string finish(int page) {
        if (page < 0 || static_cast<size_t>(page) >= pages_.size())
            return "page " + std::to_string(page) + " that was never sent";
        if (page != done_) return "page " + std::to_string(page) + " completed out of order";
        std::string name = base_ + "_" + std::to_string(page) + ".tmp";
        std::string err = checkFile(name, pages_[page]);
        if (!err.empty()) return err;
        if (auto d = client_.deleteFile(name); !d) return "CMD_DELETE_FILE: " + describe(d.error());
        ++done_;
        return "";
    }
    int done() const { return done_; }

private:
    Client& client_;
    std::string base_;
    const std::vector<Expected>& pages_;
    int done_ = 0;
};

bool scanDirEmptied(std::string& error) {
    // The deletes have no reply: wait for the connection process to do them.
    if (zarv::e2e::waitUntil([] { return zarv::e2e::Daemon::scanDirEntries().empty(); }, 5000ms)) return true;
    auto left = zarv::e2e::Daemon::scanDirEntries();
    error = std::to_string(left.size()) + " files left in the scan directory, first " + left.front();
    return false;
}

// ---- USB jobs ----

struct UsbJob {
    usbsim::ScanJob job;
    std::vector<Expected> pages;
    Expected whole; // all page data back to back, as the ceiling writes it
    size_t dataRecords = 0;
};

UsbJob makeUsbJob(size_t bytes) {
    UsbJob u;
    u.job.recordPayload = kUsbPayload;
    Checksum whole;
    for (size_t at = 0, page = 0; at < bytes; at += kUsbPage, ++page) {
        usbsim::Page p;
        p.data = noise(std::min(kUsbPage, bytes - at), page + 1);
        p.width = 4096; // only carried in the record bodies
        p.height = static_cast<uint32_t>(p.data.size() / (4096 * 3));
        Checksum s;
        s.update(p.data);
        whole.update(p.data);
        u.pages.push_back({s.length(), s.value()});
        u.dataRecords += (p.data.size() + kUsbPayload - 1) / kUsbPayload;
        u.job.pages.push_back(std::move(p));
    }
    u.whole = {whole.length(), whole.value()};
    return u;
}

struct UsbBed {
    usbsim::Bus* bus;
    usbsim::Device* scanner;
    zarv::e2e::Daemon* daemon;
    bool nagle;
};

Run usbDaemonRun(UsbBed& bed, const UsbJob& u) {
    Run run;
    // The scanner holds after the last data record, until the peak is read.
    usbsim::ScanJob job = u.job;
    job.fault = usbsim::ScanJob::Fault::Hold;
    job.faultAfter = u.dataRecords;
    bed.scanner->scanner().setJob(std::move(job));

    auto c = Client::connect(kWait);
    if (!c) return run.error = "connect: " + describe(c.error()), run;
    Client client = std::move(c).value();
    if (bed.nagle && !clearNoDelay(client.socket())) return run.error = "setsockopt TCP_NODELAY", run;
    client.timeouts().reply = kWait;
    client.timeouts().record = kWait;
    auto found = client.findDevices(kVid, kPid, true);
    if (!found || found->count != 1) return run.error = "USB_FIND_DEV: no single scanner", run;
    const int handle = found->devices[0].fd;
    zarv::client::ScanSettings settings;
    settings.compression = COMPRESSION_NONE;
    auto lock = client.lock(handle, zarv::client::toSettingInfo(settings));
    if (!lock || *lock != SANE_STATUS_GOOD) return run.error = "USB_SCAN_LOCK failed", run;

    auto t0 = Clock::now();
    auto start = client.startScan(handle);
    if (!start || start->result != SANE_STATUS_GOOD) return run.error = "USB_SCAN_START failed", run;
    PageChecker pages(client, zarv::client::fieldText(start->fileName, sizeof start->fileName), u.pages);
    size_t dataRecords = 0;
    for (;;) {
        auto r = client.nextRecord();
        if (!r) return run.error = "record reply: " + describe(r.error()), run;
        if (r->st == SCAN_STATUS_BEGIN_OF_PAGE && r->result == SANE_STATUS_GOOD && r->fileIndex > 0)
            if (run.error = pages.finish(r->fileIndex - 1); !run.error.empty()) return run;
        if (zarv::client::recordFellShort(*r)) return run.error = "a spool write fell short", run;
        if (zarv::client::recordEndsJob(*r)) {
            if (r->result != SANE_STATUS_EOF)
                return run.error = std::string("job ended with ") + zarv::client::saneStatusName(r->result), run;
            if (r->fileIndex != static_cast<int>(u.pages.size()))
                return run.error = "job ended after " + std::to_string(r->fileIndex) + " pages", run;
            break;
        }
        if (r->st == SCAN_STATUS_OPERATION_CONTINUOUS && r->dataSize > 0) {
            run.bytes += static_cast<uint64_t>(r->dataSize);
            if (++dataRecords == u.dataRecords) {
                if (!bed.scanner->scanner().waitForHold(kWait)) return run.error = "the scanner never held", run;
                run.seconds = secondsSince(t0);
                readDataProcess(*bed.daemon, run);
                if (!run.error.empty()) return run;
                bed.scanner->scanner().release();
            }
        }
    }
    if (run.error = pages.finish(static_cast<int>(u.pages.size()) - 1); !run.error.empty()) return run;
    if (run.bytes != u.whole.size)
        return run.error = "replies report " + std::to_string(run.bytes) + " bytes, " +
                           std::to_string(u.whole.size) + " sent", run;
    auto unlock = client.unlock(handle);
    if (!unlock || *unlock != SANE_STATUS_GOOD) return run.error = "USB_SCAN_UNLOCK failed", run;
    auto closed = client.closeDevice(handle);
    if (!closed || *closed != SANE_STATUS_GOOD) return run.error = "USB_CLOSE_DEV failed", run;
    scanDirEmptied(run.error);
    return run;
}

Run usbCeilingRun(UsbBed& bed, const UsbJob& u) {
    Run run;
    bed.scanner->scanner().setJob(u.job);
    std::string node = bed.scanner->node();
    std::string preload = std::string("LD_PRELOAD=") + zarv::e2e::bridgePath();
    std::vector<std::string> envText{preload, std::string(usbsim::kSocketEnv) + "=" + bed.bus->socketPath()};
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, usbsim::kSocketEnv, std::strlen(usbsim::kSocketEnv)) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    const char* copier = ZARV_BENCH_USBCOPY;
    std::vector<char*> argv{const_cast<char*>(copier), node.data(), const_cast<char*>(kCeilingFile), nullptr};

    ::unlink(kCeilingFile);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run.error = "pipe", run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, copier, &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return run.error = std::string("spawn ") + copier + ": " + std::strerror(rc), run;
    }
    int status = -1;
    std::string check = followCeiling(pid, u.whole, &status, &run.cpuSeconds);
    std::string text; // the copier's figures, in the pipe since its exit
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::unlink(kCeilingFile);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run.error = "zarv_bench_usbcopy failed", run;
    long long bytes = 0, ns = 0;
    if (std::sscanf(text.c_str(), "%lld %lld", &bytes, &ns) != 2) return run.error = "zarv_bench_usbcopy: no figures", run;
    run.bytes = static_cast<uint64_t>(bytes);
    run.seconds = static_cast<double>(ns) / 1e9;
    run.error = check;
    return run;
}

// ---- network jobs ----

// What the data port streams: an opening, then per page a page marker and
// header and its blocks, then the end marker. Blocks come from a small pool
// of ready-made records (header and data), so the scanner copies nothing.
struct NetPlan {
    size_t pages = 0;
    size_t blocksPerPage = 0;
    bool hold = false; // wait for a release before the end marker
};

class NetStream {
public:
    NetStream() {
        opening_ = netsim::openingHeader("000016");
        opening_.insert(opening_.end(), 16, 'o');
        pageHead_ = netsim::pageMarker();
        auto ph = netsim::recordHeader("000000");
        pageHead_.insert(pageHead_.end(), ph.begin(), ph.end());
        auto field = netsim::lengthField(kNetBlock);
        auto header = netsim::recordHeader(std::string(field.begin(), field.end()));
        for (size_t i = 0; i < kNetPool; ++i) {
            netsim::Bytes rec = header;
            auto data = noise(kNetBlock, 1000 + i);
            rec.insert(rec.end(), data.begin(), data.end());
            pool_.push_back(std::move(rec));
        }
    }
    // The block of `page` at `index` (header included).
    const netsim::Bytes& block(size_t page, size_t index) const { return pool_[(page * 7 + index) % kNetPool]; }
    const netsim::Bytes& opening() const { return opening_; }
    const netsim::Bytes& pageHead() const { return pageHead_; }
    static size_t headerLen() { return netsim::kRecordHeaderLen; }

    // What a page file must hold, and what the whole stream is.
    std::vector<Expected> pages(const NetPlan& plan) const {
        std::vector<Expected> out;
        for (size_t p = 0; p < plan.pages; ++p) {
            Checksum s;
            for (size_t b = 0; b < plan.blocksPerPage; ++b)
                s.update(block(p, b).data() + headerLen(), kNetBlock);
            out.push_back({s.length(), s.value()});
        }
        return out;
    }
    Expected stream(const NetPlan& plan) const {
        Checksum s;
        s.update(opening_);
        for (size_t p = 0; p < plan.pages; ++p) {
            s.update(pageHead_);
            for (size_t b = 0; b < plan.blocksPerPage; ++b) s.update(block(p, b));
        }
        s.update(netsim::endMarker());
        return {s.length(), s.value()};
    }

private:
    netsim::Bytes opening_, pageHead_;
    std::vector<netsim::Bytes> pool_;
};

// The network ceiling, in a forked process: connects to the data port and
// copies `total` stream bytes to the ceiling file in 256 KiB pieces, each
// one receive that waits for the whole piece and one write. Returns the bytes copied (-1 when the connection or file failed)
// and the time from connecting to the closed file in *ns. System calls only.
long long copyStream(uint64_t total, long long* ns) {
    static uint8_t buf[kNetBlock];
    auto t0 = Clock::now();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(netsim::kDataPort);
    ::inet_pton(AF_INET, kNetAddress, &sa.sin_addr);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    int out = ::open(kCeilingFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    uint64_t got = 0;
    while (got < total) {
        size_t want = std::min<uint64_t>(sizeof buf, total - got);
        ssize_t n = ::recv(s, buf, want, MSG_WAITALL); // whole buffers, one write each
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t w = 0; w < n;) {
            ssize_t k = ::write(out, buf + w, static_cast<size_t>(n - w));
            if (k <= 0) return -1;
            w += k;
        }
        got += static_cast<uint64_t>(n);
    }
    if (::close(out) != 0) return -1;
    *ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ::close(s);
    return static_cast<long long>(got);
}

class NetBed {
public:
    NetBed(zarv::e2e::Daemon* daemon, bool nagle) : daemon_(daemon), nagle_(nagle), scanner_(kNetAddress) {
        scanner_.setHandler(netsim::kDataPort, [this](netsim::Link& link) { serve(link); });
    }

    Run daemonRun(size_t bytes) {
        Run run;
        NetPlan plan = planFor(bytes, true);
        auto pages = stream_.pages(plan);
        auto c = Client::connect(kWait);
        if (!c) return run.error = "connect: " + describe(c.error()), run;
        Client client = std::move(c).value();
        if (nagle_ && !clearNoDelay(client.socket())) return run.error = "setsockopt TCP_NODELAY", run;
        client.timeouts().record = kWait;

        auto t0 = Clock::now();
        auto start = client.startNetworkScan(zarv::client::scannerSocket(kNetAddress, -1),
                                             zarv::client::toSettingInfo(zarv::client::ScanSettings{}));
        if (!start || start->result != SANE_STATUS_GOOD) return run.error = "TCP_SCAN_START failed", run;
        PageChecker checker(client, zarv::client::fieldText(start->fileName, sizeof start->fileName), pages);
        size_t dataRecords = 0, wantRecords = plan.pages * plan.blocksPerPage;
        for (;;) {
            auto r = client.nextNetworkRecord();
            if (!r) return run.error = "record reply: " + describe(r.error()), run;
            if (r->st == SCAN_STATUS_BEGIN_OF_PAGE && r->result == SANE_STATUS_GOOD && r->fileIndex > 0)
                if (run.error = checker.finish(r->fileIndex - 1); !run.error.empty()) return run;
            if (zarv::client::recordFellShort(*r)) return run.error = "a spool write fell short", run;
            if (zarv::client::recordEndsJob(*r)) {
                if (r->result != SANE_STATUS_EOF)
                    return run.error = std::string("job ended with ") + zarv::client::saneStatusName(r->result), run;
                if (r->fileIndex != static_cast<int>(plan.pages))
                    return run.error = "job ended after " + std::to_string(r->fileIndex) + " pages", run;
                break;
            }
            if (r->st == SCAN_STATUS_OPERATION_CONTINUOUS && r->bufferLen > 0) {
                run.bytes += static_cast<uint64_t>(r->bufferLen);
                if (++dataRecords == wantRecords) {
                    if (!awaitHeld()) return run.error = "the scanner never held", run;
                    run.seconds = secondsSince(t0);
                    readDataProcess(*daemon_, run);
                    if (!run.error.empty()) return run;
                    scanner_.release();
                }
            }
        }
        if (run.error = checker.finish(static_cast<int>(plan.pages) - 1); !run.error.empty()) return run;
        if (run.bytes != plan.pages * plan.blocksPerPage * kNetBlock)
            return run.error = "replies report " + std::to_string(run.bytes) + " bytes", run;
        client.close(); // the connection process's copy of the data connection goes with it
        scanDirEmptied(run.error);
        return run;
    }

    Run ceilingRun(size_t bytes) {
        Run run;
        NetPlan plan = planFor(bytes, false);
        Expected want = stream_.stream(plan);
        run.bytes = plan.pages * plan.blocksPerPage * kNetBlock; // page data, as the daemon's figure counts

        // A process of its own, as the daemon's data process is; it reports
        // the bytes it copied and its time through a pipe.
        ::unlink(kCeilingFile);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return run.error = "pipe", run;
        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return run.error = "fork", run;
        }
        if (pid == 0) {
            ::close(report[0]);
            long long figures[2] = {0, 0};
            figures[0] = copyStream(want.size, &figures[1]);
            ssize_t w = ::write(report[1], figures, sizeof figures);
            ::_exit(w == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
        }
        ::close(report[1]);
        int status = -1;
        std::string check = followCeiling(pid, want, &status, &run.cpuSeconds);
        long long figures[2] = {-1, 0};
        ssize_t got = ::read(report[0], figures, sizeof figures);
        ::close(report[0]);
        ::unlink(kCeilingFile);
        if (got != static_cast<ssize_t>(sizeof figures) || status < 0 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            run.error = "the copying process failed";
        else if (figures[0] != static_cast<long long>(want.size))
            run.error = "copied " + std::to_string(figures[0]) + " of " + std::to_string(want.size) + " stream bytes";
        else
            run.error = check;
        run.seconds = static_cast<double>(figures[1]) / 1e9;
        return run;
    }

private:
    NetPlan planFor(size_t bytes, bool hold) {
        NetPlan plan;
        plan.blocksPerPage = std::min(bytes, kNetPage) / kNetBlock;
        plan.pages = bytes / (plan.blocksPerPage * kNetBlock);
        plan.hold = hold;
        std::lock_guard lk(mu_);
        plan_ = plan;
        held_ = false;
        return plan;
    }

    bool awaitHeld() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kWait, [&] { return held_; });
    }

    void serve(netsim::Link& link) {
        NetPlan plan;
        {
            std::lock_guard lk(mu_);
            plan = plan_;
        }
        if (!link.send(stream_.opening())) return;
        for (size_t p = 0; p < plan.pages; ++p) {
            if (!link.send(stream_.pageHead())) return;
            for (size_t b = 0; b < plan.blocksPerPage; ++b)
                if (!link.send(stream_.block(p, b))) return;
        }
        if (plan.hold) {
            {
                std::lock_guard lk(mu_);
                held_ = true;
            }
            cv_.notify_all();
            if (!link.awaitRelease()) return;
        }
        link.send(netsim::endMarker());
    }

    zarv::e2e::Daemon* daemon_;
    bool nagle_;
    NetStream stream_;
    netsim::Scanner scanner_;
    std::mutex mu_;
    std::condition_variable cv_;
    NetPlan plan_;
    bool held_ = false;
};

// ---- the program ----

struct Options {
    std::vector<size_t> usbMiB{200};
    std::vector<size_t> netMiB{1024};
    int reps = 3;
    bool nagle = false;
    std::string dataFile;
};

std::vector<size_t> sizeList(const char* text) {
    std::vector<size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (size_t v = std::strtoul(item.c_str(), nullptr, 10); v > 0) out.push_back(v);
    return out;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--usb" && more) o.usbMiB = sizeList(argv[++i]);
        else if (a == "--net" && more) o.netMiB = sizeList(argv[++i]);
        else if (a == "--reps" && more) o.reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--nagle") o.nagle = true;
        else if (a == "--data" && more) o.dataFile = argv[++i];
        else return false;
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
    std::string kind;
    size_t mib = 0;
    double daemonMBps = 0, ceilingMBps = 0, daemonSeconds = 0; // medians
    double ratio = 0;    // median of the runs' daemon / ceiling throughputs
    double cpuRatio = 0; // median of the runs' ceiling / daemon CPU times
    double daemonCpu = 0, ceilingCpu = 0; // medians, seconds
    long hwmKiB = 0;     // the largest of the runs
};

// Alternates `reps` runs of the daemon and the ceiling, so each pair meets
// about the same load on the machine; false on a failed check.
template <class DaemonRun, class CeilingRun>
bool measure(const std::string& kind, size_t mib, int reps, DaemonRun daemonRun, CeilingRun ceilingRun,
             std::vector<Row>& rows) {
    std::vector<double> d, c, ds, ratios, dc, cc, cpuRatios;
    long hwm = 0;
    for (int i = 0; i < reps; ++i) {
        Run a = daemonRun();
        if (!a.error.empty()) {
            std::fprintf(stderr, "zarv_bench_spool: %s %zu MiB, daemon: %s\n", kind.c_str(), mib, a.error.c_str());
            return false;
        }
        Run b = ceilingRun();
        if (!b.error.empty()) {
            std::fprintf(stderr, "zarv_bench_spool: %s %zu MiB, ceiling: %s\n", kind.c_str(), mib, b.error.c_str());
            return false;
        }
        d.push_back(a.mbps());
        ds.push_back(a.seconds);
        c.push_back(b.mbps());
        ratios.push_back(a.mbps() / b.mbps());
        dc.push_back(a.cpuSeconds);
        cc.push_back(b.cpuSeconds);
        cpuRatios.push_back(a.cpuSeconds > 0 ? b.cpuSeconds / a.cpuSeconds : 0);
        hwm = std::max(hwm, a.hwmKiB);
        std::printf("  %-4s %5zu MiB  run %d: daemon %8.1f MiB/s  ceiling %8.1f MiB/s  ratio %5.3f  "
                    "CPU s %6.2f / %6.2f  VmHWM %ld KiB\n",
                    kind.c_str(), mib, i + 1, a.mbps(), b.mbps(), ratios.back(), a.cpuSeconds, b.cpuSeconds,
                    a.hwmKiB);
        std::fflush(stdout);
    }
    rows.push_back({kind, mib, median(d), median(c), median(ds), median(ratios), median(cpuRatios), median(dc),
                    median(cc), hwm});
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: zarv_bench_spool [--usb MIB,...] [--net MIB,...] [--reps N] [--nagle] [--data FILE]\n");
        return 2;
    }
    zarv::bench::requireSandbox("zarv_bench_spool", "bench/run BUILD_DIR spool");
    auto [bus, scannerPtr] = zarv::bench::startScannerBus("zarv_bench_spool", kVid, kPid, u"BENCH01");
    usbsim::Device& scanner = *scannerPtr;

    zarv::e2e::DaemonOptions options;
    options.failOnSanitizerReport = false; // no test to fail: reports are printed below
    auto daemon = std::make_unique<zarv::e2e::Daemon>(options);
    if (!daemon->start()) {
        std::fprintf(stderr, "zarv_bench_spool: daemon: %s\n", daemon->error().c_str());
        return 1;
    }

    int status = 0;
    std::vector<Row> rows;
    std::printf("spooling, %d run(s) each, client %s\n", opt.reps, opt.nagle ? "with Nagle's algorithm" : "TCP_NODELAY");
    UsbBed usb{bus.get(), &scanner, daemon.get(), opt.nagle};
    for (size_t mib : opt.usbMiB) {
        UsbJob job = makeUsbJob(mib * kMiB);
        if (!measure("usb", mib, opt.reps, [&] { return usbDaemonRun(usb, job); },
                     [&] { return usbCeilingRun(usb, job); }, rows)) {
            status = 1;
            break;
        }
    }
    if (status == 0 && !opt.netMiB.empty()) {
        std::unique_ptr<NetBed> net;
        try {
            net = std::make_unique<NetBed>(daemon.get(), opt.nagle);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "zarv_bench_spool: network scanner: %s\n", e.what());
            status = 1;
        }
        for (size_t mib : opt.netMiB) {
            if (status != 0) break;
            if (mib * kMiB % kNetBlock != 0 || (mib * kMiB > kNetPage && mib * kMiB % kNetPage != 0)) {
                std::fprintf(stderr, "zarv_bench_spool: network sizes are whole 128 MiB pages or one smaller page\n");
                status = 2;
                break;
            }
            if (!measure("net", mib, opt.reps, [&] { return net->daemonRun(mib * kMiB); },
                         [&] { return net->ceilingRun(mib * kMiB); }, rows))
                status = 1;
        }
    }

    // ratio: of the throughputs (daemon / ceiling); CPU ratio: of the CPU
    // times of the spooling processes (ceiling / daemon); medians over the runs.
    std::printf("\n%-4s %6s %13s %14s %7s %9s %10s\n", "job", "MiB", "daemon MiB/s", "ceiling MiB/s", "ratio",
                "CPU ratio", "VmHWM KiB");
    for (const Row& r : rows)
        std::printf("%-4s %6zu %13.1f %14.1f %7.3f %9.3f %10ld\n", r.kind.c_str(), r.mib, r.daemonMBps,
                    r.ceilingMBps, r.ratio, r.cpuRatio, r.hwmKiB);
    if (!opt.dataFile.empty()) {
        std::ofstream data(opt.dataFile);
        data << "# kind MiB daemon_MiB_per_s ceiling_MiB_per_s ratio daemon_seconds data_process_VmHWM_KiB"
                " cpu_ratio daemon_cpu_s ceiling_cpu_s\n";
        for (const Row& r : rows)
            data << r.kind << ' ' << r.mib << ' ' << r.daemonMBps << ' ' << r.ceilingMBps << ' ' << r.ratio << ' '
                 << r.daemonSeconds << ' ' << r.hwmKiB << ' ' << r.cpuRatio << ' ' << r.daemonCpu << ' '
                 << r.ceilingCpu << '\n';
        if (!data) {
            std::fprintf(stderr, "zarv_bench_spool: cannot write %s\n", opt.dataFile.c_str());
            status = 1;
        }
    }

    if (!zarv::bench::stopDaemonClean("zarv_bench_spool", *daemon)) status = 1;
    daemon.reset(); // the daemon goes before the bus it talks to
    bus.reset();
    return status;
}
