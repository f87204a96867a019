/*
 * CPU cost of one scanwatch pass against the process check's shell pipeline
 * run alone.
 *
 * The stand-in printer service runs and keeps its heartbeat fresh, so every
 * pass of the watchdog is a keep pass: the process check (`ps -A | grep` into
 * a process list file, read back, deleted), the heartbeat check and the
 * one-second pause. Passes are counted as the process list files the checks
 * delete (inotify on the work directory).
 *
 * How the CPU time is counted: the watchdog runs as a child of this program
 * and is killed in the pause after its last counted pass; wait4 then gives
 * its user and system time together with that of every child it waited for,
 * which is each pass's shell, ps and grep (system() waits for them). Two runs,
 * one killed after pass 1 and one after pass 1 + N, take start-up and the
 * first pass out: per pass = (long run - short run) / N.
 *
 * Baseline: a child of this program runs `ps -A | grep kelmotQ227Servi > FILE`
 * through system() N times, once a second like the watchdog, while the long
 * run goes on (so both see the same process table and the same machine); its
 * CPU is its own time over the loop plus that of its waited-for children,
 * from getrusage before and after the loop.
 *
 * Checks: each baseline list names the service; the service was never
 * restarted (one start recorded, the same process alive at the end); the
 * watchdog was still running when killed. Any failure exits 1.
 *
 * Runs inside scripts/sandbox (bench/run BUILD_DIR watchdog).
 */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "daemon_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBase = "/opt/kelmot/kelmot-printer-q227";
const std::string kServiceProgram = kBase + "/bin/kelmotQ227Service";
const std::string kHeartbeat = kBase + "/cfg/service.hb";
const std::string kStarts = kBase + "/cfg/service.starts";
const std::string kTemp = kBase + "/temp";
const std::string kListPrefix = "wd_pslist.";
const std::string kBaselineDir = "/opt/bench";
const std::string kProcessName = "kelmotQ227Servi"; // the name as the process table cuts it
constexpr int kDefaultPasses = 30;
constexpr auto kPassWait = 10s;      // one pass, with its one-second pause, well inside this
constexpr auto kSettle = 300ms;      // after a pass's list is deleted: only the heartbeat check is left

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "zarv_bench_watchdog: %s\n", what.c_str());
    std::exit(1);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpuOf(const rusage& r) { return seconds(r.ru_utime) + seconds(r.ru_stime); }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::string& path) {
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fail(path + ": " + std::strerror(rc));
    return pid;
}

// Counts the process list files that the watchdog's checks delete.
class PassCounter {
public:
    PassCounter() {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || inotify_add_watch(fd_, kTemp.c_str(), IN_DELETE) < 0) fail("inotify on the work directory");
    }
    ~PassCounter() { ::close(fd_); }
    PassCounter(const PassCounter&) = delete;
    PassCounter& operator=(const PassCounter&) = delete;

    // Waits until `n` passes in all have been seen.
    void waitFor(int n) {
        while (passes_ < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPassWait).count())) <= 0)
                fail("no watchdog pass within " + std::to_string(kPassWait.count()) + " s");
            alignas(inotify_event) char buf[4096];
            ssize_t len;
            while ((len = ::read(fd_, buf, sizeof buf)) > 0) {
                for (char* at = buf; at < buf + len;) {
                    auto* ev = reinterpret_cast<inotify_event*>(at);
                    if (ev->len && std::string(ev->name).rfind(kListPrefix, 0) == 0) ++passes_;
                    at += sizeof(inotify_event) + ev->len;
                }
            }
        }
    }

private:
    int fd_ = -1;
    int passes_ = 0;
};

// Runs scanwatch for `passes` passes; its CPU seconds with its children's.
double watchdogRun(int passes) {
    PassCounter counter;
    pid_t pid = spawn(SCANWATCH_BINARY);
    counter.waitFor(passes);
    std::this_thread::sleep_for(kSettle);
    if (::kill(pid, SIGKILL) != 0) fail("scanwatch is gone before it was stopped");
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid) fail("wait4 scanwatch");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) fail("scanwatch ended on its own");
    return cpuOf(ru);
}

