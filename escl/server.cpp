#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "escldoc.h"
#include "pages.h"
#include "publish.h"
#include "session.h"

namespace zarv::escl {

extern const char* const kIndexHtml;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr milliseconds kRefreshEvery{5000};     // how often the scanner list is asked for
constexpr milliseconds kRecordSlice{100};       // the worker looks at the cancel flag this often
constexpr milliseconds kPageWait{150000};       // the next page of a running job, or its next bytes
constexpr milliseconds kAbandon{60000};         // a job whose pages nobody fetches is given up
constexpr milliseconds kFileSettle{5000};       // bytes announced but not yet in the spool file
constexpr milliseconds kBusyGrace{2000};        // a start waits this long for a finishing job
constexpr milliseconds kLinger{1000};           // reading on after an error answer
constexpr size_t kLingerBytes = 1 << 20;
constexpr size_t kKeptJobs = 8;                 // finished jobs listed in the status
constexpr size_t kMaxKeptPages = 200;           // pages kept for a job's combined PDF
constexpr size_t kReadBlock = 65536;

const std::vector<int> kPlatenResolutions = {75, 100, 150, 200, 300, 600, 1200};
const std::vector<int> kFeederResolutions = {75, 100, 150, 200, 300, 600};
// The bed: 215.9 mm by 297 mm in three-hundredths of an inch.
constexpr int kBedWidth = 2550, kBedHeight = 3508;

std::string uuidOf(const std::string& key)
{
    // Two FNV-1a hashes of the scanner's key: the same scanner keeps its UUID.
    uint64_t a = 1469598103934665603ull, b = 1099511628211ull ^ 0x9e3779b97f4a7c15ull;
    for (unsigned char c : key) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 0x100000001b3ull + 0x7f4a7c15;
    }
    char s[40];
    std::snprintf(s, sizeof s, "%08x-%04x-5%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return s;
}

// A job's id: unique within the server's life (process, time, counter).
std::string randomId()
{
    static std::atomic<unsigned> counter{0};
    return uuidOf(std::to_string(::getpid()) + ":" + std::to_string(Clock::now().time_since_epoch().count()) + ":" +
                  std::to_string(counter++));
}

int toPixels(int units, int dpi) { return static_cast<int>((static_cast<long long>(units) * dpi + 150) / kUnitsPerInch); }

struct Page {
    int index = 0;
    long long announced = 0;
    bool ended = false, broken = false, delivered = false;
};

enum class JobState { Processing, Completed, Canceled, Aborted };

struct Job {
    std::string uuid, uri;
    ScanRequest req;
    PageShape shape;
    bool keepForPdf = false;
    std::unique_ptr<DaemonJob> dj;
    std::thread worker;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Page> pages;
    size_t nextDoc = 0;
    int streaming = 0;
    bool daemonEnded = false;
    int endResult = 0;
    JobState state = JobState::Processing;
    std::string reason = "JobScanning";
    std::atomic<bool> cancel{false};
    Clock::time_point created = Clock::now(), lastFetch = Clock::now();
    std::vector<PdfPage> kept;
    ImageInfo lastImage;

    // Not finished: the scanner is taken by it.
    bool active() const
    {
        if (state == JobState::Canceled || state == JobState::Aborted)
            return false;
        return !daemonEnded || nextDoc < pages.size() || streaming > 0;
    }
};

struct ScannerEntry {
    ScannerId id;
    std::string key, uuid, root;
    std::mutex startMu; // one start at a time
    std::mutex mu;
    std::shared_ptr<Job> current;
    std::deque<std::shared_ptr<Job>> done;
    Feeder lastFeeder = Feeder::Unknown;
};

std::string adfName(Feeder f)
{
    switch (f) {
    case Feeder::Loaded: return "ScannerAdfLoaded";
    case Feeder::Empty: return "ScannerAdfEmpty";
    case Feeder::Jammed: return "ScannerAdfJam";
    case Feeder::Unknown: return "";
    }
    return "";
}

std::string jobStateName(JobState s)
{
    switch (s) {
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
    }
    return "Processing";
}

std::string jsonEscape(std::string_view s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o;
}

} // namespace

bool parseNetwork(std::string_view text, Network& out)
{
    std::string t(text);
    int prefix = -1;
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        std::string p = t.substr(slash + 1);
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit))
            return false;
        prefix = std::stoi(p);
        t = t.substr(0, slash);
    }
    Network n;
    if (::inet_pton(AF_INET, t.c_str(), n.addr) == 1) {
        n.family = AF_INET;
        n.prefix = prefix < 0 ? 32 : prefix;
        if (n.prefix > 32)
            return false;
    } else if (::inet_pton(AF_INET6, t.c_str(), n.addr) == 1) {
        n.family = AF_INET6;
        n.prefix = prefix < 0 ? 128 : prefix;
        if (n.prefix > 128)
            return false;
    } else {
        return false;
    }
    out = n;
    return true;
}

