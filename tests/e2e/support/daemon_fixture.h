/*
 * Runs the real ZarvScanDaemon inside a test's sandbox and keeps track of its
 * processes.
 *
 * The daemon double-forks and ignores SIGCHLD, so neither its main process
 * nor its children are ordinarily anyone's to wait for. The fixture makes the
 * test process a child subreaper: the main process (orphaned when the
 * intermediate process exits) reparents to the test, and so does every
 * connection process once the main process has gone, which makes their exit
 * statuses collectable. Processes are found through /proc, which in the
 * sandbox's own pid namespace shows the sandbox alone.
 *
 * The fixture refuses to run outside scripts/sandbox: it writes to /opt and
 * binds the daemon's fixed port, which must never touch the machine's own.
 */
#ifndef ZARV_E2E_DAEMON_FIXTURE_H
#define ZARV_E2E_DAEMON_FIXTURE_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvclient.h"

namespace zarv::e2e {

using std::chrono::milliseconds;

// The package's scan directory as the file system knows it, and the same path
// as the daemon spells it in job base names (with the doubled slash).
constexpr const char* kScanDir = "/opt/kelmot/kelmot-printer-q227/scan";
constexpr const char* kScanDirAsNamed = "/opt/kelmot/kelmot-printer-q227//scan";
constexpr const char* kDaemonName = "ZarvScanDaemon";
constexpr const char* kDefaultUsbsimSocket = "/opt/.zarvsim/usbfs.sock"; // same as usbsim::kDefaultSocket
// A request record that has stopped short is waited for until no byte has
// come for a second; a test that leaves one short stays quiet this long
// before its next bytes, or they would complete the record.
constexpr milliseconds kShortRequestGivenUp{2500};

bool insideSandbox();
const char* daemonPath(); // the built ZarvScanDaemon
const char* bridgePath(); // the built ioctl bridge (libzarv_usbfs_bridge.so)

// Whether this process may trace others with ptrace: not under qemu's user
// emulation, which implements no ptrace. Tests that hold daemon processes at
// chosen system calls skip there.
bool canTraceProcesses();

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, milliseconds timeout);

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
bool listeningOn(uint16_t port = client::kDaemonPort);

struct DaemonOptions {
    bool createScanDir = true;                                 // mkdir -p the scan directory first
    bool preloadBridge = true;                                 // LD_PRELOAD the ioctl bridge
    std::string usbsimSocket = kDefaultUsbsimSocket;           // ZARV_USBSIM_SOCKET for the bridge
    std::vector<std::pair<std::string, std::string>> extraEnv; // set or replace variables
    milliseconds startWait{10000};                             // until port 55200 is listened on
    bool failOnSanitizerReport = true; // a sanitizer report of the daemon fails the test
};

enum class Role { Main, Connection, Data, Other };
const char* roleName(Role r);

struct DaemonProcess {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?'; // as /proc/PID/stat gives it; 'Z' is an unreaped zombie
    Role role = Role::Other;
};

class Daemon
{
public:
    explicit Daemon(DaemonOptions options = {});
    ~Daemon(); // stop()
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Launches the daemon and waits until its main process listens. On false,
    // error() says why; whatever was started has been torn down again.
    bool start();
    const std::string& error() const { return error_; }

    pid_t mainPid() const { return mainPid_; }
    bool mainAlive() const;

    // Live (not zombie) daemon processes, with their roles.
    std::vector<DaemonProcess> processes() const;
    std::vector<pid_t> connectionProcesses() const;
    std::vector<pid_t> dataProcesses() const;
    bool waitForConnectionCount(size_t n, milliseconds timeout) const;
    bool waitForDataCount(size_t n, milliseconds timeout) const;
    // Waits until a process no longer exists (or is only a zombie).
    static bool waitGone(pid_t pid, milliseconds timeout);

    // SIGQUIT to the main process (the daemon's stop signal).
    bool quit();
    // Collects the wait status of a daemon process that is a child of the
    // test (the main process; connection processes once main has gone).
    // Returns the raw status for WIFEXITED/WEXITSTATUS, or nullopt.
    std::optional<int> waitExit(pid_t pid, milliseconds timeout);
    // SIGQUIT and the main process's exit code (nullopt: no normal exit in time).
    std::optional<int> quitAndWaitExitCode(milliseconds timeout = milliseconds(5000));

    // Connects a client (bounded wait).
    client::Result<client::Client> connect(milliseconds wait = milliseconds(5000)) const;

    // Names in the scan directory (not ".", ".."), sorted.
    static std::vector<std::string> scanDirEntries();

    // SIGQUIT, then SIGKILL for whatever is left, reap. Idempotent.
    void stop();
    // What the sanitizers wrote about daemon processes so far.
    std::string sanitizerReports() const;

private:
    bool launch();
    bool findMain();
    void reapDaemonChildren();
    Role roleOf(pid_t pid, pid_t ppid, const std::map<pid_t, pid_t>& parents) const;

    DaemonOptions opt_;
    std::string error_;
    std::string logDir_;
    pid_t launcherPid_ = -1;
    pid_t mainPid_ = -1;
    bool stopped_ = false;
    std::map<pid_t, int> statuses_;       // wait statuses already collected
    mutable std::map<pid_t, Role> roles_; // roles once seen stay (a pid's role never changes)
};

} // namespace zarv::e2e

#endif
