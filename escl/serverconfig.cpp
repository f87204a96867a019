/*
 * Reading zarv-escl's configuration and checking peers against its
 * allow-list. The server's own lines are taken here, one small taker per
 * keyword; every other line goes, at its place, to the backend's parser, so
 * the line numbers of its problems stay right.
 */
#include "serverconfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zarv::escl {

bool parseNetwork(std::string_view text, Network& out)
{
    std::string t(text);
    // -1 stands for no slash, since 0 is a prefix in its own right: "/0" holds every address of
    // its family.
    int prefix = -1;
    size_t slash = t.find('/');
    if (slash != std::string::npos) {
        std::string p = t.substr(slash + 1);
        // Digits only and three at most, so the std::stoi below can neither throw nor overflow; a
        // sign or an empty prefix is refused here too.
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

bool allowedV4(const unsigned char* v4, const std::vector<Network>& allow)
{
    if (v4[0] == 127)
        return true;
    for (const auto& n : allow)
        if (n.family == AF_INET && inNetwork(v4, 4, n))
            return true;
    return false;
}

bool allowedV6(const in6_addr* a6, const std::vector<Network>& allow)
{
    if (IN6_IS_ADDR_LOOPBACK(a6))
        return true;
    // An IPv4 peer on an IPv6 socket is judged by its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(a6))
        return allowedV4(a6->s6_addr + 12, allow);
    // The family test matters: an IPv4 network fills only four bytes of `addr`, and its prefix
    // would otherwise be held against the start of an IPv6 address.
    for (const auto& n : allow)
        if (n.family == AF_INET6 && inNetwork(a6->s6_addr, 16, n))
            return true;
    return false;
}

} // namespace

bool allowedPeer(const void* sa, const std::vector<Network>& allow)
{
    const auto* s = static_cast<const sockaddr*>(sa);
    if (s->sa_family == AF_INET) {
        unsigned char v4[4];
        // The bytes stay in network order, so v4[0] is the first number of the dotted address, as
        // allowedV4() expects.
        std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4);
        return allowedV4(v4, allow);
    }
    if (s->sa_family == AF_INET6)
        return allowedV6(&reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, allow);
    return false;
}

namespace {

// One of the server's own lines, split into its words.
struct ConfigLine {
    int no = 0;
    std::string body, word, value;
    bool more = false; // words after the value
};

void problem(ServerConfig& c, const ConfigLine& l, const std::string& why)
{
    c.problems.push_back("line " + std::to_string(l.no) + ": " + why);
}

// Stores a value within lo..hi, or notes a problem and leaves `field` as it was. The length and
// digit tests must come before std::stoi, which would throw on other text.
void number(ServerConfig& c, const ConfigLine& l, int lo, int hi, int& field)
{
    const std::string& v = l.value;
    if (v.empty() || l.more || v.size() > 6 || !std::all_of(v.begin(), v.end(), ::isdigit) ||
        std::stoi(v) < lo || std::stoi(v) > hi)
        problem(c, l, l.word + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    else
        field = std::stoi(v);
}

void takeListen(ServerConfig& c, const ConfigLine& l)
{
    Network n;
    // parseNetwork() only checks the spelling here. It would accept a prefix, so the slash is
    // refused separately, and the text itself is what gets stored.
    if (l.value.empty() || l.more || !parseNetwork(l.value, n) || l.value.find('/') != std::string::npos)
        problem(c, l, "listen needs one address");
    else
        c.listen.push_back(l.value);
}

void takeAllow(ServerConfig& c, const ConfigLine& l)
{
    Network n;
    if (l.value.empty() || l.more || !parseNetwork(l.value, n))
        problem(c, l, "allow needs an address or network (ADDRESS/PREFIX)");
    else
        c.allow.push_back(n);
}

void takeTimeout(ServerConfig& c, const ConfigLine& l)
{
    // 0 is below the allowed range, so it still being 0 after number() means the line was refused
    // and the limit keeps its default.
    int seconds = 0;
    number(c, l, 1, 3600, seconds);
    if (seconds)
        (l.word == "read-timeout" ? c.limits.readTimeout : c.limits.requestTimeout) =
            milliseconds(seconds * 1000);
}

// The name is the rest of the line, spaces and all, cut to 40 bytes.
void takeName(ServerConfig& c, const ConfigLine& l)
{
    // Works on the body because `value` stops at the first space. The first "name" found is the
    // keyword itself, as takeLine() matched it as the first word.
    std::string rest = l.body.substr(l.body.find("name") + 4);
    size_t b = rest.find_first_not_of(" \t"), e = rest.find_last_not_of(" \t\r");
    if (b == std::string::npos)
        problem(c, l, "name needs a text");
    else
        c.name = rest.substr(b, e - b + 1).substr(0, 40);
}

using Taker = void (*)(ServerConfig&, const ConfigLine&);

const std::pair<const char*, Taker> kTakers[] = {
    {"listen", takeListen},
    {"port", [](ServerConfig& c, const ConfigLine& l) { number(c, l, 0, 65535, c.port); }},
    {"allow", takeAllow},
    {"read-timeout", takeTimeout},
    {"request-timeout", takeTimeout},
    {"max-connections",
     [](ServerConfig& c, const ConfigLine& l) { number(c, l, 1, 1024, c.maxConnections); }},
    {"name", takeName},
};

// Takes one line if it is the server's own; false: it is the backend's.
bool takeLine(ServerConfig& c, int no, const std::string& line)
{
    ConfigLine l;
    l.no = no;
    // The comment is cut before the words are split, so "port 80 # web" has no words after its
    // value.
    l.body = line.substr(0, line.find('#'));
    std::istringstream w(l.body);
    std::string extra;
    w >> l.word >> l.value;
    l.more = static_cast<bool>(w >> extra);
    for (const auto& [word, take] : kTakers)
        if (l.word == word) {
            take(c, l);
            return true;
        }
    return false;
}

} // namespace

ServerConfig parseServerConfig(std::string_view text)
{
    ServerConfig c;
    std::string scannerLines;
    std::istringstream in{std::string(text)};
    std::string line;
    for (int no = 1; std::getline(in, line); ++no)
        scannerLines += (takeLine(c, no, line) ? std::string() : line) + "\n";
    c.scanners = zarv::sane::parseConfig(scannerLines);
    c.problems.insert(c.problems.end(), c.scanners.problems.begin(), c.scanners.problems.end());
    // "line N: ..." in the order of N, the server's and the backend's together.
    std::sort(c.problems.begin(), c.problems.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
    });
    return c;
}

} // namespace zarv::escl