namespace {

bool inNetwork(const unsigned char* a, int len, const Network& n)
{
    int bits = std::min(n.prefix, len * 8);
    for (int i = 0; i < bits; ++i) {
        unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
        if ((a[i / 8] & mask) != (n.addr[i / 8] & mask))
            return false;
    }
    return true;
}

} // namespace

bool allowedPeer(const void* sa, const std::vector<Network>& allow)
{
    const auto* s = static_cast<const sockaddr*>(sa);
    unsigned char v4[4];
    if (s->sa_family == AF_INET) {
        std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4);
    } else if (s->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(a6))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            std::memcpy(v4, a6->s6_addr + 12, 4);
        } else {
            for (const auto& n : allow)
                if (n.family == AF_INET6 && inNetwork(a6->s6_addr, 16, n))
                    return true;
            return false;
        }
    } else {
        return false;
    }
    if (v4[0] == 127)
        return true;
    for (const auto& n : allow)
        if (n.family == AF_INET && inNetwork(v4, 4, n))
            return true;
    return false;
}

ServerConfig parseServerConfig(std::string_view text)
{
    ServerConfig c;
    // The server's own lines are taken here; every other line goes, at its
    // place, to the backend's parser, so its line numbers stay right.
    std::string scannerLines;
    std::istringstream in{std::string(text)};
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        std::string body = line.substr(0, line.find('#'));
        std::istringstream w(body);
        std::string word, value, extra;
        w >> word >> value;
        bool more = static_cast<bool>(w >> extra);
        auto problem = [&](const std::string& why) { c.problems.push_back("line " + std::to_string(no) + ": " + why); };
        auto number = [&](int lo, int hi, int& field) {
            if (value.empty() || more || value.size() > 6 || !std::all_of(value.begin(), value.end(), ::isdigit) ||
                std::stoi(value) < lo || std::stoi(value) > hi)
                problem(word + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
            else
                field = std::stoi(value);
        };
        bool ours = true;
        if (word == "listen") {
            Network n;
            if (value.empty() || more || !parseNetwork(value, n) || value.find('/') != std::string::npos)
                problem("listen needs one address");
            else
                c.listen.push_back(value);
        } else if (word == "port") {
            number(0, 65535, c.port);
        } else if (word == "allow") {
            Network n;
            if (value.empty() || more || !parseNetwork(value, n))
                problem("allow needs an address or network (ADDRESS/PREFIX)");
            else
                c.allow.push_back(n);
        } else if (word == "read-timeout" || word == "request-timeout") {
            int seconds = 0;
            number(1, 3600, seconds);
            if (seconds)
                (word == "read-timeout" ? c.limits.readTimeout : c.limits.requestTimeout) = milliseconds(seconds * 1000);
        } else if (word == "max-connections") {
            number(1, 1024, c.maxConnections);
        } else if (word == "name") {
            std::string rest = body.substr(body.find("name") + 4);
            size_t b = rest.find_first_not_of(" \t"), e = rest.find_last_not_of(" \t\r");
            if (b == std::string::npos)
                problem("name needs a text");
            else
                c.name = rest.substr(b, e - b + 1).substr(0, 40);
        } else {
            ours = false;
        }
        scannerLines += (ours ? std::string() : line) + "\n";
    }
    c.scanners = zarv::sane::parseConfig(scannerLines);
    c.problems.insert(c.problems.end(), c.scanners.problems.begin(), c.scanners.problems.end());
    std::sort(c.problems.begin(), c.problems.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
    });
    return c;
}

struct Server::Impl {
    ServerConfig cfg;
    std::string error;
    std::vector<int> listeners;
    int boundPort = 0;
    int wakePipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptThread, refreshThread;
    std::mutex refreshMu;
    std::condition_variable refreshCv;

    std::mutex scannersMu;
    std::map<std::string, std::shared_ptr<ScannerEntry>> scanners;
    std::vector<std::string> order; // keys in the order found
    bool daemonReported = false;

    struct Conn {
        int fd = -1;
        bool counted = true; // serves a client (a refusal does not count)
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    std::mutex connMu;
    std::list<Conn> conns;
    std::unique_ptr<Publisher> publisher;

    // ---- scanners ----

