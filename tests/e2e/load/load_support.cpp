/*
 * The load bed: the fleet of scanners, the client sessions and the checks
 * of the sandbox's processes and of the daemon's descriptors.
 *
 * A session compares the whole stream of record replies with the one its job
 * must give, so a reply that is lost, doubled, reordered or belongs to
 * another client's job shows up as the first index where the two differ.
 */
#include "load_support.h"

#include "procfs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace loadtest {

namespace {

using zarv::client::Client;
using zarv::client::describe;
using zarv::client::fieldText;

// Bounds of the sessions' waits. Generous: under emulation every daemon
// process is emulated on two cores, and a full load is some 150 of them.
constexpr milliseconds kConnectWait = 120s; // connections beyond the listen backlog retry their SYN
constexpr milliseconds kReplyWait = 120s;
constexpr milliseconds kPhaseWait = 300s; // a session waits this long for the test's next step
constexpr size_t kUsbPayload = 2048;      // page bytes per USB data record
constexpr size_t kNetBlock = 3000;        // page bytes per network data block

// Page sizes differ between clients and pages, so a page in the wrong file
// differs in length as well as in content.
size_t pageSize(int seat, int page)
{
    return 5000 + 700 * static_cast<size_t>(seat % 7) + 1300 * page;
}
uint8_t pageSeed(int seat, int page)
{
    return static_cast<uint8_t>(seat * kPagesPerJob + page);
}

std::string text(const USBScanRecordRes& r)
{
    std::ostringstream s;
    s << r;
    return s.str();
}
std::string text(const TCPRecordRes& r)
{
    std::ostringstream s;
    s << "{result " << r.result << " bufferLen " << r.bufferLen << " fileIndex " << r.fileIndex << " st "
      << r.st << "}";
    return s.str();
}

// A network job whose pages are announced by page markers and sent in
// blocks; with `holdBefore` > 0 the scanner holds before that data block
// (counted from 0 over the whole job), and the replies before the hold are
// counted into *holdAt.
netsim::DataJob netJob(const std::vector<Bytes>& pages, size_t block, size_t holdBefore, size_t* holdAt)
{
    netsim::DataJob job;
    size_t dataBlocks = 0, replies = 0;
    *holdAt = 0;
    for (const Bytes& p : pages) {
        job.page();
        ++replies;
        for (size_t off = 0; off < p.size(); off += block) {
            if (holdBefore > 0 && dataBlocks == holdBefore) {
                job.hold();
                *holdAt = replies;
            }
            job.data(Bytes(p.begin() + static_cast<long>(off),
                           p.begin() + static_cast<long>(std::min(p.size(), off + block))));
            ++dataBlocks;
            ++replies;
        }
    }
    return job.done();
}

// The number of replies before the scanner holds after `dataRecords` data records.
size_t usbHoldAt(const std::vector<USBScanRecordRes>& replies, size_t dataRecords)
{
    size_t seen = 0;
    for (size_t i = 0; i < replies.size(); ++i)
        if (replies[i].st == SCAN_STATUS_OPERATION_CONTINUOUS && ++seen == dataRecords)
            return i + 1;
    return 0;
}

size_t dataRecordsOfFirstPage(const std::vector<Bytes>& pages, size_t chunk)
{
    return (pages[0].size() + chunk - 1) / chunk;
}

std::string pagePath(const std::string& base, int page)
{
    return base + "_" + std::to_string(page) + ".tmp";
}

// Reads `count` record replies of the job into `got`; false (with the
// reason in *why) when one does not come.
template <class Rec> bool readRecords(Client& c, size_t count, std::vector<Rec>& got, std::string* why)
{
    while (got.size() < count) {
        auto r = c.readRecord<Rec>(kReplyWait);
        if (!r) {
            *why = "record reply " + std::to_string(got.size()) + ": " + describe(r.error());
            return false;
        }
        got.push_back(*r);
    }
    return true;
}

// The first difference between the replies a job gave and those it must give.
template <class Rec> std::string firstDifference(const std::vector<Rec>& got, const std::vector<Rec>& want)
{
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (!(got[i] == want[i]))
            return "record reply " + std::to_string(i) + " is " + text(got[i]) + ", expected " +
                   text(want[i]);
    if (got.size() != want.size())
        return std::to_string(got.size()) + " record replies, expected " + std::to_string(want.size());
    return {};
}

// A command whose reply is always 0: the connection is in step and serving.
bool servesCommand(Client& c, std::string* why)
{
    auto r = c.closeDevice(kUnusedHandle);
    if (!r) {
        *why = "no reply to a command: " + describe(r.error());
        return false;
    }
    if (*r != 0) {
        *why = "the command's reply is " + std::to_string(*r) + ", expected 0";
        return false;
    }
    return true;
}

// Session steps between the start reply and the end of the job, shared by
// both kinds: the record replies (meeting the test at the hold), the pages,
// and their deletion.
class Session
{
public:
    Session(const Seat& seat, Report& report, Phases& phases) : seat_(seat), report_(report), phases_(phases)
    {}
    ~Session()
    {
        // A session that ends early still counts as arrived, so the test
        // does not wait for it in vain.
        if (!arrivedConnected_)
            phases_.connected.arrive();
        if (!arrivedHeld_)
            phases_.held.arrive();
        if (!arrivedServed_)
            phases_.served.arrive();
        if (!arrivedFinished_)
            phases_.finished.arrive();
    }

