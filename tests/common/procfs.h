// What the tests read from /proc about processes: the stat line, the open
// descriptors and the TCP table. In the sandbox's own pid namespace /proc
// shows the sandbox alone.
//
// A process may end between the listing and the read: whatever can no longer
// be read is left out, never guessed.
#ifndef ZARV_TESTS_PROCFS_H
#define ZARV_TESTS_PROCFS_H

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace procfs {

inline std::string dirOf(pid_t pid)
{
    return "/proc/" + std::to_string(pid);
}

// The fields of /proc/PID/stat the tests use.
struct Stat {
    pid_t pid = 0;
    std::string comm; // between the parentheses; it may hold spaces and ')'
    char state = '?'; // 'Z' an unreaped zombie, 'X' dead
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

inline std::optional<Stat> stat(pid_t pid)
{
    std::ifstream in(dirOf(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    Stat s;
    s.pid = pid;
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session))
        return std::nullopt;
    return s;
}

inline bool ended(const Stat& s)
{
    return s.state == 'Z' || s.state == 'X';
}

// Threads of the process still listed besides a leader that has ended.
inline bool threadsLeft(pid_t pid)
{
    DIR* d = ::opendir((dirOf(pid) + "/task").c_str());
    if (!d)
        return false;
    bool left = false;
    while (dirent* e = ::readdir(d)) {
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0 && tid != pid) {
            left = true;
            break;
        }
    }
    ::closedir(d);
    return left;
}

// A process that exists and has not ended (a zombie has ended). The leader
// of a process with threads (a program under qemu-user) shows as a zombie
// as soon as it has exited itself, while its other threads still hold the
// process's descriptors (and the locks on them): it has ended once they
// are gone too.
inline bool alive(pid_t pid)
{
    auto s = stat(pid);
    return s && (!ended(*s) || threadsLeft(pid));
}

// Every process id in /proc, ascending.
inline std::vector<pid_t> pids()
{
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The stat of every process, zombies included, by ascending pid.
inline std::vector<Stat> processes()
{
    std::vector<Stat> out;
    for (pid_t pid : pids())
        if (auto s = stat(pid))
            out.push_back(*s);
    return out;
}

// Descriptor number -> link target, for every descriptor `pid` holds.
inline std::map<int, std::string> descriptors(pid_t pid)
{
    std::map<int, std::string> out;
    std::string dir = dirOf(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    int own = ::dirfd(d); // listing our own table shows the listing's descriptor too
    bool self = pid == ::getpid();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (e->d_name[0] == '.' || *end != '\0' || (self && fd == own))
            continue;
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0)
            out[static_cast<int>(fd)] = std::string(target, static_cast<size_t>(n));
    }
    ::closedir(d);
    return out;
}

// Where descriptor `fd` of `pid` points, or "" when it is not open.
inline std::string descriptorTarget(pid_t pid, int fd)
{
    auto all = descriptors(pid);
    auto it = all.find(fd);
    return it == all.end() ? std::string() : it->second;
}

// Processes that hold `target` open.
inline std::vector<pid_t> holders(const std::string& target)
{
    std::vector<pid_t> out;
    for (pid_t pid : pids())
        for (auto& [fd, t] : descriptors(pid))
            if (t == target) {
                out.push_back(pid);
                break;
            }
    return out;
}

inline std::string socketTarget(unsigned long inode)
{
    return "socket:[" + std::to_string(inode) + "]";
}

// One line of /proc/net/tcp, numbers decoded.
struct TcpEntry {
    uint32_t localAddr = 0, remoteAddr = 0; // as the table prints them (host order of the hex)
    uint16_t localPort = 0, remotePort = 0;
    unsigned state = 0; // 0x01 established, 0x06 time-wait, 0x0A listen
    unsigned long txQueue = 0, rxQueue = 0;
    unsigned long inode = 0;
};
constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpTimeWait = 0x06;
constexpr unsigned kTcpListen = 0x0A;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 as the table prints it

inline std::vector<TcpEntry> tcpTable()
{
    std::vector<TcpEntry> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        TcpEntry e;
        unsigned la, lp, ra, rp, st;
        unsigned long tx, rx, inode;
        int sl;
        unsigned tr, uid;
        unsigned long when, retr, timeout;
        if (std::sscanf(line.c_str(), " %d: %x:%x %x:%x %x %lx:%lx %x:%lx %lx %u %lu %lu", &sl, &la, &lp, &ra,
                        &rp, &st, &tx, &rx, &tr, &when, &retr, &uid, &timeout, &inode) != 14)
            continue;
        e.localAddr = la;
        e.remoteAddr = ra;
        e.localPort = static_cast<uint16_t>(lp);
        e.remotePort = static_cast<uint16_t>(rp);
        e.state = st;
        e.txQueue = tx;
        e.rxQueue = rx;
        e.inode = inode;
        out.push_back(e);
    }
    return out;
}

// Inode of the socket listening on `port` (of 127.0.0.1 alone unless `anyAddress`), or 0.
inline unsigned long listeningInode(uint16_t port, bool anyAddress = false)
{
    for (auto& e : tcpTable())
        if (e.state == kTcpListen && e.localPort == port && (anyAddress || e.localAddr == kLoopback))
            return e.inode;
    return 0;
}

inline bool holdsSocket(pid_t pid, unsigned long inode)
{
    std::string want = socketTarget(inode);
    for (auto& [fd, target] : descriptors(pid))
        if (target == want)
            return true;
    return false;
}

} // namespace procfs

#endif
