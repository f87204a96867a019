/*
 * Launching, watching and stopping the real daemon inside the sandbox.
 *
 * The one non-obvious part is finding the main process: it is the daemon
 * process that holds the listening socket on port 55200 and whose parent is
 * not itself a daemon process (until the intermediate process has exited,
 * the main process's parent is still that intermediate one, so we wait).
 */
#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "procfs.h"
#include "program.h"

// Both paths come from the build (tests/e2e/support/CMakeLists.txt).
#if !defined(ZARV_DAEMON_PATH) || !defined(ZARV_BRIDGE_PATH)
#error "ZARV_DAEMON_PATH and ZARV_BRIDGE_PATH must name the built daemon and ioctl bridge"
#endif

namespace zarv::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPollPause{5};
constexpr milliseconds kLauncherWait{5000};
constexpr milliseconds kQuitWait{3000};
constexpr milliseconds kKillWait{5000};
constexpr const char* kLogDir = "/opt/.zarv-e2e";
struct ProcEntry {
    pid_t pid;
    pid_t ppid;
    char state;
};

// pid, state and parent when the process's command name is the daemon's.
std::optional<ProcEntry> readDaemonStat(pid_t pid)
{
    auto s = procfs::stat(pid);
    if (!s || s->comm != kDaemonName)
        return std::nullopt;
    return ProcEntry{pid, s->ppid, s->state};
}

// Every daemon process in the sandbox, zombies included.
std::vector<ProcEntry> daemonEntries()
{
    std::vector<ProcEntry> out;
    for (auto& s : procfs::processes())
        if (s.comm == kDaemonName)
            out.push_back({s.pid, s.ppid, s.state});
    return out;
}

bool isAlive(const ProcEntry& e)
{
    return e.state != 'Z' && e.state != 'X';
}

// Session id of a process, or 0.
pid_t sessionOf(pid_t pid)
{
    auto s = procfs::stat(pid);
    return s ? s->session : 0;
}

// Whether orphans of this process's descendants become its children: a child
// forks a grandchild and exits, and the grandchild reports whom it was handed
// to. For a process whose emulator (qemu's user mode) refuses the request to
// become a subreaper, but whose launcher made that request before exec'ing it.
bool isSubreaper()
{
    constexpr int kWaitSteps = 1000; // of 5 ms: the grandchild's bounded wait
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls: the test may have threads.
        pid_t parent = getpid();
        if (fork() == 0) {
            struct timespec pause = {0, 5 * 1000 * 1000};
            for (int i = 0; i < kWaitSteps && getppid() == parent; i++)
                nanosleep(&pause, nullptr);
            pid_t report[2] = {getpid(), getppid()};
            ssize_t n = write(fds[1], report, sizeof report);
            _exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 1);
        }
        _exit(0);
    }
    close(fds[1]);
    bool adopted = false;
    if (child > 0) {
        waitpid(child, nullptr, 0);
        pid_t report[2] = {0, 0};
        if (read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
            adopted = report[1] == self;
            if (adopted)
                waitpid(report[0], nullptr, 0);
        }
    }
    close(fds[0]);
    return adopted;
}