// Forks the baseline: `passes` pipelines, one a second. Returns its pid; it
// writes its CPU seconds (a double) to `out`.
pid_t startBaseline(int passes, int out) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    const std::string file = kBaselineDir + "/pslist";
    const std::string cmd = "ps -A | grep " + kProcessName + " > " + file;
    rusage self0{}, kids0{}, self1{}, kids1{};
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &kids0);
    int bad = 0;
    for (int i = 0; i < passes; ++i) {
        int rc = std::system(cmd.c_str());
        (void)rc;
        getrusage(RUSAGE_SELF, &self1);
        getrusage(RUSAGE_CHILDREN, &kids1);
        // Reading the list back is not part of the pipeline: it is left out.
        if (readText(file).find(kProcessName) == std::string::npos) ++bad;
        ::sleep(1);
    }
    double cpu = cpuOf(self1) - cpuOf(self0) + cpuOf(kids1) - cpuOf(kids0);
    if (bad) cpu = -1;
    ssize_t w = ::write(out, &cpu, sizeof cpu);
    _exit(w == static_cast<ssize_t>(sizeof cpu) ? 0 : 1);
}

} // namespace

int main(int argc, char** argv) {
    int passes = kDefaultPasses;
    if (argc == 2 && std::strncmp(argv[1], "--passes=", 9) == 0) passes = std::atoi(argv[1] + 9);
    if ((argc != 1 && argc != 2) || passes <= 0) {
        std::fprintf(stderr, "usage: zarv_bench_watchdog [--passes=N]\n");
        return 2;
    }
    zarv::bench::requireSandbox("zarv_bench_watchdog", "bench/run BUILD_DIR watchdog");
    fs::create_directories(kBase + "/bin");
    fs::create_directories(kBase + "/cfg");
    fs::create_directories(kTemp);
    fs::create_directories(kBaselineDir);
    fs::copy_file(SERVICE_SIM_BINARY, kServiceProgram, fs::copy_options::overwrite_existing);

    // The healthy service, started here so that no pass has to start it.
    pid_t service = spawn(kServiceProgram);
    if (!zarv::e2e::waitUntil([] { return fs::exists(kHeartbeat); }, kPassWait)) fail("the service wrote no heartbeat");

    const double shortRun = watchdogRun(1);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) fail("pipe");
    pid_t base = startBaseline(passes, pipeFds[1]);
    const double longRun = watchdogRun(1 + passes);
    double baseCpu = -1;
    int status = 0;
    if (::waitpid(base, &status, 0) != base || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        ::read(pipeFds[0], &baseCpu, sizeof baseCpu) != static_cast<ssize_t>(sizeof baseCpu))
        fail("the baseline did not finish");
    if (baseCpu < 0) fail("a baseline process list did not name the service");

    // No restart: one recorded start, and that process still runs.
    std::istringstream starts(readText(kStarts));
    std::vector<long> pids;
    for (long p, when; starts >> p >> when;) pids.push_back(p);
    bool serviceKept = pids.size() == 1 && pids[0] == service && ::waitpid(service, &status, WNOHANG) == 0;
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    if (!serviceKept) fail("the service was restarted during the run");

    const double perPass = (longRun - shortRun) / passes;
    const double basePerPass = baseCpu / passes;
    std::printf("scanwatch keep passes against `ps -A | grep` alone, %d passes, CPU ms\n", passes);
    std::printf("  scanwatch, start-up and 1 pass           %8.2f\n", shortRun * 1e3);
    std::printf("  scanwatch, start-up and %3d passes       %8.2f\n", 1 + passes, longRun * 1e3);
    std::printf("  scanwatch per pass (with its children)   %8.3f\n", perPass * 1e3);
    std::printf("  pipeline alone per run                   %8.3f\n", basePerPass * 1e3);
    const double ratio = perPass / basePerPass;
    std::printf("  ratio scanwatch / pipeline: %.2f\n", ratio);
    std::printf("  target within 1.2: %s\n", ratio <= 1.2 ? "met" : "MISSED");
    return 0;
}
