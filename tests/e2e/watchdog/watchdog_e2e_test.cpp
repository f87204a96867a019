// scanwatch as built, supervising the stand-in service in a private sandbox:
// first start, restarts after a kill and a stale heartbeat, no restart while
// healthy, the process-list files and the log directory. Waits follow events
// (new lines in service.starts, process-list files created and deleted by
// each check), each bounded.
#include <gtest/gtest.h>

#include "afternoon_tz.h"
#include "procfs.h"
#include "program.h"

#include <poll.h>
#include <signal.h>
#include <optional>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBase = "/opt/kelmot/kelmot-printer-q227";
const std::string kCfg = kBase + "/cfg";
const std::string kStarts = kCfg + "/service.starts";
const std::string kNoHeartbeat = kCfg + "/service.nohb";
const std::string kTemp = kBase + "/temp";
const std::string kLogDir = kBase + "/log";
const std::string kProcessName = "kelmotQ227Servi";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Pids of the service's starts, in order.
std::vector<pid_t> Starts()
{
    std::vector<pid_t> pids;
    std::ifstream in(kStarts);
    for (long pid, when; in >> pid >> when;)
        pids.push_back(pid_t(pid));
    return pids;
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Running and not a zombie.
bool Alive(pid_t pid)
{
    return procfs::alive(pid);
}

// Follows the process-list files of the checks through inotify on the work
// directory: each check creates one file and deletes it again.
class PsListWatch
{
public:
    PsListWatch()
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0)
            inotify_add_watch(fd_, kTemp.c_str(), IN_CREATE | IN_DELETE);
    }
    ~PsListWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    PsListWatch(const PsListWatch&) = delete;
    PsListWatch& operator=(const PsListWatch&) = delete;

    // Waits until n more files have been created and deleted again.
    bool WaitCycles(int n, std::chrono::milliseconds limit)
    {
        int target = cycles_ + n;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (cycles_ < target) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) > 0)
                Drain();
        }
        return true;
    }

    // Files created and not yet deleted.
    int Outstanding() const
    {
        int n = 0;
        for (const auto& [name, count] : open_)
            n += count;
        return n;
    }

    const std::vector<std::string>& Names() const { return names_; }

private:
    void Drain()
    {
        alignas(inotify_event) char buf[4096];
        ssize_t len;
        while ((len = read(fd_, buf, sizeof(buf))) > 0) {
            for (char* at = buf; at < buf + len;) {
                auto* ev = reinterpret_cast<inotify_event*>(at);
                std::string name = ev->len ? ev->name : "";
                if (ev->mask & IN_CREATE) {
                    open_[name]++;
                    names_.push_back(name);
                } else if ((ev->mask & IN_DELETE) && open_[name] > 0) {
                    open_[name]--;
                    cycles_++;
                }
                at += sizeof(inotify_event) + ev->len;
            }
        }
    }

    int fd_ = -1;
    int cycles_ = 0;
    std::map<std::string, int> open_;
    std::vector<std::string> names_;
};

class watchdogE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(kBase + "/bin");
        fs::create_directories(kCfg);
        fs::copy_file(SERVICE_SIM_BINARY, kBase + "/bin/kelmotQ227Service");
    }

    void TearDown() override
    {
        watchdog_.reset();
        EXPECT_FALSE(fs::exists(kLogDir)) << "the watchdog never enables its log";
    }

    void StartWatchdog()
    {
        std::vector<std::string> env{"TZ=" + AfternoonTimeZone()};
        for (char** e = environ; *e; e++)
            if (std::string(*e).rfind("TZ=", 0) != 0)
                env.push_back(*e);
        watchdog_.emplace(SCANWATCH_BINARY, std::vector<std::string>{}, testprog::ProgramOptions{.env = env});
        ASSERT_TRUE(watchdog_->started()) << watchdog_->error();
    }

    // Starts the watchdog and waits for its first pass to start the service.
    pid_t StartWatchdogAndService()
    {
        StartWatchdog();
        EXPECT_TRUE(WaitFor([] { return Starts().size() == 1; }, 10s)) << "service never started";
        return Starts().empty() ? 0 : Starts()[0];
    }

    std::optional<testprog::Program> watchdog_; // killed with the test
};

} // namespace