std::string readWhole(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

bool insideSandbox()
{
    // scripts/sandbox gives each test its own pid namespace with bwrap as init.
    auto init = procfs::stat(1);
    return init && init->comm == "bwrap";
}

bool canTraceProcesses()
{
    // No process has id 0: a kernel with ptrace answers ESRCH.
    errno = 0;
    ptrace(PTRACE_CONT, 0, nullptr, 0);
    return errno != ENOSYS;
}

const char* daemonPath()
{
    return ZARV_DAEMON_PATH;
}
const char* bridgePath()
{
    return ZARV_BRIDGE_PATH;
}

bool waitUntil(const std::function<bool()>& pred, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

bool listeningOn(uint16_t port)
{
    return procfs::listeningInode(port) != 0;
}

const char* roleName(Role r)
{
    switch (r) {
    case Role::Main:
        return "main";
    case Role::Connection:
        return "connection";
    case Role::Data:
        return "data";
    case Role::Other:
        return "other";
    }
    return "?";
}

Daemon::Daemon(DaemonOptions options) : opt_(std::move(options)) {}

Daemon::~Daemon()
{
    stop();
}

bool Daemon::start()
{
    if (!insideSandbox()) {
        error_ = "not inside scripts/sandbox: refusing to touch /opt and port 55200";
        return false;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        int err = errno;
        if (!isSubreaper()) {
            error_ = std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(err);
            return false;
        }
    }
    std::error_code ec;
    if (opt_.createScanDir)
        fs::create_directories(kScanDir, ec);
    logDir_ = kLogDir;
    fs::create_directories(logDir_, ec);
    if (!launch() || !findMain()) {
        stop();
        return false;
    }
    stopped_ = false;
    return true;
}

bool Daemon::launch()
{
    std::string logBase = logDir_ + "/";
    // Later flags win; the daemon closes stderr, so reports go to files.
    const char* asanInherited = std::getenv("ASAN_OPTIONS");
    const char* ubsanInherited = std::getenv("UBSAN_OPTIONS");
    std::string asan = asanInherited ? std::string(asanInherited) + ":" : "";
    std::string ubsan = ubsanInherited ? std::string(ubsanInherited) + ":" : "";
    std::vector<std::pair<std::string, std::string>> vars = {
        {"ASAN_OPTIONS", asan + "verify_asan_link_order=0:log_path=" + logBase + "asan"},
        {"UBSAN_OPTIONS", ubsan + "print_stacktrace=1:log_path=" + logBase + "ubsan"},
        {"ZARV_USBSIM_SOCKET", opt_.usbsimSocket},
    };
    if (opt_.preloadBridge)
        vars.emplace_back("LD_PRELOAD", bridgePath());
    for (auto& extra : opt_.extraEnv) {
        auto same = std::find_if(vars.begin(), vars.end(), [&](auto& v) { return v.first == extra.first; });
        if (same != vars.end())
            same->second = extra.second;
        else
            vars.push_back(extra);
    }
    std::vector<std::string> env;
    for (auto& [k, v] : vars)
        env.push_back(k + "=" + v);
    for (char** e = environ; *e; e++) {
        std::string_view entry(*e);
        bool mine = std::any_of(vars.begin(), vars.end(), [&](auto& v) {
            return entry.size() > v.first.size() && entry.compare(0, v.first.size(), v.first) == 0 &&
                   entry[v.first.size()] == '=';
        });
        if (!mine)
            env.emplace_back(*e);
    }

    testprog::Program launcher(daemonPath(), {}, {.env = env});
    if (!launcher.started()) {
        error_ = launcher.error();
        return false;
    }
    launcherPid_ = launcher.pid();
    auto st = launcher.wait(kLauncherWait);
    if (!st) {
        error_ = "the daemon's launcher process did not exit";
        return false;
    }
    statuses_[launcherPid_] = *st;
    if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
        error_ = "the daemon's launcher ended with status " + std::to_string(testprog::exitCode(st));
        return false;
    }
    return true;
}

bool Daemon::findMain()
{
    bool found = waitUntil(
        [&] {
            reapDaemonChildren(); // the intermediate process ends as our child
            unsigned long inode = procfs::listeningInode(client::kDaemonPort);
            if (!inode)
                return false;
            auto all = daemonEntries();
            for (auto& e : all) {
                if (!isAlive(e) || !procfs::holdsSocket(e.pid, inode))
                    continue;
                bool parentIsDaemon = std::any_of(all.begin(), all.end(),
                                                  [&](auto& p) { return p.pid == e.ppid && isAlive(p); });
                if (!parentIsDaemon) {
                    mainPid_ = e.pid;
                    return true;
                }
            }
            return false;
        },
        opt_.startWait);
    if (!found) {
        error_ = "the daemon did not listen on 127.0.0.1:55200 in time";
        return false;
    }
    // The intermediate process made the session the main process lives in,
    // so its pid is the main process's session id. It has ended by now, but
    // it may not have been reaped yet (or not even become a zombie): it is
    // the test's child since the launcher ended before it, so its status is
    // collected here. Left behind, it would turn up among the children a
    // test reaps later and be counted as one of that test's own.
    pid_t intermediate = sessionOf(mainPid_);
    if (intermediate <= 0 || intermediate == mainPid_) {
        error_ = "the daemon's main process is not in the session of an intermediate process";
        return false;
    }
    if (!waitExit(intermediate, kLauncherWait)) {
        error_ = "the daemon's intermediate process was not collected";
        return false;
    }
    return true;
}

bool Daemon::mainAlive() const
{
    if (mainPid_ <= 0)
        return false;
    auto e = readDaemonStat(mainPid_);
    return e && isAlive(*e);
}

Role Daemon::roleOf(pid_t pid, pid_t ppid, const std::map<pid_t, pid_t>& parents) const
{
    if (auto it = roles_.find(pid); it != roles_.end())
        return it->second;
    Role r = Role::Other;
    if (pid == mainPid_) {
        r = Role::Main;
    } else if (ppid == mainPid_) {
        r = Role::Connection;
    } else if (auto pp = parents.find(ppid);
               pp != parents.end() && roleOf(ppid, pp->second, parents) == Role::Connection) {
        r = Role::Data;
    } else if (ppid == getpid() && mainPid_ > 0 && !mainAlive()) {
        r = Role::Connection; // orphaned by the main process's exit
    }
    if (r != Role::Other)
        roles_[pid] = r;
    return r;
}

std::vector<DaemonProcess> Daemon::processes() const
{
    auto all = daemonEntries();
    std::map<pid_t, pid_t> parents;
    for (auto& e : all)
        if (isAlive(e))
            parents[e.pid] = e.ppid;
    std::vector<DaemonProcess> out;
    for (auto& e : all) {
        if (!isAlive(e))
            continue;
        out.push_back({e.pid, e.ppid, e.state, roleOf(e.pid, e.ppid, parents)});
    }
    return out;
}

std::vector<pid_t> Daemon::connectionProcesses() const
{
    std::vector<pid_t> out;
    for (auto& p : processes())
        if (p.role == Role::Connection)
            out.push_back(p.pid);
    return out;
}

std::vector<pid_t> Daemon::dataProcesses() const
{
    std::vector<pid_t> out;
    for (auto& p : processes())
        if (p.role == Role::Data)
            out.push_back(p.pid);
    return out;
}

bool Daemon::waitForConnectionCount(size_t n, milliseconds timeout) const
{
    return waitUntil([&] { return connectionProcesses().size() == n; }, timeout);
}

bool Daemon::waitForDataCount(size_t n, milliseconds timeout) const
{
    return waitUntil([&] { return dataProcesses().size() == n; }, timeout);
}

bool Daemon::waitGone(pid_t pid, milliseconds timeout)
{
    return waitUntil([&] { return !procfs::alive(pid); }, timeout);
}

bool Daemon::quit()
{
    return mainPid_ > 0 && kill(mainPid_, SIGQUIT) == 0;
}

std::optional<int> Daemon::waitExit(pid_t pid, milliseconds timeout)
{
    std::optional<int> result;
    waitUntil(
        [&] {
            if (auto it = statuses_.find(pid); it != statuses_.end()) {
                result = it->second;
                return true;
            }
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                statuses_[pid] = st;
                result = st;
                return true;
            }
            return false; // running, or not (yet) our child: it may still reparent to us
        },
        timeout);
    return result;
}