    bool fail(const std::string& what)
    {
        report_.fail(seat_, what);
        return false;
    }

    bool connect()
    {
        auto c = Client::connect(kConnectWait);
        if (!c)
            return fail("connect: " + describe(c.error()));
        client_ = std::move(c).value();
        client_.timeouts().reply = kReplyWait;
        client_.timeouts().record = kReplyWait;
        return true;
    }

    Client& client() { return client_; }

    // All clients connected at once; false when the test did not go on.
    bool meetConnected()
    {
        phases_.connected.arrive();
        arrivedConnected_ = true;
        if (!phases_.go.wait(kPhaseWait))
            return fail("the test did not let the jobs start");
        return true;
    }

    template <class Rec> bool records(const std::vector<Rec>& want)
    {
        std::vector<Rec> got;
        std::string why;
        if (seat_.holdAt > 0) {
            if (!readRecords(client_, seat_.holdAt, got, &why))
                return fail(why);
            if (!meetAtHold())
                return false;
        }
        if (!readRecords(client_, want.size(), got, &why))
            return fail(why + " (" + firstDifference(got, want) + ")");
        std::string diff = firstDifference(got, want);
        if (!diff.empty())
            return fail(diff);
        return true;
    }

    bool pagesAndDeletion(const std::string& base)
    {
        bool ok = true;
        auto pages = seat_.pageData();
        for (size_t p = 0; p < pages.size(); ++p) {
            std::string path = pagePath(base, static_cast<int>(p));
            auto data = spooltest::readFile(path);
            if (!data) {
                ok = fail("page " + std::to_string(p) + ": no spool file " + path);
            } else if (*data != pages[p]) {
                ok = fail("page " + std::to_string(p) + ": the spool file (" + std::to_string(data->size()) +
                          " bytes) differs from the page sent (" + std::to_string(pages[p].size()) +
                          " bytes)");
            }
            auto del = client_.deleteFile(path);
            if (!del)
                ok = fail("delete: " + describe(del.error()));
        }
        // Commands are served one after another: once this is answered, the
        // deletions before it have been carried out.
        std::string why;
        if (!servesCommand(client_, &why))
            return fail("after the deletions: " + why);
        for (size_t p = 0; p < pages.size(); ++p)
            if (spooltest::exists(pagePath(base, static_cast<int>(p))))
                ok = fail("page " + std::to_string(p) + " is still there after its deletion");
        return ok;
    }

    // Done with the job; the connection stays until the test lets it go.
    void finish()
    {
        phases_.finished.arrive();
        arrivedFinished_ = true;
        if (!phases_.leave.wait(kPhaseWait))
            fail("the test did not let the client leave");
    }

private:
    bool meetAtHold()
    {
        phases_.held.arrive();
        arrivedHeld_ = true;
        if (!phases_.quit.wait(kPhaseWait))
            return fail("the test did not go on after the hold");
        std::string why;
        bool ok = servesCommand(client_, &why);
        phases_.served.arrive();
        arrivedServed_ = true;
        if (!ok)
            return fail("while the scanner holds, after the stop signal: " + why);
        if (!phases_.release.wait(kPhaseWait))
            return fail("the scanner was not released");
        return true;
    }