    void refresh()
    {
        bool reachable = false;
        auto found = findScanners(cfg.scanners, reachable);
        if (!reachable && !daemonReported) {
            std::fprintf(stderr, "zarv-escl: the scan daemon on 127.0.0.1:55200 does not answer; trying again\n");
            daemonReported = true;
        } else if (reachable) {
            daemonReported = false;
        }
        std::vector<Service> services;
        {
            std::lock_guard<std::mutex> lock(scannersMu);
            std::map<std::string, std::shared_ptr<ScannerEntry>> next;
            std::vector<std::string> nextOrder;
            for (const auto& id : found) {
                std::string key = id.key();
                auto it = scanners.find(key);
                std::shared_ptr<ScannerEntry> e;
                if (it != scanners.end()) {
                    e = it->second;
                } else {
                    e = std::make_shared<ScannerEntry>();
                    e->id = id;
                    e->key = key;
                    e->uuid = uuidOf(key);
                    e->root = "/" + key + "/eSCL";
                    std::fprintf(stderr, "zarv-escl: scanner %s at %s\n", key.c_str(), e->root.c_str());
                }
                next[key] = e;
                nextOrder.push_back(key);
            }
            // A scanner that went is withdrawn; an unreachable daemon keeps the list as it was.
            if (reachable) {
                for (const auto& [k, e] : scanners)
                    if (!next.count(k))
                        std::fprintf(stderr, "zarv-escl: scanner %s is gone\n", k.c_str());
                scanners = std::move(next);
                order = std::move(nextOrder);
            }
            for (const auto& k : order) {
                const auto& e = scanners[k];
                Service s;
                s.key = k;
                s.name = cfg.name + " " + e->id.model + (e->id.usb ? " " + e->id.serial : " " + e->id.address);
                s.port = boundPort;
                s.txt = serviceTxt(e->root.substr(1), e->uuid, e->id.make + " " + e->id.model, e->id.duplex,
                                   e->id.usb ? "USB " + e->id.serial : "network " + e->id.address);
                services.push_back(s);
            }
        }
        if (publisher)
            publisher->set(services);
    }

    void refreshLoop()
    {
        while (!stopping) {
            refresh();
            std::unique_lock<std::mutex> lock(refreshMu);
            refreshCv.wait_for(lock, kRefreshEvery, [&] { return stopping.load(); });
        }
    }

    std::shared_ptr<ScannerEntry> scannerAt(std::string_view root)
    {
        std::lock_guard<std::mutex> lock(scannersMu);
        if (root == "/eSCL")
            return order.empty() ? nullptr : scanners[order.front()];
        for (const auto& [k, e] : scanners)
            if (e->root == root)
                return e;
        return nullptr;
    }

    Offer offerOf(const ScannerEntry& e, const std::string& host)
    {
        Offer o;
        o.makeAndModel = e.id.make + " " + e.id.model;
        o.serial = e.id.usb ? e.id.serial : e.id.address;
        o.uuid = e.uuid;
        if (!host.empty())
            o.adminUri = "http://" + host + "/";
        o.maxWidth = kBedWidth;
        o.maxHeight = kBedHeight;
        o.platenResolutions = kPlatenResolutions;
        o.feederResolutions = kFeederResolutions;
        o.feeder = true;
        o.duplex = e.id.duplex;
        return o;
    }

    // ---- jobs ----

    static Page* pageOf(Job& j, int index)
    {
        for (auto& p : j.pages)
            if (p.index == index)
                return &p;
        return nullptr;
    }

    static void workerLoop(const std::shared_ptr<Job>& j)
    {
        for (;;) {
            if (j->cancel) {
                j->dj->abort();
                std::lock_guard<std::mutex> lock(j->mu);
                j->daemonEnded = true;
                j->state = JobState::Canceled;
                j->reason = "JobCanceledByUser";
                j->cv.notify_all();
                break;
            }
            JobEvent ev = j->dj->next(kRecordSlice);
            std::unique_lock<std::mutex> lock(j->mu);
            switch (ev.kind) {
            case JobEvent::Timeout:
                if (Clock::now() - j->lastFetch > kAbandon && j->streaming == 0) {
                    j->cancel = true;
                    j->reason = "AbortedByTimeout";
                }
                break;
            case JobEvent::PageBegin:
                for (auto& p : j->pages)
                    p.ended = true;
                j->pages.push_back(Page{ev.page, ev.bytes, false, false, false});
                break;
            case JobEvent::Data:
                if (Page* p = pageOf(*j, ev.page))
                    p->announced += ev.bytes;
                break;
            case JobEvent::PageEnd:
                if (Page* p = pageOf(*j, ev.page)) {
                    p->announced += ev.bytes;
                    p->ended = true;
                }
                break;
            case JobEvent::Shortfall:
                if (Page* p = pageOf(*j, ev.page)) {
                    p->broken = true;
                    p->ended = true;
                }
                break;
            case JobEvent::End:
            case JobEvent::Failed:
                // The scanner is unlocked before anyone learns that the job
                // has ended, so a client's next start finds it free.
                lock.unlock();
                j->dj->release();
                lock.lock();
                for (auto& p : j->pages)
                    p.ended = true;
                j->daemonEnded = true;
                j->endResult = ev.kind == JobEvent::End ? ev.result : kIoError;
                if (j->endResult != kEof) {
                    j->state = JobState::Aborted;
                    j->reason = j->endResult == kJammed ? "AdfJam" : "JobAbortedByDevice";
                }
                break;
            }
            j->cv.notify_all();
            if (j->daemonEnded)
                break;
        }
        j->dj->release();
    }