std::optional<int> Daemon::quitAndWaitExitCode(milliseconds timeout)
{
    if (!quit())
        return std::nullopt;
    auto st = waitExit(mainPid_, timeout);
    if (!st || !WIFEXITED(*st))
        return std::nullopt;
    return WEXITSTATUS(*st);
}

void Daemon::reapDaemonChildren()
{
    if (launcherPid_ > 0 && !statuses_.count(launcherPid_)) {
        int st = 0;
        if (waitpid(launcherPid_, &st, WNOHANG) == launcherPid_)
            statuses_[launcherPid_] = st;
    }
    for (auto& e : daemonEntries()) {
        if (e.ppid != getpid() || isAlive(e) || statuses_.count(e.pid))
            continue;
        int st = 0;
        if (waitpid(e.pid, &st, WNOHANG) == e.pid)
            statuses_[e.pid] = st;
    }
}

client::Result<client::Client> Daemon::connect(milliseconds wait) const
{
    return client::Client::connect(wait);
}

std::vector<std::string> Daemon::scanDirEntries()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(kScanDir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Daemon::sanitizerReports() const
{
    std::string out;
    std::error_code ec;
    if (logDir_.empty())
        return out;
    for (auto& e : fs::directory_iterator(logDir_, ec)) {
        auto text = readWhole(e.path());
        if (!text.empty())
            out += "== " + e.path().filename().string() + "\n" + text;
    }
    return out;
}

void Daemon::stop()
{
    if (stopped_ || launcherPid_ < 0)
        return;
    stopped_ = true;
    if (mainAlive()) {
        quit();
        waitExit(mainPid_, kQuitWait);
    }
    // Whatever is left (connection and data processes) is killed; those that
    // reparented to the test become our zombies and are reaped here.
    waitUntil(
        [&] {
            reapDaemonChildren();
            bool any = false;
            for (auto& e : daemonEntries()) {
                if (isAlive(e)) {
                    kill(e.pid, SIGKILL);
                    any = true;
                } else if (e.ppid == getpid()) {
                    any = true;
                }
            }
            return !any;
        },
        kKillWait);
    if (opt_.failOnSanitizerReport) {
        auto reports = sanitizerReports();
        if (!reports.empty())
            ADD_FAILURE() << "sanitizer reports from daemon processes:\n" << reports;
    }
}

} // namespace zarv::e2e
