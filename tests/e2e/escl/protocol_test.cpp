/*
 * zarv-escl's eSCL exchanges asked for directly over HTTP: what sane-airscan
 * does not use (black and white, JPEG and PDF documents, the status of the
 * feeder and the jobs, the codes of a refused start), several requests on
 * one connection, and a table of bad requests, each of which gets its error
 * while the next client is served.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "escl_fixture.h"

namespace zarv::e2e::escl {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 200, kHeight = 100; // 600 by 300 units at 100 dpi

std::string jobPath(const HttpReply& created)
{
    std::string loc = created.header("Location");
    size_t at = loc.find(kRoot);
    return at == std::string::npos ? std::string() : loc.substr(at);
}

std::string tag(const std::string& xml, const std::string& name)
{
    size_t b = xml.find("<" + name + ">");
    if (b == std::string::npos)
        return {};
    b += name.size() + 2;
    return xml.substr(b, xml.find("</" + name + ">", b) - b);
}

// A request without a body: its line, Host and `extra` header lines.
std::string request(const std::string& method, const std::string& path, const std::string& extra = {})
{
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// The answers to requests sent at once on one connection, read until the
// server closes it. An answer to a HEAD has no body whatever its
// Content-Length says; every other body is as long as that says.
struct Answers {
    std::vector<HttpReply> replies;
    std::string rest; // what came after the last answer expected
};

Answers pipelined(const std::string& requests, const std::vector<bool>& headOnly)
{
    Answers a;
    int fd = connectServer();
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return a;
    (void)!::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string all;
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char buf[65536];
        ssize_t n = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0
                        ? ::recv(fd, buf, sizeof buf, 0)
                        : 0;
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t at = 0;
    for (bool noBody : headOnly) {
        size_t end = all.find("\r\n\r\n", at);
        if (all.compare(at, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
            break;
        HttpReply r;
        r.status = std::atoi(all.c_str() + at + 9);
        r.head = all.substr(at, end + 2 - at);
        at = end + 4;
        if (!noBody) {
            r.body = all.substr(at, std::strtoul(r.header("Content-Length").c_str(), nullptr, 10));
            at += r.body.size();
        }
        a.replies.push_back(r);
    }
    a.rest = all.substr(at);
    return a;
}

class Protocol : public EsclTest {
protected:
    // Time-outs short enough for the slow clients, long enough for a loaded machine.
    Protocol() : EsclTest("max-connections 4\nread-timeout 5\nrequest-timeout 6\n") {}

    std::string start(const Settings& s, const std::string& query = {})
    {
        HttpReply r = http("POST", std::string(kRoot) + "/ScanJobs" + query, settingsXml(s));
        EXPECT_EQ(r.status, 201) << r.body;
        return jobPath(r);
    }

    // Every page of a job, until the 404 that ends it.
    std::vector<HttpReply> fetchAll(const std::string& job)
    {
        std::vector<HttpReply> pages;
        for (int i = 0; i < 10; ++i) {
            HttpReply d = http("GET", job + "/NextDocument");
            if (d.status != 200) {
                EXPECT_EQ(d.status, 404) << d.body;
                break;
            }
            pages.push_back(d);
        }
        return pages;
    }

    static bool serves()
    {
        return http("GET", std::string(kRoot) + "/ScannerCapabilities", {}, {}, 5s).status == 200;
    }
};

TEST_F(Protocol, CapabilitiesOfferInputsModesFormatsAndSizes)
{
    HttpReply r = http("GET", std::string(kRoot) + "/ScannerCapabilities");
    ASSERT_EQ(r.status, 200);
    for (const char* part :
         {"<scan:MaxWidth>2550</scan:MaxWidth>", "<scan:MaxHeight>3508</scan:MaxHeight>", "<scan:PlatenInputCaps>",
          "<scan:AdfSimplexInputCaps>", "<scan:AdfDuplexInputCaps>", "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>",
          "<scan:ColorMode>Grayscale8</scan:ColorMode>", "<scan:ColorMode>RGB24</scan:ColorMode>",
          "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>", "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>",
          "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>", "<pwg:SerialNumber>ESCL0001</pwg:SerialNumber>"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
    // The UUID is the scanner's own: the same after a restart of the server.
    std::string uuid = tag(r.body, "scan:UUID");
    EXPECT_EQ(uuid.size(), 36u) << uuid;
    stopServer();
    startServer();
    EXPECT_EQ(tag(http("GET", std::string(kRoot) + "/ScannerCapabilities").body, "scan:UUID"), uuid);
    // The first scanner also answers at /eSCL.
    EXPECT_EQ(http("GET", "/eSCL/ScannerCapabilities").status, 200);
}

TEST_F(Protocol, StatusShowsTheFeederAsTheScannerReportsIt)
{
    struct Case {
        uint8_t feeder;
        const char* state;
    } cases[] = {{2, "ScannerAdfLoaded"}, {1, "ScannerAdfEmpty"}, {3, "ScannerAdfJam"}};
    for (const auto& c : cases) {
        usbsim::Answer a;
        a.reserved = c.feeder;
        dev->scanner().setDefault(kCodeFeeder, a);
        HttpReply r = http("GET", std::string(kRoot) + "/ScannerStatus");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(tag(r.body, "scan:AdfState"), c.state);
        EXPECT_EQ(tag(r.body, "pwg:State"), "Idle");
    }
}

TEST_F(Protocol, DocumentsInEachFormatAndMode)
{
    // The scanner scans its document as asked: raw for PNG (black and white
    // as PNG: set bits are black, so 0 in PNG's grey), JPEG for JPEG, which
    // goes out as the scanner made it. Last, a scanner that sends raw where
    // JPEG was asked: the server encodes it.
    struct Case {
        const char* name;
        const char* mode;
        const char* format;
        int depth;
        Bytes scripted; // empty: the document
    } cases[] = {
        {"black and white PNG", "BlackAndWhite1", "image/png", 1, {}},
        {"grey PNG", "Grayscale8", "image/png", 8, {}},
        {"the scanner's JPEG", "RGB24", "image/jpeg", 24, {}},
        {"a raw page as JPEG", "RGB24", "image/jpeg", 24, usbsim::testPageRgb(0, kWidth, kHeight)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted.empty())
            loadStack({0, true});
        else
            setPages({c.scripted}, kWidth, kHeight);
        Settings s;
        s.mode = c.mode;
        s.format = c.format;
        auto pages = fetchAll(start(s));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].header("Content-Type"), c.format);
        const Bytes body(pages[0].body.begin(), pages[0].body.end());
        testpage::Scan scan = testpage::areaScan(c.depth, 100, 0, 0, kWidth, kHeight);
        if (std::string(c.format) == "image/png") {
            expectImage(readPngBytes(pages[0].body), expectedScan(scan), c.name);
        } else if (c.scripted.empty()) {
            auto locks = scannerRequests(0x05);
            ASSERT_FALSE(locks.empty());
            std::optional<int> quality = usbsim::lockedJpegQuality(locks.back());
            ASSERT_TRUE(quality) << "the server asked the scanner for JPEG";
            EXPECT_TRUE(body == testpage::jpeg(scan, *quality)) << "passed through unchanged";
        } else {
            Image got = decodeJpeg(body);
            EXPECT_EQ(got.width, kWidth);
            EXPECT_EQ(got.height, kHeight);
            EXPECT_EQ(got.channels, 3);
        }
        expectScanDirEmpty();
    }
}

// A field of pdfinfo's answer for a PDF the server made.
std::string pdfField(const std::string& pdf, const std::string& name, const std::string& field)
{
    std::string file = std::string(kWorkDir) + "/" + name;
    std::ofstream(file, std::ios::binary) << pdf;
    return pdfinfo(file, field);
}

TEST_F(Protocol, PdfHasOnePagePerSheetAtItsSize)
{
    // 200 by 100 pixels at 100 dpi: 2 by 1 inches, 144 by 72 points.
    Settings s;
    s.format = "application/pdf";
    auto pages = fetchAll(start(s));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].header("Content-Type"), "application/pdf");
    EXPECT_EQ(pdfField(pages[0].body, "one.pdf", "Pages"), "1");
    EXPECT_EQ(pdfField(pages[0].body, "one.pdf", "Page size"), "144 x 72 pts");

    // A feeder job's pages as JPEG, and all of them in one PDF.
    loadStack({3, false});
    s.format = "image/jpeg";
    s.source = "Feeder";
    std::string job = start(s, "?pdf=1");
    EXPECT_EQ(fetchAll(job).size(), 3u);
    HttpReply all = http("GET", job + "/Document.pdf");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(pdfField(all.body, "all.pdf", "Pages"), "3");
    EXPECT_EQ(pdfField(all.body, "all.pdf", "Page size"), "144 x 72 pts");

    // PNG pages are not kept for one: there is no such PDF.
    s.source = "Platen";
    s.format = "image/png";
    job = start(s, "?pdf=1");
    EXPECT_EQ(fetchAll(job).size(), 1u);
    EXPECT_EQ(http("GET", job + "/Document.pdf").status, 404);
    expectScanDirEmpty();
}

TEST_F(Protocol, RefusedStartsAndTheJobsLife)
{
    // The empty feeder: 409, and no job.
    Settings feeder;
    feeder.source = "Feeder";
    size_t starts = dev->scanner().scansStarted();
    EXPECT_EQ(http("POST", std::string(kRoot) + "/ScanJobs", settingsXml(feeder)).status, 409);
    EXPECT_EQ(dev->scanner().scansStarted(), starts);

    // A job held mid-page (scripted, so it stays there): the scanner is
    // busy for a second start.
    setHeldPage(kWidth, kHeight, 5);
    std::string path = start(Settings{});
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(dev->scanner().waitForHold(kWait));
    EXPECT_EQ(http("POST", std::string(kRoot) + "/ScanJobs", settingsXml(Settings{})).status, 503);
    HttpReply st = http("GET", std::string(kRoot) + "/ScannerStatus");
    EXPECT_EQ(tag(st.body, "pwg:State"), "Processing");
    EXPECT_EQ(tag(st.body, "pwg:JobState"), "Processing");
    EXPECT_EQ(tag(st.body, "pwg:JobUri"), path);

    // Cancelled: the daemon's abort, nothing left, the job shows it.
    size_t aborts = scannerRequests(kCodeAbort).size();
    EXPECT_EQ(http("DELETE", path).status, 200);
    EXPECT_EQ(scannerRequests(kCodeAbort).size(), aborts + 1);
    dev->scanner().release();
    expectScanDirEmpty();
    st = http("GET", std::string(kRoot) + "/ScannerStatus");
    EXPECT_EQ(tag(st.body, "pwg:State"), "Idle");
    EXPECT_EQ(tag(st.body, "pwg:JobState"), "Canceled");
    EXPECT_EQ(http("GET", path + "/NextDocument").status, 404);

    // The next job runs; after its page the next NextDocument is 404 and
    // the job is completed.
    loadStack({0, true});
    path = start(Settings{});
    EXPECT_EQ(fetchAll(path).size(), 1u);
    st = http("GET", std::string(kRoot) + "/ScannerStatus");
    EXPECT_EQ(tag(st.body, "pwg:JobState"), "Completed");
    HttpReply info = http("GET", path + "/ScanImageInfo");
    EXPECT_EQ(tag(info.body, "scan:ActualWidth"), std::to_string(kWidth));
    EXPECT_EQ(tag(info.body, "scan:ActualHeight"), std::to_string(kHeight));
}

TEST_F(Protocol, HeadGetsTheHeadOnlyAndTheConnectionGoesOn)
{
    // Two HEADs and a GET on one kept-alive connection: the HEADs' answers
    // carry no body, so the next answer follows each head at once; their
    // length is the GET's.
    std::string requests = request("HEAD", std::string(kRoot) + "/ScannerCapabilities") +
                           request("HEAD", "/") +
                           request("GET", std::string(kRoot) + "/ScannerStatus", "Connection: close\r\n");
    Answers a = pipelined(requests, {true, true, false});
    ASSERT_EQ(a.replies.size(), 3u) << a.rest.substr(0, 200);
    EXPECT_EQ(a.replies[0].status, 200);
    EXPECT_EQ(a.replies[0].header("Content-Type").rfind("text/xml", 0), 0u) << a.replies[0].head;
    auto getLength = [](const std::string& path) {
        return std::to_string(rawExchange(request("GET", path, "Connection: close\r\n")).body.size());
    };
    EXPECT_EQ(a.replies[0].header("Content-Length"), getLength(std::string(kRoot) + "/ScannerCapabilities"));
    EXPECT_EQ(a.replies[1].status, 200);
    EXPECT_EQ(a.replies[1].header("Content-Type").rfind("text/html", 0), 0u) << a.replies[1].head;
    EXPECT_EQ(a.replies[1].header("Content-Length"), getLength("/"));
    EXPECT_EQ(a.replies[2].status, 200);
    EXPECT_EQ(tag(a.replies[2].body, "pwg:State"), "Idle");
    EXPECT_EQ(a.rest, "") << "bytes after the last answer";

    // A HEAD of NextDocument would take the page away: it is refused, and
    // the page is still there for the GET.
    std::string job = start(Settings{});
    ASSERT_FALSE(job.empty());
    HttpReply head = http("HEAD", job + "/NextDocument");
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(head.header("Allow"), "GET");
    EXPECT_EQ(fetchAll(job).size(), 1u);
    expectScanDirEmpty();
}

TEST_F(Protocol, HeadsEndedByBareLineFeedsAreTakenLikeCrlf)
{
    // Line ends of a single LF: the headers count (Connection: close), and
    // the next request on the connection starts right after the blank line.
    std::string requests =
        request("GET", std::string(kRoot) + "/ScannerStatus") +
        request("GET", std::string(kRoot) + "/ScannerCapabilities", "Connection: close\r\n");
    for (size_t at; (at = requests.find("\r\n")) != std::string::npos;)
        requests.erase(at, 1);
    // And one whose last header line ends in LF and its blank line in CRLF.
    std::string mixed = request("GET", std::string(kRoot) + "/ScannerStatus");
    mixed.replace(mixed.size() - 4, 4, "\n\r\n");
    requests.insert(0, mixed);
    Answers a = pipelined(requests, {false, false, false});
    ASSERT_EQ(a.replies.size(), 3u) << a.rest.substr(0, 200);
    EXPECT_EQ(a.replies[0].status, 200);
    a.replies.erase(a.replies.begin());
    EXPECT_EQ(a.replies[0].status, 200);
    EXPECT_EQ(tag(a.replies[0].body, "pwg:State"), "Idle");
    EXPECT_EQ(a.replies[0].header("Connection"), "keep-alive");
    EXPECT_EQ(a.replies[1].status, 200);
    EXPECT_EQ(tag(a.replies[1].body, "pwg:SerialNumber"), kSerial);
    EXPECT_EQ(a.replies[1].header("Connection"), "close");
    EXPECT_EQ(a.rest, "");
}

TEST_F(Protocol, PagesLeftUnfetchedGoWhenTheNextJobStarts)
{
    // The feeder's second sheet jams: the job ends Aborted with its first
    // page spooled and not fetched, and the scanner is free.
    loadStack({3, false, testpage::kA4, 2});
    Settings feeder;
    feeder.source = "Feeder";
    std::string old = start(feeder);
    ASSERT_FALSE(old.empty());
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [] {
            return tag(http("GET", std::string(kRoot) + "/ScannerStatus").body, "pwg:JobState") == "Aborted";
        },
        kWait));
    EXPECT_FALSE(zarv::e2e::Daemon::scanDirEntries().empty()) << "the first page's spool file";

    // The next job's start retires the old one: its page is dropped, file
    // and all, and only the new job's page is there to fetch.
    loadStack({0, true});
    std::string next = start(Settings{});
    EXPECT_EQ(fetchAll(next).size(), 1u);
    expectScanDirEmpty();
    EXPECT_EQ(http("GET", old + "/NextDocument").status, 404);
}

TEST_F(Protocol, BadRequestsGetTheirErrorAndTheNextClientIsServed)
{
    const std::string jobs = std::string(kRoot) + "/ScanJobs";
    auto post = [&](const std::string& body, const std::string& extra = {}) {
        return "POST " + jobs + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    Settings badRes;
    badRes.dpi = 333;
    Settings outside;
    outside.width = 4000;
    Settings platenDuplex;
    platenDuplex.duplex = true;
    // The scanner scans both sides in its feeder, so duplex is refused for the platen alone.
    ASSERT_NE(http("GET", std::string(kRoot) + "/ScannerCapabilities").body.find("<scan:AdfDuplexInputCaps>"),
              std::string::npos);
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"head too large", "GET / HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
        {"body too large", post(std::string(70000, '<')), 413},
        {"not XML", post("this is not XML"), 400},
        {"unclosed XML", post("<scan:ScanSettings xmlns:scan=\"x\"><scan:ColorMode>RGB24"), 400},
        {"another document", post("<?xml version=\"1.0\"?><Job/>"), 400},
        {"a number that is none", post(settingsXml(Settings{}).replace(settingsXml(Settings{}).find(">100<"), 5, ">1e9x<")), 400},
        {"unknown colour mode", post("<ScanSettings><ColorMode>Sepia</ColorMode></ScanSettings>"), 400},
        {"external entity", post("<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                 "<ScanSettings><ColorMode>&e;</ColorMode></ScanSettings>"), 400},
        {"unsupported resolution", post(settingsXml(badRes)), 409},
        {"region outside the bed", post(settingsXml(outside)), 409},
        {"duplex on the platen", post(settingsXml(platenDuplex)), 409},
        {"chunked body", "POST " + jobs + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"bad request line", "GARBAGE\r\n\r\n", 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"unknown job", "GET " + jobs + "/no-such-job/NextDocument HTTP/1.1\r\n\r\n", 404},
        {"delete of an unknown job", "DELETE " + jobs + "/no-such-job HTTP/1.1\r\n\r\n", 404},
        {"unknown scanner", "GET /usb-1209-0001-NONE/eSCL/ScannerStatus HTTP/1.1\r\n\r\n", 404},
        {"wrong method", "PUT " + std::string(kRoot) + "/ScannerCapabilities HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"body shorter than said", "POST " + jobs + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n<a/>", 408},
        {"head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n", 408},
    };
    size_t starts = dev->scanner().scansStarted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = rawExchange(c.request);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        EXPECT_TRUE(serves()) << "the next client";
    }
    EXPECT_EQ(dev->scanner().scansStarted(), starts) << "no bad request started a job";
    expectScanDirEmpty();
}

TEST_F(Protocol, SlowAndSurplusClientsDoNotStopTheServer)
{
    // A client that drips its request a byte at a time (a request that
    // would take twice the request time-out) is cut off at the time-out.
    int drip = connectServer();
    ASSERT_GE(drip, 0);
    std::string request = "GET " + std::string(kRoot) + "/ScannerStatus HTTP/1.1\r\nX-Fill: " + std::string(400, 'a') +
                          "\r\n\r\n";
    constexpr auto kPerByte = std::chrono::milliseconds(12000 / 460);
    bool cut = false;
    for (char ch : request) {
        if (::send(drip, &ch, 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        char b[256];
        if (::recv(drip, b, sizeof b, MSG_DONTWAIT) > 0) {
            cut = std::string(b, 12) == "HTTP/1.1 408";
            break;
        }
        std::this_thread::sleep_for(kPerByte);
    }
    EXPECT_TRUE(cut) << "the slow client was served to its end";
    ::close(drip);

    // Four idle connections fill the server; a fifth is turned away with
    // 503; once they are gone everyone is served again.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connectServer());
    ASSERT_TRUE(zarv::e2e::waitUntil([] { return http("GET", "/", {}, {}, 2s).status == 503; }, kWait));
    for (int fd : idle)
        ::close(fd);
    EXPECT_TRUE(zarv::e2e::waitUntil(serves, kWait));
}

} // namespace
} // namespace zarv::e2e::escl
