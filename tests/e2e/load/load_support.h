/*
 * Bed of the load tests: a fleet of simulated scanners, each with a client
 * of its own (a USB scanner per USB client, a network scanner on 127.0.0.N
 * per network client), the real daemon, and one session per client that runs
 * a multi-page job through it and checks every reply and every page.
 *
 * Sessions run on threads of the test and report what went wrong as text,
 * tagged with the client, instead of through gtest's assertions: one broken
 * session names its client and the others go on to their end, so every wait
 * of the test stays bounded.
 *
 * The process checks read the sandbox's own process table (its pid
 * namespace): bwrap as process 1, the test, and whatever of the daemon is
 * left.
 */
#ifndef ZARV_E2E_LOAD_SUPPORT_H
#define ZARV_E2E_LOAD_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "netsim.h"
#include "spool_support.h"
#include "usbsim.h"

namespace loadtest {

using namespace std::chrono_literals;
using spooltest::Bytes;
using std::chrono::milliseconds;

constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kFirstPid = 0x0001;  // USB client i drives the scanner with product kFirstPid + i
constexpr int kUnusedHandle = 900;      // closing it always answers 0: a command that proves the connection serves
constexpr int kPagesPerJob = 3;

// Clients of each kind at once. Every build the suite runs in carries the
// full load on two cores, the emulated aarch64 one included.
constexpr int kUsbClients = 64;
constexpr int kNetClients = 16;

// One client and the scanner that it alone uses.
struct Seat {
    int index = 0;
    bool network = false;
    // USB
    usbsim::Device* dev = nullptr;
    uint16_t pid = 0;
    std::string serial;
    usbsim::ScanJob job;
    // network
    netsim::Scanner* scanner = nullptr;
    std::string ip;
    std::vector<Bytes> pages;
    size_t block = 0;
    // What the session must see, in order.
    std::vector<USBScanRecordRes> usbReplies;
    std::vector<TCPRecordRes> netReplies;
    // Record replies that arrive before the scanner holds (0: it never holds).
    size_t holdAt = 0;

    std::string name() const;
    std::vector<Bytes> pageData() const;
    void releaseScanner() const;
};

// Counts sessions that reached a point, or gave up before it.
class Arrivals {
public:
    void arrive();
    bool waitFor(size_t n, milliseconds timeout);
    size_t count();

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t n_ = 0;
};

// A one-way signal from the test to every session.
class Gate {
public:
    void open();
    bool wait(milliseconds timeout);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Meeting points of the sessions with the test. Every session arrives at
// `connected` once it is connected and has its scanner, and starts its job
// when `go` opens, so all clients are connected at once. A session whose
// scanner holds arrives at `held`, waits for `quit`, proves its connection
// still serves, arrives at `served`, and waits for `release`. Done with its
// job, a session arrives at `finished` and keeps its connection until
// `leave` opens.
struct Phases {
    Arrivals connected, held, served, finished;
    Gate go, quit, release, leave;
};

// Failures of all sessions, each tagged with its client.
class Report {
public:
    void fail(const Seat& s, const std::string& what);
    std::string text();
    bool empty();

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// The scanners and their seats. Build it before the daemon starts: the ioctl
// bridge connects to the bus.
struct Fleet {
    Fleet(int usbClients, int netClients, bool hold);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    std::unique_ptr<usbsim::Bus> bus;
    std::vector<std::unique_ptr<netsim::Scanner>> scanners;
    std::vector<Seat> seats;
};

// Runs the session of `seat` to its end: connect, find or name the scanner,
// the job with every record reply, every page against what the scanner sent,
// the deletion of its spool files, and the commands after it, meeting the
// test at the points of `phases`.
void runSession(const Seat& seat, Report& report, Phases& phases);

// Runs every seat's session on a thread of its own and joins them.
void runAll(const std::vector<Seat>& seats, Report& report, Phases& phases);

// ---- processes and descriptors ----

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    std::string comm;
};
std::vector<Proc> sandboxProcesses();
std::string describe(const std::vector<Proc>& procs);
// Processes other than bwrap (process 1), the test and `allowed`, and every
// zombie; empty when the table is as it should be.
std::vector<Proc> strays(const std::vector<pid_t>& allowed);
// Collects ended children of the test (the daemon's processes reparent to the
// test once their parent is gone): pid -> wait status.
std::map<pid_t, int> reapEndedChildren();

// Descriptor number -> what it names, for a process.
std::map<int, std::string> descriptors(pid_t pid);

// Entries of the scan directory, for messages.
std::string scanDirListing();

} // namespace loadtest

#endif
