// The daemon's command loop serving the network queries, run in the test
// process itself against the simulated scanner: the replies of codes 13, 16
// and 17 byte for byte, and (in a sanitized build, where the leak checker
// runs when this process exits) that every attribute answer is released.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemonHelper.h"
#include "net_support.h"
#include "netsim.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

constexpr const char* kScannerIp = "127.0.0.2";

template <typename T>
Bytes image(const T& v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes num(int v) { return image(v); }

Bytes osl(OSL_CMD_TYPE type) {
    TCPOSLReq r;
    std::memset(&r, 0, sizeof r);
    r.socket = nettest::scannerAt(kScannerIp);
    r.type = type;
    return num(TCP_SEND_OSL) + image(r);
}

Bytes common(uint32_t code) { return num(static_cast<int>(code)) + image(TCPCommonReq{nettest::scannerAt(kScannerIp)}); }

// Sends `commands`, ends the stream, serves them all in this process, and
// returns every byte of the replies.
Bytes serve(const Bytes& commands) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    EXPECT_EQ(write(sv[0], commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    shutdown(sv[0], SHUT_WR);
    serveCommands(sv[1]); // returns at the end of the stream
    close(sv[1]);
    Bytes out;
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(sv[0]);
    return out;
}

TEST(NetCommands, RepliesOfTheQueriesByteForByte) {
    netsim::Scanner scanner(kScannerIp);
    scanner.scriptOsl(netsim::Reply::of(netsim::oslAnswer("hello")));
    scanner.scriptOsl(netsim::Reply::of(netsim::oslAnswer("")));
    scanner.scriptOsl(netsim::Reply::of(netsim::oslAnnounce(50, "short")));
    scanner.setCapabilities("COLOR=COLOR\r\nMAXRES=600");
    scanner.setFeederStatus('3');

    TCPDevPropertiesRes caps;
    std::memset(&caps, 0, sizeof caps);
    caps.devPro.color = true;
    caps.devPro.maxres = 600;
    Bytes replies = serve(osl(OSL_CMD_FAMILYTYPE) + osl(OSL_CMD_GETLIST) + osl(OSL_CMD_SUMMARY) +
                          osl(static_cast<OSL_CMD_TYPE>(5)) + common(TCP_SCAN_DEVPROPERTIES) + common(TCP_SCAN_ADFST));
    Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(replies, num(0) + num(5) + hello + //
                           num(0) + num(0) +         // an empty answer: the head alone
                           num(9) + num(0) +         // shorter than announced
                           num(9) + num(0) +         // no such query
                           image(caps) +             //
                           num(0) + num(ADF_STATUS_PAPER_JAM));
    EXPECT_EQ(scanner.connectionCount(netsim::kOslPort), 3u);
}

} // namespace
