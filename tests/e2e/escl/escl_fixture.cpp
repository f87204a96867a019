/*
 * Test-side plumbing for running real programs against a simulated scanner. A small HTTP client
 * builds a request, sends it on a fresh connection and parses what comes back, while Program runs
 * a child whose output lands in files named by its tag under kWorkDir. EsclTest stacks the layers
 * in order: the simulated bus and device, then the daemon, then zarv-escl, which is probed over
 * that HTTP client until it answers. TearDown takes them down in reverse, and stopping the server
 * is itself a check of its exit status and its error output. The remaining helpers script the
 * simulated scanner or compute the image a scan should give.
 */
#include "escl_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>



// POSIX leaves this declaration to the program; programOptions() copies the list for each child.
extern char** environ;

namespace zarv::e2e::escl {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives the first match, or an empty string, so an absent header and an empty one look alike. The
// comparison ignores case but covers only the length of the name, so the colon must also sit right
// behind it: asking for "Content" does not match "Content-Length: 5", whose colon is at 14 and not
// 7. The status line normally has no colon and is passed over.
std::string HttpReply::header(const std::string& name) const
{
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        size_t c = line.find(':');
        if (c == std::string::npos || strncasecmp(line.c_str(), name.c_str(), name.size()) != 0 || c != name.size())
            continue;
        std::string v = line.substr(c + 1);
        while (!v.empty() && (v.front() == ' '))
            v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' '))
            v.pop_back();
        return v;
    }
    return {};
}

// The caller owns the descriptor and closes it. Close-on-exec matters because tests start programs
// meanwhile: a child that inherited the socket would keep the connection open after the test
// closed its end.
int connectServer()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Parses a response; a chunked body is put together.
HttpReply parseReply(const std::string& all)
{
    HttpReply r;
    size_t end = all.find("\r\n\r\n");
    // Without a full header block the reply keeps status 0, which callers read as no reply. The
    // prefix is nine characters long, so the status number starts at offset 9.
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.status = std::atoi(all.c_str() + 9);
    // The last header line keeps its CRLF; the body begins behind the blank line, four bytes after
    // `end`.
    r.head = all.substr(0, end + 2);
    std::string body = all.substr(end + 4);
    if (r.header("Transfer-Encoding") == "chunked") {
        size_t pos = 0;
        while (pos < body.size()) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos)
                break;
            // The size is hexadecimal, and strtoul stops at a chunk extension's semicolon. For
            // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, the data starts at 3, and pos moves
            // to 1 + 2 + 5 + 2 = 10, where the zero size ends the loop.
            size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
            if (n == 0)
                break;
            r.body += body.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
    } else {
        r.body = body;
    }
    return r;
}

// Whether `all` holds a whole response (the server may keep the connection).
bool replyComplete(const std::string& all)
{
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    HttpReply r;
    r.head = all.substr(0, end + 2);
    // The length test keeps the end of the headers from passing as the last chunk: a final header
    // line "Age: 0" with its blank line ends in the same five bytes. Hence four bytes for the
    // blank line and five more for the chunk.
    if (r.header("Transfer-Encoding") == "chunked")
        return all.size() >= end + 9 && all.compare(all.size() - 5, 5, "0\r\n\r\n") == 0;
    std::string len = r.header("Content-Length");
    // With neither header the answer stays false, and rawExchange() reads on until the server
    // closes or the time is up.
    return !len.empty() && all.size() >= end + 4 + std::stoul(len);
}

} // namespace

// Returns as soon as a whole reply is in, without waiting for the close. When the time runs out,
// whatever has arrived is parsed, so a reply cut off in its body still shows its status.
HttpReply rawExchange(const std::string& bytes, std::chrono::milliseconds wait)
{
    int fd = connectServer();
    if (fd < 0)
        return {};
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string all;
    auto deadline = Clock::now() + wait;
    for (;;) {
        // One deadline spans all the reads, so a server that trickles bytes cannot stretch the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
        if (replyComplete(all))
            break;
    }
    ::close(fd);
    return parseReply(all);
}

