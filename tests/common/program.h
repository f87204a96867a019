// One child program of a test: started with posix_spawn (no code of ours runs
// between fork and exec, which matters since the simulators run threads of
// their own), its output caught in files or on a terminal of its own, every
// wait bounded, and the child ended and reaped in the destructor whatever the
// test did, so no test leaves a process behind.
//
// The child gets no descriptor of the test beyond its standard three; its
// standard input is /dev/null unless it is given a terminal.
#ifndef ZARV_TESTS_PROGRAM_H
#define ZARV_TESTS_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testprog {

using std::chrono::milliseconds;

struct ProgramOptions {
    std::optional<std::vector<std::string>> env{}; // NAME=VALUE entries; unset: the test's own environment
    std::string cwd{};                             // empty: the test's
    std::string stdoutPath{}, stderrPath{};        // files to write (truncated); empty: the test's
    bool terminal = false;                         // standard input and output on a new pseudo-terminal
    int endSignal = SIGKILL;                       // what the destructor sends first
    milliseconds endWait{5000};                    // then SIGKILL after this
};

// The exit code of a wait status, or -1 for none or an abnormal end.
inline int exitCode(std::optional<int> status)
{
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Program
{
public:
    Program(std::string path, const std::vector<std::string>& args, ProgramOptions options = {})
        : opt_(std::move(options))
    {
        start(std::move(path), args);
    }
    ~Program() { end(); }
    Program(Program&& o) noexcept
        : opt_(std::move(o.opt_)), error_(std::move(o.error_)), pid_(std::exchange(o.pid_, -1)),
          status_(o.status_), peakRssKb_(o.peakRssKb_), master_(std::exchange(o.master_, -1)),
          slave_(std::exchange(o.slave_, -1))
    {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program& operator=(Program&&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; } // why it did not start
    pid_t pid() const { return pid_; }

    // The wait status once the child has ended; nullopt while it runs.
    std::optional<int> poll()
    {
        if (!status_ && pid_ > 0) {
            int st = 0;
            rusage ru{};
            if (::wait4(pid_, &st, WNOHANG, &ru) == pid_) {
                status_ = st;
                peakRssKb_ = ru.ru_maxrss;
            }
        }
        return status_;
    }

    // Waits up to `limit` for the end; nullopt when it still runs (the
    // destructor or end() then ends it).
    std::optional<int> wait(milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!poll() && pid_ > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        return poll();
    }

    // Ends the child if it still runs (endSignal, then SIGKILL) and reaps it.
    void end()
    {
        if (pid_ > 0 && !poll()) {
            ::kill(pid_, opt_.endSignal);
            if (!wait(opt_.endSignal == SIGKILL ? milliseconds(0) : opt_.endWait)) {
                ::kill(pid_, SIGKILL);
                int st = 0;
                rusage ru{};
                if (::wait4(pid_, &st, 0, &ru) == pid_) {
                    status_ = st;
                    peakRssKb_ = ru.ru_maxrss;
                }
            }
        }
        closeTerminal();
    }

    long peakRssKb() const { return peakRssKb_; } // the child's resident peak, once it has ended
    std::string out() const { return opt_.stdoutPath.empty() ? std::string() : readText(opt_.stdoutPath); }
    std::string err() const { return opt_.stderrPath.empty() ? std::string() : readText(opt_.stderrPath); }

    // With a terminal: all it showed until the child ended and the terminal
    // was drained, or until `limit`.
    std::string readTerminal(milliseconds limit)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (master_ >= 0) {
            bool ended = poll().has_value(); // before the read: what it wrote is in the terminal by then
            pollfd pfd{master_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, ended ? 0 : 20);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0) {
                char buf[4096];
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0)
                    break;
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return text;
    }

private:
    void start(std::string path, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        std::vector<std::string> env;
        if (opt_.env) {
            env = *opt_.env;
        } else {
            for (char** e = environ; *e; ++e)
                env.emplace_back(*e);
        }
        for (auto& e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        if (!opt_.cwd.empty())
            posix_spawn_file_actions_addchdir_np(&fa, opt_.cwd.c_str());
        std::string slavePath;
        if (opt_.terminal) {
            if (!openTerminal(slavePath)) {
                posix_spawn_file_actions_destroy(&fa);
                posix_spawnattr_destroy(&attr);
                return;
            }
            // A session of its own, so the terminal becomes its controlling one.
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
            posix_spawn_file_actions_addopen(&fa, 0, slavePath.c_str(), O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&fa, 0, 1);
            posix_spawn_file_actions_adddup2(&fa, 0, 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            if (!opt_.stdoutPath.empty())
                posix_spawn_file_actions_addopen(&fa, 1, opt_.stdoutPath.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (!opt_.stderrPath.empty())
                posix_spawn_file_actions_addopen(&fa, 2, opt_.stderrPath.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        pid_t pid = -1;
        // A name without a slash is looked for on the test's PATH.
        int rc = posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error_ = argv[0] + ": " + std::strerror(rc);
            closeTerminal();
            return;
        }
        pid_ = pid;
    }

    // The test keeps the terminal's other end open as well, so that reading
    // it never fails before the child has opened its end or after it has gone.
    bool openTerminal(std::string& slavePath)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            error_ = std::string("pseudo-terminal: ") + std::strerror(errno);
            closeTerminal();
            return false;
        }
        slavePath = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            error_ = slavePath + ": " + std::strerror(errno);
            closeTerminal();
            return false;
        }
        return true;
    }

    void closeTerminal()
    {
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        master_ = slave_ = -1;
    }

    ProgramOptions opt_;
    std::string error_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    long peakRssKb_ = 0;
    int master_ = -1, slave_ = -1;
};

} // namespace testprog

#endif