    const Seat& seat_;
    Report& report_;
    Phases& phases_;
    Client client_;
    bool arrivedConnected_ = false, arrivedHeld_ = false, arrivedServed_ = false, arrivedFinished_ = false;
};

void usbSession(const Seat& seat, Report& report, Phases& phases)
{
    Session s(seat, report, phases);
    if (!s.connect())
        return;
    Client& c = s.client();
    auto found = c.findDevices(kVid, seat.pid, true);
    if (!found)
        return (void)s.fail("find: " + describe(found.error()));
    if (found->count != 1 || found->devices.size() != 1)
        return (void)s.fail("find: " + std::to_string(found->count) + " devices, expected 1");
    if (found->devices[0].serial != seat.serial)
        return (void)s.fail("find: serial \"" + found->devices[0].serial + "\", expected \"" + seat.serial +
                            "\"");
    int handle = found->devices[0].fd;
    if (!s.meetConnected())
        return;

    zarv::client::ScanSettings settings;
    settings.feeder = true;
    auto lock = c.lock(handle, zarv::client::toSettingInfo(settings));
    if (!lock || *lock != SANE_STATUS_GOOD)
        return (void)s.fail("lock: " + (lock ? std::to_string(*lock) : describe(lock.error())));

    auto start = c.startScan(handle);
    if (!start)
        return (void)s.fail("start: " + describe(start.error()));
    if (start->result != SANE_STATUS_GOOD)
        return (void)s.fail("start: result " + std::to_string(start->result));
    std::string base = fieldText(start->fileName, sizeof start->fileName);
    if (!s.records(seat.usbReplies))
        return;
    if (!s.pagesAndDeletion(base))
        return;

    auto unlock = c.unlock(handle);
    if (!unlock || *unlock != SANE_STATUS_GOOD)
        return (void)s.fail("unlock: " + (unlock ? std::to_string(*unlock) : describe(unlock.error())));
    auto close = c.closeDevice(handle);
    if (!close || *close != 0)
        return (void)s.fail("close: " + (close ? std::to_string(*close) : describe(close.error())));
    s.finish();
}

void netSession(const Seat& seat, Report& report, Phases& phases)
{
    Session s(seat, report, phases);
    if (!s.connect())
        return;
    Client& c = s.client();
    // Served, not only queued in the listen backlog.
    std::string why;
    if (!servesCommand(c, &why))
        return (void)s.fail("first command: " + why);
    if (!s.meetConnected())
        return;
    auto start = c.startNetworkScan(zarv::client::scannerSocket(seat.ip),
                                    zarv::client::toSettingInfo(zarv::client::ScanSettings{}));
    if (!start)
        return (void)s.fail("start: " + describe(start.error()));
    if (start->result != SANE_STATUS_GOOD)
        return (void)s.fail("start: result " + std::to_string(start->result));
    std::string base = fieldText(start->fileName, sizeof start->fileName);
    if (!s.records(seat.netReplies))
        return;
    if (!s.pagesAndDeletion(base))
        return;
    s.finish();
}

} // namespace

// ---- seats ----

std::string Seat::name() const
{
    char buf[64];
    if (network)
        std::snprintf(buf, sizeof buf, "client %d (network scanner %s)", index, ip.c_str());
    else
        std::snprintf(buf, sizeof buf, "client %d (USB scanner %04x:%04x)", index, kVid, pid);
    return buf;
}

std::vector<Bytes> Seat::pageData() const
{
    if (network)
        return pages;
    std::vector<Bytes> out;
    for (auto& p : job.pages)
        out.push_back(p.data);
    return out;
}

void Seat::releaseScanner() const
{
    if (network)
        scanner->release();
    else
        dev->scanner().release();
}

// ---- meeting points ----

void Arrivals::arrive()
{
    std::lock_guard lk(m_);
    ++n_;
    cv_.notify_all();
}

bool Arrivals::waitFor(size_t n, milliseconds timeout)
{
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return n_ >= n; });
}

size_t Arrivals::count()
{
    std::lock_guard lk(m_);
    return n_;
}

void Gate::open()
{
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::wait(milliseconds timeout)
{
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return open_; });
}

void Report::fail(const Seat& s, const std::string& what)
{
    std::lock_guard lk(m_);
    lines_.push_back(s.name() + ": " + what);
}

std::string Report::text()
{
    std::lock_guard lk(m_);
    std::string out;
    for (auto& l : lines_)
        out += l + "\n";
    return out;
}

bool Report::empty()
{
    std::lock_guard lk(m_);
    return lines_.empty();
}

// ---- the fleet ----