TEST_F(watchdogE2E, AbsentServiceIsStartedOnTheFirstPass)
{
    ASSERT_FALSE(fs::exists(kTemp));
    pid_t service = StartWatchdogAndService();
    ASSERT_GT(service, 0);
    EXPECT_TRUE(Alive(service));
    EXPECT_EQ(ReadFirstLine("/proc/" + std::to_string(service) + "/comm"), kProcessName);
    EXPECT_TRUE(fs::is_directory(kTemp)) << "the work directory is created when missing";
    EXPECT_TRUE(WaitFor([] { return fs::exists(kCfg + "/service.hb"); }, 5s));
}

TEST_F(watchdogE2E, HealthyServiceIsLeftAloneAndEveryListFileIsDeleted)
{
    pid_t service = StartWatchdogAndService();
    ASSERT_GT(service, 0);
    PsListWatch watch;
    ASSERT_TRUE(watch.WaitCycles(4, 15s)) << "checks did not create and delete their list files";

    // A restart decided by any of these checks would have written its start
    // line before the check that followed it.
    EXPECT_EQ(Starts(), std::vector<pid_t>{service});
    EXPECT_TRUE(Alive(service));
    EXPECT_LE(watch.Outstanding(), 1) << "only the check under way may hold a list file";

    // "wd_pslist." and the local time as yyyyMMddhhmmss, hours 00-23.
    const std::string kPrefix = "wd_pslist.";
    const size_t kStampLen = 14, kHourAt = kPrefix.size() + 8;
    ASSERT_FALSE(watch.Names().empty());
    for (const std::string& name : watch.Names()) {
        ASSERT_EQ(name.size(), kPrefix.size() + kStampLen) << name;
        ASSERT_EQ(name.rfind(kPrefix, 0), 0u) << name;
        ASSERT_EQ(name.find_first_not_of("0123456789", kPrefix.size()), std::string::npos) << name;
        int hour = std::stoi(name.substr(kHourAt, 2));
        EXPECT_TRUE(hour >= 13 && hour <= 23) << name;
    }
}

TEST_F(watchdogE2E, KilledServiceIsStartedAgain)
{
    pid_t first = StartWatchdogAndService();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([] { return Starts().size() >= 2; }, 10s)) << "no restart after the kill";
    pid_t second = Starts()[1];
    EXPECT_NE(second, first);
    EXPECT_TRUE(Alive(second));
}

TEST_F(watchdogE2E, StaleHeartbeatRestartsTheService)
{
    pid_t first = StartWatchdogAndService();
    ASSERT_GT(first, 0);
    {
        std::ofstream(kNoHeartbeat) << "";
    }
    ASSERT_TRUE(WaitFor([] { return Starts().size() >= 2; }, 20s)) << "no restart on a stale heartbeat";
    EXPECT_TRUE(WaitFor([&] { return !Alive(first); }, 5s)) << "the stale instance was not stopped";

    // With the heartbeat flowing again the restarts stop once the check that
    // may already be under way has had its effect.
    fs::remove(kNoHeartbeat);
    PsListWatch watch;
    ASSERT_TRUE(watch.WaitCycles(2, 15s));
    size_t settled = Starts().size();
    ASSERT_TRUE(watch.WaitCycles(3, 15s));
    EXPECT_EQ(Starts().size(), settled);
    EXPECT_TRUE(Alive(Starts().back()));
}

TEST_F(watchdogE2E, UnusableWorkDirectoryRestartsOnEveryPass)
{
    // A plain file where the work directory belongs: the list file can never
    // be written, so every check fails even with a healthy service.
    {
        std::ofstream(kTemp) << "";
    }
    StartWatchdog();
    EXPECT_TRUE(WaitFor([] { return Starts().size() >= 3; }, 20s)) << "restarts did not repeat";
    EXPECT_TRUE(fs::is_regular_file(kTemp));
}