// The extra headers go in as they are, so each line must bring its own CRLF.
HttpReply http(const std::string& method, const std::string& path, const std::string& body,
               const std::string& extraHeaders, std::chrono::milliseconds wait)
{
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kPort) +
                      "\r\nConnection: close\r\n" + extraHeaders;
    // A POST with an empty body still states Content-Length: 0; a GET without a body gets neither
    // header.
    if (!body.empty() || method == "POST")
        req += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return rawExchange(req, wait);
}

namespace {

testprog::ProgramOptions programOptions(std::vector<std::string> env, const std::string& tag)
{
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
        std::string v = *p;
        // Inherited SANE settings could point scanimage at another configuration, and a preloaded
        // library would be loaded into the child too. The caller's variables are added after this
        // filter, so its own SANE_CONFIG_DIR gets through.
        if (v.rfind("SANE_", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        e.push_back(v);
    }
    e.insert(e.end(), env.begin(), env.end());
    testprog::ProgramOptions o;
    o.env = e;
    o.cwd = kWorkDir;
    // Programs that run at the same time need different tags, or they share these two files.
    o.stdoutPath = std::string(kWorkDir) + "/" + tag + ".out";
    o.stderrPath = std::string(kWorkDir) + "/" + tag + ".err";
    return o;
}

} // namespace

Program::Program(std::vector<std::string> argv, std::vector<std::string> env, const std::string& tag)
    : run_(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()),
           programOptions(std::move(env), tag))
{
    // A failed start is recorded but does not throw; the object stays usable, and finish() then
    // returns the default status of -1.
    EXPECT_TRUE(run_.started()) << argv[0] << ": " << run_.error();
}

void Program::signal(int sig)
{
    // Without a started program there is no pid to trust, and kill() takes 0 or -1 to mean whole
    // groups of processes.
    if (run_.started())
        ::kill(run_.pid(), sig);
}

Outcome Program::finish(std::chrono::milliseconds wait)
{
    Outcome r;
    if (!run_.started())
        return r;
    auto st = run_.wait(wait);
    if (!st) {
        // The overdue program is ended before its output is read, so the outcome still carries
        // what it wrote.
        run_.end();
        ADD_FAILURE() << "a program did not end within the wait";
    }
    r.status = testprog::exitCode(st);
    r.out = run_.out();
    r.err = run_.err();
    return r;
}

std::string pdfinfo(const std::string& path, const std::string& field)
{
    Outcome r = Program({"pdfinfo", path}, {}, "pdfinfo").finish();
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find(field + ":");
    if (at == std::string::npos)
        return {};
    // Skips the padding that lines up the values: "Pages:" followed by spaces and "3" gives "3".
    at = r.out.find_first_not_of(' ', at + field.size() + 1);
    return r.out.substr(at, r.out.find('\n', at) - at);
}


// The region is in 1/300 inch whatever the resolution: the default 600 by 300 at 100 dpi is 200 by
// 100 pixels. Strings are inserted without XML escaping.
std::string settingsXml(const Settings& s)
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      << "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
      << " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
      << "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
      << "</pwg:ContentRegionUnits><pwg:XOffset>" << s.x << "</pwg:XOffset><pwg:YOffset>" << s.y
      << "</pwg:YOffset><pwg:Width>" << s.width << "</pwg:Width><pwg:Height>" << s.height
      << "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>" << s.source
      << "</pwg:InputSource><scan:ColorMode>" << s.mode << "</scan:ColorMode><scan:DocumentFormatExt>" << s.format
      << "</scan:DocumentFormatExt><scan:XResolution>" << s.dpi << "</scan:XResolution><scan:YResolution>"
      << s.dpi << "</scan:YResolution><scan:Duplex>" << (s.duplex ? "true" : "false")
      << "</scan:Duplex></scan:ScanSettings>";
    return x.str();
}