Fleet::Fleet(int usbClients, int netClients, bool hold)
{
    bus = std::make_unique<usbsim::Bus>();
    for (int i = 0; i < usbClients; ++i) {
        Seat s;
        s.index = i;
        s.pid = static_cast<uint16_t>(kFirstPid + i);
        char serial[16];
        std::snprintf(serial, sizeof serial, "LOAD%02d", i);
        s.serial = serial;
        usbsim::DeviceConfig cfg;
        cfg.bus = 1 + i / 100;
        cfg.address = 2 + i % 100;
        cfg.vid = kVid;
        cfg.pid = s.pid;
        cfg.manufacturer = u"Kelmot";
        cfg.product = u"Q227 Scanner";
        cfg.serial = std::u16string(s.serial.begin(), s.serial.end());
        s.dev = &bus->add(cfg);
        std::vector<Bytes> pages;
        for (int p = 0; p < kPagesPerJob; ++p)
            pages.push_back(spooltest::pattern(pageSize(i, p), pageSeed(i, p)));
        s.job = spooltest::oneJob(pages, kUsbPayload);
        s.usbReplies = spooltest::expectedReplies(s.job);
        if (hold) {
            // Held in its second page, after that page's first data record.
            size_t after = dataRecordsOfFirstPage(pages, kUsbPayload) + 1;
            s.job.fault = usbsim::ScanJob::Fault::Hold;
            s.job.faultAfter = after;
            s.holdAt = usbHoldAt(s.usbReplies, after);
        }
        s.dev->scanner().setJob(s.job);
        seats.push_back(std::move(s));
    }
    for (int i = 0; i < netClients; ++i) {
        Seat s;
        s.index = usbClients + i;
        s.network = true;
        s.ip = "127.0.0." + std::to_string(2 + i);
        scanners.push_back(std::make_unique<netsim::Scanner>(s.ip));
        s.scanner = scanners.back().get();
        for (int p = 0; p < kPagesPerJob; ++p)
            s.pages.push_back(spooltest::pattern(pageSize(s.index, p), pageSeed(s.index, p)));
        s.block = kNetBlock;
        size_t holdBefore = hold ? dataRecordsOfFirstPage(s.pages, kNetBlock) + 1 : 0;
        s.scanner->scriptData(netJob(s.pages, s.block, holdBefore, &s.holdAt));
        s.netReplies = spooltest::expectedNetReplies(s.pages, s.block);
        seats.push_back(std::move(s));
    }
}

Fleet::~Fleet()
{
    // Nothing may stay held: the sessions' threads are gone by now, and the
    // daemon's processes with them, but a held scanner thread would wait.
    for (auto& s : seats)
        s.releaseScanner();
    scanners.clear();
    bus.reset();
}

void runSession(const Seat& seat, Report& report, Phases& phases)
{
    if (seat.network)
        netSession(seat, report, phases);
    else
        usbSession(seat, report, phases);
}

void runAll(const std::vector<Seat>& seats, Report& report, Phases& phases)
{
    std::vector<std::thread> threads;
    threads.reserve(seats.size());
    for (const Seat& s : seats)
        threads.emplace_back([&s, &report, &phases] { runSession(s, report, phases); });
    for (auto& t : threads)
        t.join();
}

// ---- processes and descriptors ----

std::vector<Proc> sandboxProcesses()
{
    std::vector<Proc> out;
    for (auto& s : procfs::processes())
        out.push_back({s.pid, s.ppid, s.state, s.comm});
    return out;
}

// Each process with where it waits (the kernel function and the system call
// with its arguments) and what it holds open, so a process that stays too
// long tells what it waits for.
std::string describe(const std::vector<Proc>& procs)
{
    std::ostringstream s;
    for (auto& p : procs) {
        std::string proc = "/proc/" + std::to_string(p.pid);
        std::string wchan, syscall;
        std::getline(std::ifstream(proc + "/wchan"), wchan);
        std::getline(std::ifstream(proc + "/syscall"), syscall);
        s << "  " << p.pid << " (" << p.comm << ") state " << p.state << " parent " << p.ppid << ", waits in "
          << (wchan.empty() ? "-" : wchan) << ", system call " << (syscall.empty() ? "-" : syscall) << "\n";
        for (auto& [fd, target] : descriptors(p.pid))
            s << "    fd " << fd << " " << target << "\n";
    }
    return s.str();
}

std::vector<Proc> strays(const std::vector<pid_t>& allowed)
{
    std::vector<Proc> out;
    pid_t self = ::getpid();
    for (auto& p : sandboxProcesses()) {
        bool expected =
            p.pid == 1 || p.pid == self || std::find(allowed.begin(), allowed.end(), p.pid) != allowed.end();
        if (!expected || p.state == 'Z' || p.state == 'X')
            out.push_back(p);
    }
    return out;
}

std::map<pid_t, int> reapEndedChildren()
{
    std::map<pid_t, int> out;
    pid_t self = ::getpid();
    for (auto& p : sandboxProcesses()) {
        if (p.ppid != self || p.state != 'Z')
            continue;
        int st = 0;
        if (::waitpid(p.pid, &st, WNOHANG) == p.pid)
            out[p.pid] = st;
    }
    return out;
}

std::map<int, std::string> descriptors(pid_t pid)
{
    return procfs::descriptors(pid);
}

std::string scanDirListing()
{
    std::string out;
    for (auto& n : zarv::e2e::Daemon::scanDirEntries())
        out += "  " + n + "\n";
    return out;
}

} // namespace loadtest