    static void finishIfDone(Job& j)
    {
        if (j.state == JobState::Processing && j.daemonEnded && j.nextDoc >= j.pages.size() && j.streaming == 0) {
            j.state = JobState::Completed;
            j.reason = "JobCompletedSuccessfully";
        }
    }

    // Deletes the spool files of pages nobody fetched.
    static void dropUnfetched(Job& j)
    {
        std::vector<std::string> paths;
        {
            std::lock_guard<std::mutex> lock(j.mu);
            for (auto& p : j.pages)
                if (!p.delivered) {
                    p.delivered = true;
                    paths.push_back(j.dj->spoolPath(p.index));
                }
            j.nextDoc = j.pages.size();
        }
        for (const auto& p : paths)
            j.dj->deleteFile(p);
    }

    void cancelJob(const std::shared_ptr<Job>& j)
    {
        j->cancel = true;
        if (j->worker.joinable()) {
            std::unique_lock<std::mutex> lock(j->mu);
            j->cv.wait_for(lock, 60s, [&] { return j->daemonEnded; });
        }
        {
            std::lock_guard<std::mutex> lock(j->mu);
            if (j->state == JobState::Processing) {
                j->state = JobState::Canceled;
                j->reason = "JobCanceledByUser";
            }
            j->cv.notify_all();
        }
        dropUnfetched(*j);
    }

    // Moves a finished current job to the done list; true when the scanner is free.
    static bool scannerFree(ScannerEntry& e)
    {
        std::lock_guard<std::mutex> lock(e.mu);
        if (!e.current)
            return true;
        std::lock_guard<std::mutex> jl(e.current->mu);
        finishIfDone(*e.current);
        bool abandoned = e.current->daemonEnded && e.current->streaming == 0 &&
                         Clock::now() - e.current->lastFetch > kAbandon;
        if (e.current->active() && !abandoned)
            return false;
        return true;
    }

    void retire(ScannerEntry& e)
    {
        std::shared_ptr<Job> old;
        {
            std::lock_guard<std::mutex> lock(e.mu);
            old.swap(e.current);
        }
        if (!old)
            return;
        dropUnfetched(*old);
        if (old->worker.joinable())
            old->worker.join();
        std::lock_guard<std::mutex> lock(e.mu);
        e.done.push_front(old);
        while (e.done.size() > kKeptJobs)
            e.done.pop_back();
    }

    std::shared_ptr<Job> findJob(ScannerEntry& e, std::string_view uuid)
    {
        std::lock_guard<std::mutex> lock(e.mu);
        if (e.current && e.current->uuid == uuid)
            return e.current;
        for (const auto& j : e.done)
            if (j->uuid == uuid)
                return j;
        return nullptr;
    }

    // ---- request handlers ----

    struct Reply {
        int status = 200;
        std::string type, body;
        std::vector<std::pair<std::string, std::string>> extra;
    };

    static Reply xml(std::string body) { return Reply{200, "text/xml", std::move(body), {}}; }
    static Reply plain(int status, std::string text) { return Reply{status, "text/plain", std::move(text) + "\n", {}}; }