// The device and its stack are in place before the daemon starts, and the daemon before the
// server. A failed assertion leaves only this function, so an override must check
// HasFatalFailure() before it goes on.
void EsclTest::SetUp()
{
    ASSERT_TRUE(zarv::e2e::insideSandbox()) << "run in scripts/sandbox";
    fs::create_directories(kWorkDir);
    bus = std::make_unique<usbsim::Bus>();
    usbsim::DeviceConfig config;
    config.vid = kVid;
    config.pid = kPid;
    config.manufacturer = u"Kelmot";
    config.product = u"Q227 Scanner";
    config.serial = u"ESCL0001";
    // Borrowed from the bus, and dangling once TearDown() resets it.
    dev = &bus->add(config);
    loadStack(testpage::Stack{0, true});
    daemon = std::make_unique<zarv::e2e::Daemon>();
    ASSERT_TRUE(daemon->start()) << daemon->error();
    saneDir = std::string(kWorkDir) + "/sane";
    fs::create_directories(saneDir);
    std::ofstream(saneDir + "/dll.conf") << "airscan\n";
    writeAirscanConfig();
    // An empty string still starts the server, with no extra lines; only nullopt leaves that to
    // the test.
    if (serverConfig_)
        startServer(*serverConfig_);
}

// GoogleTest calls this after a failed SetUp() too, so each step must cope with members that are
// still null.
void EsclTest::TearDown()
{
    setKwMarker(false);
    stopServer();
    daemon.reset();
    bus.reset();
}

void EsclTest::feederLoaded(bool loaded)
{
    usbsim::Answer a;
    a.reserved = loaded ? 2 : 1; // loaded, empty
    dev->scanner().setDefault(kCodeFeeder, a);
}

void EsclTest::startServer(const std::string& extraConfig)
{
    std::string conf = std::string(kWorkDir) + "/zarv-escl.conf";
    std::ofstream(conf, std::ios::trunc) << "# the test's scanner\nusb 0x1209 0x0001\nport " << kPort << "\n"
                                         << extraConfig;
    // A sanitizer build's server reports leaks at its exit (the test's
    // ASAN_OPTIONS ask for them), which stopServer() sees.
    server = std::make_unique<Program>(std::vector<std::string>{ZARV_ESCL_PATH, "--verbose", "--config", conf},
                                       std::vector<std::string>{}, "server");
    // A started process may not be listening yet. A refused connection gives status 0 and is tried
    // again, and the 2 s bound keeps one stuck request from using up the whole wait.
    bool ready = zarv::e2e::waitUntil(
        [&] { return http("GET", std::string(kRoot) + "/ScannerCapabilities", {}, {}, 2s).status == 200; }, kWait);
    ASSERT_TRUE(ready) << "zarv-escl does not serve the scanner: " << readText(std::string(kWorkDir) + "/server.err");
}

bool EsclTest::serverSaw(const std::string& request)
{
    // Relies on the log that --verbose writes and on the tag "server". It is a substring search,
    // so "GET /a" also matches a request for "/ab".
    return readText(std::string(kWorkDir) + "/server.err").find("zarv-escl: " + request) != std::string::npos;
}

