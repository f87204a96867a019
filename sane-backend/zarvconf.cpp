/*
 * Turns configuration text into lists of USB and network scanners, and works out which directories
 * to search for it. parseConfig cuts the text into lines, splits each into words and checks these
 * with parseId or isIpv4; a bad line becomes a message in the result and parsing goes on.
 * configDirs works apart from that, on the search path alone. Nothing here opens a file or keeps
 * state between calls.
 */
#include "zarvconf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace zarv::sane {

namespace {

constexpr const char* kDefaultDirs[] = {".", "/etc/sane.d"};

// The words are views into the caller's text, so they must not outlive it. '\r' counts as a
// separator, which lets files with CRLF line ends parse.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t b = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > b)
            out.push_back(line.substr(b, i - b));
    }
    return out;
}

// A USB ID: hexadecimal, optional 0x, at most 0xFFFF.
bool parseId(std::string_view w, int& out)
{
    // A bare "0x" keeps its prefix and then fails at the 'x'.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X'))
        w.remove_prefix(2);
    // Four digits at most bound the value without an overflow check: "04b8" gives 0x04B8, while
    // "004b8" is refused.
    if (w.empty() || w.size() > 4)
        return false;
    int v = 0;
    for (char c : w) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        v = v * 16 + d;
    }
    out = v;
    return true;
}

bool isIpv4(std::string_view w)
{
    if (w.size() > 15)
        return false;
    std::string s(w);
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

} // namespace

Config parseConfig(std::string_view text)
{
    Config cfg;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Counted before blank and comment lines are skipped, so messages give the line's real
        // place in the file.
        ++lineNo;
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        auto w = words(line);
        if (w.empty())
            continue;
        auto problem = [&](const std::string& why) {
            cfg.problems.push_back("line " + std::to_string(lineNo) + ": " + why);
        };
        if (w[0] == "usb") {
            UsbEntry e;
            if (w.size() < 2 || w.size() > 3 || !parseId(w[1], e.vid) ||
                (w.size() == 3 && !parseId(w[2], e.pid))) {
                problem("expected \"usb VID [PID]\" with hexadecimal IDs");
                continue;
            }
            e.matchPid = w.size() == 3;
            bool again = std::any_of(cfg.usb.begin(), cfg.usb.end(), [&](const UsbEntry& x) {
                // "usb 1234" and "usb 1234 5678" differ in matchPid, so both are kept.
                return x.vid == e.vid && x.matchPid == e.matchPid && (!e.matchPid || x.pid == e.pid);
            });
            if (!again)
                cfg.usb.push_back(e);
        } else if (w[0] == "net") {
            if (w.size() != 2 || !isIpv4(w[1])) {
                problem("expected \"net ADDRESS\" with a dotted-quad IPv4 address");
                continue;
            }
            if (std::find(cfg.net.begin(), cfg.net.end(), w[1]) == cfg.net.end())
                cfg.net.emplace_back(w[1]); // a scanner named twice is asked once
        } else {
            problem("unknown entry \"" + std::string(w[0]) + "\"");
        }
    }
    return cfg;
}

std::vector<std::string> configDirs(const char* saneConfigDir)
{
    std::vector<std::string> dirs;
    if (!saneConfigDir) {
        for (const char* d : kDefaultDirs)
            dirs.emplace_back(d);
        return dirs;
    }
    std::string_view s(saneConfigDir);
    // Noted before the loop consumes the string: "/a:" gives /a, then the defaults, while "/a"
    // gives /a alone.
    bool appendDefaults = !s.empty() && s.back() == ':';
    while (!s.empty()) {
        size_t c = s.find(':');
        std::string_view d = s.substr(0, c);
        if (!d.empty())
            dirs.emplace_back(d);
        s = c == std::string_view::npos ? std::string_view{} : s.substr(c + 1);
    }
    if (appendDefaults)
        for (const char* d : kDefaultDirs)
            dirs.emplace_back(d);
    return dirs;
}

} // namespace zarv::sane
