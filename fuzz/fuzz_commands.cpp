// The daemon's command loop and dispatch, fed with the bytes a client sends
// on its connection: codes, request records (whole, short or missing) and
// anything else. The loop runs in this process on one end of a socket pair
// whose other end holds the input and then the end of the stream.
//
// What the commands reach, inside scripts/sandbox:
// - one USB scanner node (/dev/bus/usb/001/002, vendor 04f9, product 0001)
//   whose transfers this binary answers itself: string descriptors, a good
//   answer to every scanner command, and after a start the end-of-data
//   record, so a started job's data process ends by itself;
// - the scan directory in the sandbox's own /opt, for spool files and the
//   deletions;
// - a network with nothing listening, where every connect of a network
//   command fails at once (no scanner answers, so the network commands end
//   at their first connect and their parsing is left to the other targets).
//
// After each input the harness does what a connection process's exit does:
// every data process a start forked is killed and reaped, and every
// descriptor the commands left open is closed, so nothing of one input
// outlives it. A handle that names one of the harness's own descriptors
// (standard error, say) is kept from closing it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemonHelper.h"
#include "fakeusb.h"
#include "input.h"
#include "usbcommanddef.h"
#include "zarvusb.h"

namespace {

constexpr char NODE_DIR[] = "/dev/bus/usb/001";
constexpr char NODE[] = "/dev/bus/usb/001/002";
constexpr uint16_t VENDOR = 0x04f9;
constexpr uint16_t PRODUCT = 0x0001;
constexpr int CONNECTION_BUFFER = 16 << 20; /* every reply of the longest input */

std::set<int> s_guarded; /* descriptors open before the input: not the commands' to close */
bool s_guarding = false;

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        abort();
    int skip = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd != skip)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

std::vector<uint8_t> stringDescriptor(const char* text)
{
    std::vector<uint8_t> d = {0, 3};
    for (const char* p = text; *p != '\0'; p++) {
        d.push_back(static_cast<uint8_t>(*p));
        d.push_back(0);
    }
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

fakeusb::Answer stringAnswer(uint16_t value)
{
    fakeusb::Answer a;
    switch (value & 0xFF) {
    case 0:
        a.bytes = {4, 3, 0x09, 0x04};
        break;
    case 1:
        a.bytes = stringDescriptor("Kelmot");
        break;
    case 2:
        a.bytes = stringDescriptor("Q227 Scanner");
        break;
    default:
        a.bytes = stringDescriptor("FUZZ-0001");
        break;
    }
    return a;
}

// The scanner: a good answer to every request, and the end of the job's
// data behind the answer to a start.
fakeusb::Device s_scanner;

void scannerTakes(const uint8_t* req, size_t len)
{
    if (len < sizeof(ReqCommon) || req[0] != SCAN_CMD_START)
        return;
    fakeusb::Answer answer;
    answer.bytes.assign(SCAN_RECORD_WIRE_LEN, 0);
    answer.bytes[0] = SCAN_CMD_START;
    answer.bytes[1] = req[1];
    answer.bytes[2] = req[2];
    answer.bytes[offsetof(ResCommon, flags)] = SCAN_ANSWER_GOOD;
    answer.bytes[offsetof(ResCommon, reserved)] = ADF_STATUS_LOADED;
    answer.bytes.resize(sizeof(ResCommon));
    s_scanner.in.push_back(answer);
    if (req[1] == SCAN_CMD_CLASS && req[2] == SCAN_CODE_START) {
        fakeusb::Answer end;
        end.bytes.assign(SCAN_RECORD_WIRE_LEN, 0);
        end.bytes[0] = SCAN_CMD_START;
        end.bytes[1] = SCAN_CMD_CLASS;
        end.bytes[2] = SCAN_CODE_RECORD;
        end.bytes[offsetof(ResCommon, dataSize)] = SCAN_RECORD_BODY_LEN;
        end.bytes[sizeof(ResCommon)] = SCAN_STATUS_END_OF_DATA;
        s_scanner.in.push_back(end);
    }
}

void makeScannerNode()
{
    usb_device_descriptor d;
    memset(&d, 0, sizeof(d));
    d.bLength = sizeof(d);
    d.bDescriptorType = 1;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = VENDOR;
    d.idProduct = PRODUCT;
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    d.bNumConfigurations = 1;
    mkdir("/dev/bus/usb", 0755);
    mkdir(NODE_DIR, 0755);
    int fd = open(NODE, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, &d, sizeof(d)) != static_cast<ssize_t>(sizeof(d))) {
        perror(NODE);
        exit(2);
    }
    close(fd);
    s_scanner.controlDefault = stringAnswer;
    s_scanner.onOut = scannerTakes;
    fakeusb::attach(&s_scanner, NODE);
}

std::vector<pid_t> children()
{
    std::vector<pid_t> pids;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(syscall(SYS_gettid)));
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        abort();
    int pid;
    while (fscanf(f, "%d", &pid) == 1)
        pids.push_back(pid);
    fclose(f);
    return pids;
}

// What the end of the connection process does to what the input left.
void endConnection(const std::set<int>& before)
{
    for (pid_t pid : children())
        kill(pid, SIGKILL);
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            break;
        // A data process ends by itself with status 0, or by a kill; a
        // sanitizer's finding in it shows as another status.
        FUZZ_CHECK(WIFEXITED(st) ? WEXITSTATUS(st) == 0 : WTERMSIG(st) == SIGKILL);
    }
    FUZZ_CHECK(errno == ECHILD);
    zarvJobRunsOn(INT_MAX); /* lets go of the ended jobs: their pidfds and gates */
    for (int fd : openDescriptors())
        if (before.count(fd) == 0)
            syscall(SYS_close, fd);
    FUZZ_CHECK(openDescriptors() == before);
    s_scanner.in.clear();
}

} // namespace

// Keeps the commands from closing the harness's descriptors: the daemon
// closes any handle a client names, and here the harness shares its process.
extern "C" int close(int fd)
{
    if (s_guarding && s_guarded.count(fd) != 0) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(syscall(SYS_close, fd));
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzin::requireSandbox();
    signal(SIGPIPE, SIG_IGN);
    makeScannerNode();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::set<int> before = openDescriptors();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = CONNECTION_BUFFER;
    for (int fd : sv) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
    FUZZ_CHECK(write(sv[0], data, size) == static_cast<ssize_t>(size));
    shutdown(sv[0], SHUT_WR);

    s_guarded = before;
    s_guarded.insert(sv[0]);
    s_guarding = true;
    flag = 1;
    serveCommands(sv[1]);
    s_guarding = false;

    endConnection(before);
    return 0;
}