// Does nothing when no server runs, so a test or a derived TearDown() may stop it early.
void EsclTest::stopServer()
{
    if (!server)
        return;
    server->signal(SIGTERM);
    Outcome r = server->finish(30s);
    server.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ERROR: LeakSanitizer"), std::string::npos) << r.err;
    // UndefinedBehaviorSanitizer by default reports and lets the program run on, so the exit
    // status alone would not show it.
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

// The static entry is left out when discovery is on, so a device found then cannot have come from
// this file.
void EsclTest::writeAirscanConfig(bool discovery)
{
    std::ofstream(saneDir + "/airscan.conf", std::ios::trunc)
        << "[devices]\n"
        << (discovery ? "" : "\"Zarv Test\" = http://127.0.0.1:" + std::to_string(kPort) + kRoot + ", eSCL\n")
        << "[options]\ndiscovery = " << (discovery ? "enable" : "disable") << "\nws-discovery = off\n";
}

std::vector<std::string> EsclTest::saneEnv() const { return {"SANE_CONFIG_DIR=" + saneDir}; }

std::unique_ptr<Program> EsclTest::spawnScanimage(const std::vector<std::string>& args, const std::string& tag)
{
    std::vector<std::string> argv = {"scanimage"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Program>(argv, saneEnv(), tag);
}

Outcome EsclTest::scanimage(const std::vector<std::string>& args, const std::string& tag)
{
    return spawnScanimage(args, tag)->finish();
}

std::string EsclTest::airscanDevice()
{
    Outcome r = scanimage({"-f", "%d%n"}, "list");
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("airscan:", 0) == 0)
            return line;
    ADD_FAILURE() << "sane-airscan lists no device: " << r.out << r.err;
    return {};
}

void EsclTest::loadStack(const testpage::Stack& stack, size_t payload)
{
    usbsim::Document doc;
    doc.stack = stack;
    doc.recordPayload = payload;
    dev->scanner().loadDocument(doc);
}

// Colour and grey samples are used as they come. Lineart is unpacked from one bit per pixel, a set
// bit being black and the highest bit leftmost: pixel 10 is mask 0x20 of byte 1. Raw rows advance
// by bytesPerLine, which may include padding bits, and grey rows by the width.
Image expectedScan(const testpage::Scan& s)
{
    Bytes raw = testpage::raw(s);
    int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
    if (s.depth != 1)
        return Image{w, h, s.depth == 24 ? 3 : 1, 8, raw};
    Bytes grey(static_cast<size_t>(w) * s.height, 255);
    size_t bpl = testpage::bytesPerLine(s);
    for (size_t y = 0; y < s.height; ++y)
        for (size_t x = 0; x < s.width; ++x)
            if (raw[y * bpl + x / 8] & (0x80 >> (x % 8)))
                grey[y * s.width + x] = 0;
    return Image{w, h, 1, 8, grey};
}

Image expectedScan(int depth, unsigned dpi, unsigned w, unsigned h, int page)
{
    testpage::Scan s = testpage::areaScan(depth, dpi, 0, 0, w, h);
    s.page = page;
    return expectedScan(s);
}

void EsclTest::setPages(const std::vector<Bytes>& pages, int w, int h, size_t payload)
{
    usbsim::ScanJob job;
    job.recordPayload = payload;
    for (const auto& p : pages)
        job.pages.push_back(pageOf(p, w, h));
    dev->scanner().setJob(job);
}

// The small fixed record size makes the count place the stop early: 10 records carry at most
// 10,000 bytes.
void EsclTest::setHeldPage(int w, int h, size_t records)
{
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(usbsim::testPageRgb(0, w, h), w, h));
    job.recordPayload = 1000;
    job.fault = usbsim::ScanJob::Fault::Hold;
    job.faultAfter = records;
    dev->scanner().setJob(job);
}

std::vector<Bytes> EsclTest::scannerRequests(uint8_t code) const
{
    std::vector<Bytes> out;
    for (auto& r : dev->scanner().requests())
        if (r.size() > 2 && r[1] == 0x53 && r[2] == code)
            out.push_back(r);
    return out;
}

// Opening the temporary stream creates the empty file; removing a marker that is not there is no
// error.
void EsclTest::setKwMarker(bool present)
{
    std::string marker = std::string(zarv::e2e::kScanDir) + "/kw_ctrl.cfg";
    if (present)
        std::ofstream{marker};
    else
        fs::remove(marker);
    EXPECT_EQ(fs::exists(marker), present) << marker;
}

void EsclTest::expectScanDirEmpty()
{
    // Files may go a moment after the client has its answer, hence the wait. The second check
    // names whatever is left.
    EXPECT_TRUE(zarv::e2e::waitUntil([] { return zarv::e2e::Daemon::scanDirEntries().empty(); }, kWait));
    EXPECT_EQ(zarv::e2e::Daemon::scanDirEntries(), std::vector<std::string>{}) << "spool files left behind";
}

} // namespace zarv::e2e::escl
