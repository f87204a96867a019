/*
 * What zarv-escl reads from outside, in-process: the ScanSettings document,
 * the HTTP request head, its own configuration (with the backend's scanner
 * entries) and the allow-list. Each behaviour is a table of inputs and the
 * outcome they must have.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "escldoc.h"
#include "http.h"
#include "server.h"

namespace zarv::escl {
namespace {

// Both namespaces are declared here, but the root stays open: a case adds its content and the
// closing tag, and the unclosed case leaves the end out.
const char* kPrefix = "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">";

// The second document uses a made-up prefix and then no prefix at all, so a parser that compared
// qualified names instead of local ones would fail here.
TEST(ScanSettings, ReadsEverySettingWhateverThePrefixes)
{
    // Width has blanks around its digits and must still come out as 1200. The two offsets differ,
    // as do width and height, so swapped fields would show.
    std::string doc = std::string("<?xml version=\"1.0\"?>") + kPrefix +
                      "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
                      "</pwg:ContentRegionUnits><pwg:XOffset>30</pwg:XOffset><pwg:YOffset>60</pwg:YOffset>"
                      "<pwg:Width> 1200 </pwg:Width><pwg:Height>900</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
                      "<pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale8</scan:ColorMode>"
                      "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"
                      "<scan:XResolution>150</scan:XResolution><scan:YResolution>150</scan:YResolution>"
                      "<scan:Duplex>true</scan:Duplex></scan:ScanSettings>";
    auto r = parseScanSettings(doc);
    // The result holds either a request or the reason as a string. The streamed std::get runs only
    // when the assertion fails, which is when the string is there; on success it would throw
    // std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<ScanRequest>(r)) << std::get<std::string>(r);
    const auto& s = std::get<ScanRequest>(r);
    EXPECT_EQ(s.source, Source::Feeder);
    EXPECT_EQ(s.mode, ColorMode::Grayscale8);
    EXPECT_EQ(s.format, Format::Pdf);
    EXPECT_EQ(s.xResolution, 150);
    EXPECT_EQ(s.x, 30);
    EXPECT_EQ(s.y, 60);
    EXPECT_EQ(s.width, 1200);
    EXPECT_EQ(s.height, 900);
    EXPECT_TRUE(s.duplex);

    // Other prefixes (or none) name the same elements.
    auto other = parseScanSettings("<e:ScanSettings xmlns:e=\"urn:x\"><e:ColorMode>BlackAndWhite1</e:ColorMode>"
                                   "<DocumentFormat>image/png</DocumentFormat></e:ScanSettings>");
    ASSERT_TRUE(std::holds_alternative<ScanRequest>(other));
    EXPECT_EQ(std::get<ScanRequest>(other).mode, ColorMode::BlackAndWhite1);
    EXPECT_EQ(std::get<ScanRequest>(other).format, Format::Png);
}

TEST(ScanSettings, RefusesWhatIsNoScanSettings)
{
    // The two number rows share one reason: -300 has a sign and 99999999999 is beyond 32 bits, and
    // neither may be wrapped or clipped into a usable value.
    struct Case {
        const char* name;
        std::string doc;
        const char* why; // part of the reason given
    } cases[] = {
        {"empty", "", "malformed XML"},
        {"not XML", "hello", "malformed XML"},
        {"unclosed", std::string(kPrefix) + "<scan:ColorMode>RGB24", "malformed XML"},
        {"another root", "<ScanJob/>", "no ScanSettings"},
        {"mode", std::string(kPrefix) + "<scan:ColorMode>CMYK</scan:ColorMode></scan:ScanSettings>", "colour mode"},
        {"format", std::string(kPrefix) + "<pwg:DocumentFormat>image/gif</pwg:DocumentFormat></scan:ScanSettings>",
         "document format"},
        {"source", std::string(kPrefix) + "<pwg:InputSource>Camera</pwg:InputSource></scan:ScanSettings>", "input source"},
        {"negative", std::string(kPrefix) + "<scan:XResolution>-300</scan:XResolution></scan:ScanSettings>", "not a number"},
        {"huge", std::string(kPrefix) + "<pwg:Width>99999999999</pwg:Width></scan:ScanSettings>", "not a number"},
        {"units", std::string(kPrefix) + "<pwg:ContentRegionUnits>escl:Millimeters</pwg:ContentRegionUnits>"
                                        "</scan:ScanSettings>", "units"},
        {"entity from a file", "<!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><ScanSettings>"
                               "<ColorMode>&e;</ColorMode></ScanSettings>", ""},
    };
    for (const auto& c : cases) {
        auto r = parseScanSettings(c.doc);
        // ASSERT rather than EXPECT, because std::get below throws if the parser accepted the
        // document.
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.name;
        EXPECT_NE(std::get<std::string>(r).find(c.why), std::string::npos) << c.name << ": " << std::get<std::string>(r);
    }
}

TEST(RequestHead, ParsesOrRefusesWithItsStatus)
{
    Limits lim;
    // With the bound at 100, a length of 101 is the first one over it and gets 413. The
    // twenty-digit length does not fit 64 bits and is refused as a number, with 400.
    lim.maxBody = 100;
    struct Case {
        const char* head;
        int status; // 0: accepted
        size_t body;
    } cases[] = {
        {"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: a", 0, 0},
        {"POST /eSCL/ScanJobs HTTP/1.1\r\ncontent-length: 42", 0, 42},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4", 0, 4},
        // Bare LF line ends, alone or mixed with CRLF, are taken as CRLF.
        {"POST / HTTP/1.1\nHost: a\nContent-Length: 42", 0, 42},
        {"POST / HTTP/1.1\nHost: a\r\nContent-Length: 3\n", 0, 3},
        {"GET / HTTP/1.1\nno colon here", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1", 400, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 101", 413, 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", 400, 0},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 411, 0},
        {"GET / HTTP/2.0", 505, 0},
        {"GET /  HTTP/1.1", 400, 0},
        {"GET noslash HTTP/1.1", 400, 0},
        {"GET / HTTP/1.1\r\nno colon here", 400, 0},
        {"GET / HTTP/1.1\r\nBad Name: x", 400, 0},
        {"G(T / HTTP/1.1", 400, 0},
        {"", 400, 0},
    };
    for (const auto& c : cases) {
        Request rq;
        // No row expects 7, so an accepted head without Content-Length passes only if parseHead
        // itself sets the body length to 0.
        size_t body = 7;
        auto e = parseHead(c.head, rq, body, lim);
        EXPECT_EQ(e ? e->status : 0, c.status) << c.head;
        if (!e) {
            EXPECT_EQ(body, c.body) << c.head;
        }
    }
    // One Request takes four heads in turn, so a Connection line that outlived its own parse could
    // show: after Keep-Alive, the second head must yield close.
    Request rq;
    size_t body = 0;
    ASSERT_FALSE(parseHead("GET /x HTTP/1.0\r\nConnection: Keep-Alive", rq, body, lim));
    EXPECT_TRUE(rq.keepAlive());
    ASSERT_FALSE(parseHead("GET /x HTTP/1.1\r\nConnection: close", rq, body, lim));
    EXPECT_FALSE(rq.keepAlive());
    ASSERT_FALSE(parseHead("GET /x HTTP/1.0", rq, body, lim));
    EXPECT_FALSE(rq.keepAlive());
    // With bare LF ends the parts must come out whole: the blank inside the Host value stays, and
    // the lookup by lower-case host finds the line written Host.
    ASSERT_FALSE(parseHead("GET /x HTTP/1.1\nHost: a b\nConnection: close\n", rq, body, lim));
    EXPECT_EQ(rq.target, "/x");
    EXPECT_EQ(rq.version, "HTTP/1.1");
    EXPECT_EQ(rq.header("host"), "a b");
    EXPECT_FALSE(rq.keepAlive());
}

TEST(ServerConfig, TakesItsOwnLinesAndTheBackendsScannerEntries)
{
    // The literals join into one text of 14 lines, counted from 1 with the comment line included.
    // The last four are bad: 33 bits for an IPv4 prefix, a port over 65535, a listen value that is
    // no address, and an unknown word. A line inserted here shifts the numbers checked below.
    ServerConfig c = parseServerConfig("# scanners\n"
                                       "usb 0x1209 0x0001\n"
                                       "net 127.0.0.2\n"
                                       "listen 0.0.0.0   # every address\n"
                                       "listen ::1\n"
                                       "port 9095\n"
                                       "allow 192.168.1.0/24\n"
                                       "allow fd00::/8\n"
                                       "max-connections 8\n"
                                       "name Office scanner\n"
                                       "allow 10.0.0.0/33\n"
                                       "port 70000\n"
                                       "listen nowhere\n"
                                       "bogus line\n");
    ASSERT_EQ(c.scanners.usb.size(), 1u);
    EXPECT_EQ(c.scanners.usb[0].vid, 0x1209);
    EXPECT_EQ(c.scanners.net, std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(c.listen, (std::vector<std::string>{"0.0.0.0", "::1"}));
    // The later port 70000 is refused without disturbing the valid 9095 read before it; likewise
    // the /33 network adds nothing to the two good ones.
    EXPECT_EQ(c.port, 9095);
    EXPECT_EQ(c.allow.size(), 2u);
    EXPECT_EQ(c.maxConnections, 8);
    EXPECT_EQ(c.name, "Office scanner");
    // Each skipped line is named by its number, the backend's among them.
    ASSERT_EQ(c.problems.size(), 4u);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(c.problems[0].rfind("line 11:", 0), 0u) << c.problems[0];
    EXPECT_EQ(c.problems[1].rfind("line 12:", 0), 0u) << c.problems[1];
    EXPECT_EQ(c.problems[2].rfind("line 13:", 0), 0u) << c.problems[2];
    EXPECT_EQ(c.problems[3].rfind("line 14: unknown entry", 0), 0u) << c.problems[3];
}

// Builds a peer address in socket form, with port 0. IPv4 is tried first, then IPv6; text that is
// neither leaves the family at 0.
sockaddr_storage peer(const char* address)
{
    sockaddr_storage ss{};
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address, &s4->sin_addr) == 1)
        s4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, address, &s6->sin6_addr) == 1)
        s6->sin6_family = AF_INET6;
    return ss;
}

TEST(AllowList, LoopbackAlwaysOthersWhenANetworkHoldsThem)
{
    std::vector<Network> allow(3);
    ASSERT_TRUE(parseNetwork("192.168.1.0/24", allow[0]));
    ASSERT_TRUE(parseNetwork("10.1.2.3", allow[1]));
    ASSERT_TRUE(parseNetwork("fd00::/8", allow[2]));
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.9.9.9", true},    {"::1", true},
        {"192.168.1.77", true},     {"192.168.2.77", false}, {"10.1.2.3", true},
        {"10.1.2.4", false},        {"::ffff:192.168.1.5", true}, {"::ffff:8.8.8.8", false},
        {"fd12::1", true},          {"fe80::1", false},     {"8.8.8.8", false},
    };
    for (const auto& c : cases) {
        auto ss = peer(c.address);
        EXPECT_EQ(allowedPeer(&ss, allow), c.allowed) << c.address;
    }
    auto ss = peer("192.168.1.77");
    EXPECT_FALSE(allowedPeer(&ss, {})) << "without an allow-list only this host";
    Network n;
    // Among these are a slash with no number or no digits after it, 129 bits where IPv6 has 128,
    // and a host name. The content of n after a refusal is not looked at, so one object serves
    // them all.
    for (const char* bad : {"", "1.2.3", "1.2.3.4/", "1.2.3.4/x", "::/129", "host.example"})
        EXPECT_FALSE(parseNetwork(bad, n)) << bad;
}

} // namespace
} // namespace zarv::escl