    Reply status(ScannerEntry& e)
    {
        bool busy = !scannerFree(e);
        Feeder f = e.lastFeeder;
        if (!busy) {
            f = feederState(e.id);
            std::lock_guard<std::mutex> lock(e.mu);
            e.lastFeeder = f;
        }
        std::vector<JobReport> jobs;
        std::vector<std::shared_ptr<Job>> all;
        {
            std::lock_guard<std::mutex> lock(e.mu);
            if (e.current)
                all.push_back(e.current);
            all.insert(all.end(), e.done.begin(), e.done.end());
        }
        for (const auto& j : all) {
            std::lock_guard<std::mutex> lock(j->mu);
            finishIfDone(*j);
            JobReport r;
            r.uri = j->uri;
            r.uuid = j->uuid;
            r.ageSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - j->created).count());
            r.imagesCompleted = static_cast<int>(j->nextDoc);
            r.imagesToTransfer = static_cast<int>(j->pages.size() - std::min(j->nextDoc, j->pages.size()));
            r.state = jobStateName(j->state);
            r.reason = j->reason;
            jobs.push_back(r);
        }
        return xml(statusXml(busy, adfName(f), jobs));
    }

    Reply startJob(ScannerEntry& e, const Request& rq, bool keepForPdf)
    {
        auto parsed = parseScanSettings(rq.body);
        if (auto* why = std::get_if<std::string>(&parsed))
            return plain(400, *why);
        ScanRequest req = std::get<ScanRequest>(parsed);
        bool feeder = req.source == Source::Feeder;
        const auto& resList = feeder ? kFeederResolutions : kPlatenResolutions;
        if (req.xResolution != req.yResolution ||
            std::find(resList.begin(), resList.end(), req.xResolution) == resList.end())
            return plain(409, "unsupported resolution");
        if (req.width == 0)
            req.width = kBedWidth - req.x;
        if (req.height == 0)
            req.height = kBedHeight - req.y;
        if (req.x < 0 || req.y < 0 || req.width < 16 || req.height < 16 || req.x + req.width > kBedWidth ||
            req.y + req.height > kBedHeight)
            return plain(409, "scan region outside the input");
        if (req.duplex && (!feeder || !e.id.duplex))
            return plain(409, "duplex is for the feeder of a duplex scanner");

        std::lock_guard<std::mutex> startLock(e.startMu);
        // A job whose last page is just going out frees the scanner a moment later.
        auto until = Clock::now() + kBusyGrace;
        while (!scannerFree(e) && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (!scannerFree(e))
            return plain(503, "the scanner is busy");
        retire(e);
        if (feeder) {
            Feeder f = feederState(e.id);
            {
                std::lock_guard<std::mutex> lock(e.mu);
                e.lastFeeder = f;
            }
            if (f == Feeder::Empty)
                return plain(409, "the feeder is empty");
            if (f == Feeder::Jammed)
                return plain(409, "the feeder is jammed");
        }
        JobSettings js;
        js.bitDepth = req.mode == ColorMode::BlackAndWhite1 ? 1 : req.mode == ColorMode::Grayscale8 ? 8 : 24;
        js.jpeg = req.mode != ColorMode::BlackAndWhite1 && req.format != Format::Png;
        js.resolution = static_cast<unsigned>(req.xResolution);
        js.x = static_cast<unsigned>(toPixels(req.x, req.xResolution));
        js.y = static_cast<unsigned>(toPixels(req.y, req.yResolution));
        js.width = static_cast<unsigned>(toPixels(req.width, req.xResolution));
        js.height = static_cast<unsigned>(toPixels(req.height, req.yResolution));
        js.feeder = feeder;
        auto started = DaemonJob::start(e.id, js);
        if (auto* st = std::get_if<int>(&started)) {
            if (*st == kBusy)
                return plain(503, "the scanner is busy");
            if (*st == kNoDocs)
                return plain(409, "the feeder is empty");
            if (*st == kJammed)
                return plain(409, "the feeder is jammed");
            return plain(500, "the scan could not start (status " + std::to_string(*st) + ")");
        }
        auto j = std::make_shared<Job>();
        j->uuid = randomId();
        j->uri = e.root + "/ScanJobs/" + j->uuid;
        j->req = req;
        j->shape = PageShape{static_cast<int>(js.width), static_cast<int>(js.height), req.xResolution, req.mode};
        j->keepForPdf = keepForPdf;
        j->dj = std::move(std::get<std::unique_ptr<DaemonJob>>(started));
        {
            std::lock_guard<std::mutex> lock(e.mu);
            e.current = j;
        }
        j->worker = std::thread([j] { workerLoop(j); });
        Reply r{201, "", "", {}};
        auto host = rq.header("Host");
        r.extra.emplace_back("Location", (host ? "http://" + *host : std::string()) + j->uri);
        return r;
    }

    // Streams the job's next page; returns false when the connection must end.
    bool nextDocument(int fd, const std::shared_ptr<Job>& j, bool keepAlive)
    {
        const auto& lim = cfg.limits;
        Page page;
        {
            std::unique_lock<std::mutex> lock(j->mu);
            j->lastFetch = Clock::now();
            bool ready = j->cv.wait_for(lock, kPageWait, [&] {
                return j->nextDoc < j->pages.size() || j->daemonEnded || j->cancel;
            });
            if (!ready) {
                lock.unlock();
                return respond(fd, 503, "text/plain", "no page yet\n", keepAlive, lim.writeTimeout);
            }
            if (j->cancel || j->nextDoc >= j->pages.size() || j->state == JobState::Canceled) {
                finishIfDone(*j);
                lock.unlock();
                return respond(fd, 404, "text/plain", "no more pages\n", keepAlive, lim.writeTimeout);
            }
            page = j->pages[j->nextDoc++];
            ++j->streaming;
        }
        std::string path = j->dj->spoolPath(page.index);
        std::string head = responseHead(200, formatMime(j->req.format), -1, keepAlive);
        bool ok = writeAll(fd, head, lim.writeTimeout);
        ChunkedWriter out(fd, lim.writeTimeout);
        PageConverter conv(j->shape, j->req.format, [&](const uint8_t* d, size_t n) { return out.write(d, n); });
        conv.keepJpeg(j->keepForPdf && j->req.format == Format::Jpeg);
        int file = -1;
        long long taken = 0;
        std::vector<uint8_t> buf(kReadBlock);
        auto settleUntil = Clock::time_point::max();
        while (ok) {
            long long announced;
            bool ended, cancelled;
            {
                std::unique_lock<std::mutex> lock(j->mu);
                j->cv.wait_for(lock, kRecordSlice, [&] {
                    Page* p = pageOf(*j, page.index);
                    return j->cancel || (p && (p->announced > taken || p->ended));
                });
                Page* p = pageOf(*j, page.index);
                announced = p ? p->announced : taken;
                ended = !p || p->ended;
                cancelled = j->cancel;
                j->lastFetch = Clock::now();
            }
            if (cancelled) {
                ok = false;
                break;
            }
            if (announced > taken) {
                if (file < 0)
                    file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ssize_t n = file < 0 ? 0
                                     : ::read(file, buf.data(),
                                              static_cast<size_t>(std::min<long long>(announced - taken, kReadBlock)));
                if (n > 0) {
                    taken += n;
                    ok = conv.feed(buf.data(), static_cast<size_t>(n));
                    settleUntil = Clock::time_point::max();
                    continue;
                }
                // Announced bytes not yet in the file: the daemon writes
                // through a buffer; they come once it flushes or closes it.
                if (!ended)
                    continue;
                if (settleUntil == Clock::time_point::max())
                    settleUntil = Clock::now() + kFileSettle;
                if (Clock::now() < settleUntil) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
            }
            if (ended)
                break;
        }
        if (file >= 0)
            ::close(file);
        if (ok)
            ok = conv.finish();
        // The page is done with before its last chunk goes out: a client that
        // asks again at once must find the job as it will be.
        j->dj->deleteFile(path);
        {
            std::lock_guard<std::mutex> lock(j->mu);
            if (Page* p = pageOf(*j, page.index))
                p->delivered = true;
            --j->streaming;
            j->lastImage = ImageInfo{j->uri, j->shape.width, j->shape.height, bytesPerLine(j->shape)};
            if (ok && j->keepForPdf && j->kept.size() < kMaxKeptPages)
                j->kept.push_back(PdfPage{conv.jpeg(), j->shape.width, j->shape.height, j->shape.dpi});
            finishIfDone(*j);
            j->cv.notify_all();
        }
        return ok && out.finish();
    }

    Reply combinedPdf(const std::shared_ptr<Job>& j)
    {
        std::vector<const PdfPage*> pages;
        std::lock_guard<std::mutex> lock(j->mu);
        for (const auto& p : j->kept)
            pages.push_back(&p);
        if (pages.empty())
            return plain(404, "no pages kept for a PDF");
        auto pdf = makePdf(pages);
        if (pdf.empty())
            return plain(500, "the PDF could not be made");
        return Reply{200, "application/pdf", std::string(pdf.begin(), pdf.end()), {}};
    }

    // A small picture of a scanner for the clients that show one: a grey
    // body with a light glass, drawn once.
    static const std::string& icon()
    {
        static const std::string png = [] {
            constexpr int kSize = 64;
            std::string out;
            PageConverter conv(PageShape{kSize, kSize, 72, ColorMode::Grayscale8}, Format::Png,
                               [&](const uint8_t* d, size_t n) {
                                   out.append(reinterpret_cast<const char*>(d), n);
                                   return true;
                               });
            std::vector<uint8_t> row(kSize);
            for (int y = 0; y < kSize; ++y) {
                for (int x = 0; x < kSize; ++x) {
                    bool body = y >= 20 && y < 52 && x >= 4 && x < 60;
                    bool glass = y >= 24 && y < 32 && x >= 10 && x < 54;
                    row[static_cast<size_t>(x)] = glass ? 220 : body ? 90 : 255;
                }
                conv.feed(row.data(), row.size());
            }
            conv.finish();
            return out;
        }();
        return png;
    }

    Reply scannersJson()
    {
        std::vector<std::shared_ptr<ScannerEntry>> list;
        {
            std::lock_guard<std::mutex> lock(scannersMu);
            for (const auto& k : order)
                list.push_back(scanners[k]);
        }
        std::string j = "[";
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& e = *list[i];
            bool busy = !scannerFree(*list[i]);
            Feeder f = busy ? e.lastFeeder : feederState(e.id);
            j += i ? "," : "";
            j += "{\"name\":\"" + jsonEscape(e.id.make + " " + e.id.model) + "\",\"serial\":\"" +
                 jsonEscape(e.id.usb ? e.id.serial : e.id.address) + "\",\"root\":\"" + jsonEscape(e.root) +
                 "\",\"busy\":" + (busy ? "true" : "false") + ",\"duplex\":" + (e.id.duplex ? "true" : "false") +
                 ",\"adf\":\"" + adfName(f) + "\"}";
        }
        j += "]\n";
        return Reply{200, "application/json", j, {}};
    }

    // Routes one request; returns false when the connection must end.
    bool handle(int fd, const Request& rq)
    {
        bool keep = rq.keepAlive();
        std::string target = rq.target, query;
        if (size_t q = target.find('?'); q != std::string::npos) {
            query = target.substr(q + 1);
            target.erase(q);
        }
        auto send = [&](const Reply& r) {
            return respond(fd, r.status, r.type, rq.method == "HEAD" ? std::string() : r.body, keep,
                           cfg.limits.writeTimeout, r.extra) &&
                   keep;
        };
        auto methodIs = [&](const char* m) { return rq.method == m || (std::string(m) == "GET" && rq.method == "HEAD"); };
        if (target == "/" || target == "/index.html")
            return methodIs("GET") ? send(Reply{200, "text/html; charset=utf-8", kIndexHtml, {}})
                                   : send(plain(405, "method not allowed"));
        if (target == "/icon.png")
            return methodIs("GET") ? send(Reply{200, "image/png", icon(), {}}) : send(plain(405, "method not allowed"));
        if (target == "/scanners.json")
            return methodIs("GET") ? send(scannersJson()) : send(plain(405, "method not allowed"));

        size_t at = target.find("/eSCL");
        if (at == std::string::npos)
            return send(plain(404, "not found"));
        std::string root = target.substr(0, at + 5);
        std::string rest = target.substr(at + 5);
        auto e = scannerAt(root);
        if (!e)
            return send(plain(404, "no such scanner"));
        if (rest == "/ScannerCapabilities") {
            if (!methodIs("GET"))
                return send(plain(405, "method not allowed"));
            auto host = rq.header("Host");
            return send(xml(capabilitiesXml(offerOf(*e, host ? *host : std::string()))));
        }
        if (rest == "/ScannerStatus")
            return methodIs("GET") ? send(status(*e)) : send(plain(405, "method not allowed"));
        if (rest == "/ScanJobs" || rest == "/ScanJobs/") {
            if (rq.method != "POST")
                return send(plain(405, "method not allowed"));
            return send(startJob(*e, rq, query.find("pdf=1") != std::string::npos));
        }
        const std::string jobs = "/ScanJobs/";
        if (rest.compare(0, jobs.size(), jobs) != 0)
            return send(plain(404, "not found"));
        std::string id = rest.substr(jobs.size()), what;
        if (size_t s = id.find('/'); s != std::string::npos) {
            what = id.substr(s + 1);
            id.erase(s);
        }
        auto j = findJob(*e, id);
        if (!j)
            return send(plain(404, "no such job"));
        if (what.empty()) {
            if (rq.method != "DELETE")
                return send(plain(405, "method not allowed"));
            cancelJob(j);
            return send(Reply{200, "", "", {}});
        }
        if (what == "NextDocument") {
            if (!methodIs("GET"))
                return send(plain(405, "method not allowed"));
            return nextDocument(fd, j, keep) && keep;
        }
        if (what == "ScanImageInfo") {
            std::lock_guard<std::mutex> lock(j->mu);
            return send(xml(imageInfoXml(j->lastImage)));
        }
        if (what == "Document.pdf")
            return methodIs("GET") ? send(combinedPdf(j)) : send(plain(405, "method not allowed"));
        return send(plain(404, "not found"));
    }

    // After an error answer the client may still be sending (a body too
    // large, say): closing at once would reset the connection and could
    // destroy the answer before it is read. So the sending side is shut and
    // what still comes is read and dropped, for a bounded time and amount.
    static void lingerClose(int fd)
    {
        ::shutdown(fd, SHUT_WR);
        auto until = Clock::now() + kLinger;
        size_t dropped = 0;
        char buf[4096];
        while (dropped < kLingerBytes) {
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            dropped += static_cast<size_t>(n);
        }
    }

    void serve(int fd)
    {
        std::string pending;
        bool first = true;
        while (!stopping) {
            Request rq;
            auto err = readRequest(fd, pending, rq, cfg.limits, first);
            first = false;
            if (err) {
                if (err->status) {
                    (void)respond(fd, err->status, "text/plain", err->reason + "\n", false, cfg.limits.writeTimeout);
                    lingerClose(fd);
                }
                break;
            }
            if (cfg.verbose)
                std::fprintf(stderr, "zarv-escl: %s %s\n", rq.method.c_str(), rq.target.c_str());
            if (!handle(fd, rq))
                break;
        }
    }

    // ---- connections ----

    void reapConnections(bool all)
    {
        std::list<Conn> gone;
        {
            std::lock_guard<std::mutex> lock(connMu);
            for (auto it = conns.begin(); it != conns.end();) {
                auto next = std::next(it);
                if (all || it->finished)
                    gone.splice(gone.end(), conns, it);
                it = next;
            }
        }
        for (auto& c : gone)
            if (c.thread.joinable())
                c.thread.join();
    }

    // Runs `work` on the connection in a thread of its own, which closes it.
    void spawnConnection(int fd, bool counted, std::function<void(int)> work)
    {
        conns.emplace_back();
        Conn& c = conns.back();
        c.fd = fd;
        c.counted = counted;
        c.thread = std::thread([this, &c, work = std::move(work)] {
            work(c.fd);
            std::lock_guard<std::mutex> l(connMu);
            ::close(c.fd);
            c.fd = -1;
            c.finished = true;
        });
    }

    void accepted(int fd, const sockaddr_storage& peer)
    {
        reapConnections(false);
        std::lock_guard<std::mutex> lock(connMu);
        // A refusal is answered in a thread too, so that the client reads it
        // (see lingerClose); past twice the limit a connection is just closed.
        auto refuse = [this](int status, const char* why) {
            return [this, status, why](int c) {
                (void)respond(c, status, "text/plain", why, false, 1000ms);
                lingerClose(c);
            };
        };
        bool allowed = allowedPeer(&peer, cfg.allow);
        int serving = static_cast<int>(std::count_if(conns.begin(), conns.end(), [](const Conn& c) {
            return c.counted && !c.finished;
        }));
        if (allowed && serving < cfg.maxConnections)
            spawnConnection(fd, true, [this](int c) { serve(c); });
        else if (static_cast<int>(conns.size()) < 2 * cfg.maxConnections)
            spawnConnection(fd, false, allowed ? refuse(503, "too many connections\n")
                                               : refuse(403, "not allowed from this address\n"));
        else
            ::close(fd);
    }

    void acceptLoop()
    {
        std::vector<pollfd> fds;
        for (int l : listeners)
            fds.push_back({l, POLLIN, 0});
        fds.push_back({wakePipe[0], POLLIN, 0});
        while (!stopping) {
            int n = ::poll(fds.data(), fds.size(), 1000);
            if (n < 0 && errno != EINTR)
                break;
            for (size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                sockaddr_storage peer{};
                socklen_t len = sizeof peer;
                int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                if (fd >= 0)
                    accepted(fd, peer);
            }
            reapConnections(false);
        }
    }

    bool bindAll()
    {
        std::vector<std::string> addrs = cfg.listen;
        if (addrs.empty())
            addrs = {"127.0.0.1"};
        int port = cfg.port;
        for (const auto& a : addrs) {
            sockaddr_storage ss{};
            socklen_t len;
            int family;
            if (::inet_pton(AF_INET, a.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
                auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
                s4->sin_family = AF_INET;
                s4->sin_port = htons(static_cast<uint16_t>(port));
                len = sizeof *s4;
                family = AF_INET;
            } else {
                auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
                if (::inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) != 1) {
                    error = "bad listen address " + a;
                    return false;
                }
                s6->sin6_family = AF_INET6;
                s6->sin6_port = htons(static_cast<uint16_t>(port));
                len = sizeof *s6;
                family = AF_INET6;
            }
            int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int one = 1;
            if (fd >= 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (family == AF_INET6)
                    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            }
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
                error = "cannot listen on " + a + " port " + std::to_string(port) + ": " + std::strerror(errno);
                if (fd >= 0)
                    ::close(fd);
                return false;
            }
            if (port == 0) { // the kernel's choice holds for every address
                sockaddr_storage got{};
                socklen_t gl = sizeof got;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
                port = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
            }
            listeners.push_back(fd);
        }
        boundPort = port;
        return true;
    }
};

Server::Server(ServerConfig config) : d_(std::make_unique<Impl>())
{
    d_->cfg = std::move(config);
}

Server::~Server() { stop(); }

const std::string& Server::error() const { return d_->error; }
int Server::port() const { return d_->boundPort; }

bool Server::start()
{
    if (::pipe2(d_->wakePipe, O_CLOEXEC) != 0) {
        d_->error = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    if (!d_->bindAll()) {
        for (int fd : d_->listeners)
            ::close(fd);
        d_->listeners.clear();
        return false;
    }
    d_->publisher = std::make_unique<Publisher>();
    d_->refreshThread = std::thread([this] { d_->refreshLoop(); });
    d_->acceptThread = std::thread([this] { d_->acceptLoop(); });
    return true;
}

void Server::stop()
{
    Impl& d = *d_;
    if (d.stopping.exchange(true))
        return;
    if (d.wakePipe[1] >= 0)
        (void)!::write(d.wakePipe[1], "x", 1);
    d.refreshCv.notify_all();
    if (d.acceptThread.joinable())
        d.acceptThread.join();
    if (d.refreshThread.joinable())
        d.refreshThread.join();
    for (int fd : d.listeners)
        ::close(fd);
    d.listeners.clear();
    // Running jobs are aborted, so nothing stays in the scan directory.
    std::vector<std::shared_ptr<ScannerEntry>> all;
    {
        std::lock_guard<std::mutex> lock(d.scannersMu);
        for (auto& [k, e] : d.scanners)
            all.push_back(e);
    }
    for (auto& e : all) {
        std::shared_ptr<Job> j;
        {
            std::lock_guard<std::mutex> lock(e->mu);
            j = e->current;
        }
        if (j)
            d.cancelJob(j);
    }
    {
        std::lock_guard<std::mutex> lock(d.connMu);
        for (auto& c : d.conns)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    d.reapConnections(true);
    for (auto& e : all) {
        d.retire(*e);
    }
    d.publisher.reset();
    for (int& fd : d.wakePipe)
        if (fd >= 0)
            ::close(fd), fd = -1;
}

} // namespace zarv::escl
