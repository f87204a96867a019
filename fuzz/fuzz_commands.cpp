// The daemon's command loop and dispatch, fed with the bytes a client sends
// on its connection: codes, request records (whole, short or missing) and
// anything else. The loop runs in this process on one end of a socket pair
// whose other end holds the client's bytes and then the end of the stream.
//
// Input: a 16-bit length and the client's bytes, then what a network
// scanner answers: a 16-bit length and the attribute answer (port 5000), a
// 16-bit length and the HTTP response (port 80), and the rest as the scan
// data stream (port 2080).
//
// What the commands reach, inside scripts/sandbox:
// - one USB scanner node (/dev/bus/usb/001/002, vendor 1209, product 0001)
//   whose transfers this binary answers itself: string descriptors, a good
//   answer to every scanner command, and after a start the end-of-data
//   record, so a started job's data process ends by itself;
// - a network scanner on every loopback address (a process of its own for
//   the whole run) that answers every connection on its three ports with
//   the input's bytes for that port and then ends its side; any other
//   address is unreachable at once in the sandbox's network;
// - the scan directory in the sandbox's own /opt, for spool files and the
//   deletions.
// Data processes run in forked children, so their own paths add no
// coverage; a sanitizer finding in one still fails the input.
//
// After each input the harness does what a connection process's exit does:
// every data process the input forked is killed and reaped, and every
// descriptor the commands left open is closed, so nothing of one input
// outlives it. A handle that names one of the harness's own descriptors
// (standard error, say) is kept from closing it.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemonHelper.h"
#include "fakeusb.h"
#include "input.h"
#include "zarvnet.h"
#include "usbcommanddef.h"
#include "zarvpaths.h"
#include "zarvusb.h"

namespace {

constexpr char NODE_DIR[] = "/dev/bus/usb/001";
constexpr char NODE[] = "/dev/bus/usb/001/002";
constexpr uint16_t VENDOR = 0x1209;
constexpr uint16_t PRODUCT = 0x0001;
constexpr int CONNECTION_BUFFER = 16 << 20; /* every reply of the longest input */
/* The longest input (a 2 KiB run of scan starts, each forking) takes about
 * a second under ASan on a busy machine; the daemon's shortest wait is 5 s. */
constexpr long long INPUT_TIME_LIMIT_MS = 4000;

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
    answer.bytes.assign(sizeof(ResCommon), 0);
    answer.bytes[0] = SCAN_CMD_START;
    answer.bytes[1] = req[1];
    answer.bytes[2] = req[2];
    answer.bytes[offsetof(ResCommon, flags)] = SCAN_ANSWER_GOOD;
    answer.bytes[offsetof(ResCommon, reserved)] = ADF_STATUS_LOADED;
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

// ---- the network scanner ----

constexpr uint16_t SCANNER_PORTS[] = {ZARV_OSL_PORT, ZARV_HTTP_PORT, ZARV_DATA_PORT};
constexpr int PORT_COUNT = 3;
constexpr int MAX_CONNECTIONS = 64;

int listenOn(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(s, MAX_CONNECTIONS) != 0) {
        perror("scanner port");
        abort();
    }
    return s;
}

pid_t s_scannerPid = -1;
int s_scannerControl = -1; /* answers of the next input go here; one byte comes back */
constexpr size_t MAX_ANSWERS = 64 << 10;
constexpr int HIGH_DESCRIPTOR = 100;

// The scanner's process, forked once for the whole run: it takes the
// answers of each input from the control socket (closing the connections
// of the input before), acknowledges them, and serves until killed: every
// connection gets its port's answer at once and the end of the scanner's
// sending; what the daemon sends is read and dropped until it closes.
[[noreturn]] void serveScanner(int control, const int (&listeners)[PORT_COUNT])
{
    std::vector<uint8_t> answers[PORT_COUNT];
    struct pollfd fds[1 + PORT_COUNT + MAX_CONNECTIONS];
    const int fixed = 1 + PORT_COUNT;
    int n = fixed;
    fds[0] = {control, POLLIN, 0};
    for (int i = 0; i < PORT_COUNT; i++)
        fds[1 + i] = {listeners[i], POLLIN, 0};
    std::vector<uint8_t> msg(MAX_ANSWERS);
    for (;;) {
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            ssize_t got = recv(control, msg.data(), msg.size(), 0);
            if (got <= 0)
                _exit(0); /* the harness has gone */
            while (n > fixed)
                syscall(SYS_close, fds[--n].fd);
            fuzzin::Reader in(msg.data() + 1, static_cast<size_t>(got) - 1); /* behind the message mark */
            answers[0] = in.take(in.u16());
            answers[1] = in.take(in.u16());
            answers[2] = in.take(in.left());
            char ack = 1;
            if (send(control, &ack, 1, MSG_NOSIGNAL) != 1)
                _exit(0);
            continue;
        }
        for (int i = 0; i < PORT_COUNT; i++) {
            if ((fds[1 + i].revents & POLLIN) == 0)
                continue;
            int c = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            const std::vector<uint8_t>& a = answers[i];
            if (!a.empty() && send(c, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                /* the daemon gave up on it already */
            }
            shutdown(c, SHUT_WR);
            if (n < fixed + MAX_CONNECTIONS)
                fds[n++] = {c, POLLIN, 0};
            else
                syscall(SYS_close, c);
        }
        for (int i = fixed; i < n; i++) {
            if (fds[i].revents == 0)
                continue;
            char drop[4096];
            if (recv(fds[i].fd, drop, sizeof(drop), MSG_DONTWAIT) > 0)
                continue;
            syscall(SYS_close, fds[i].fd);
            fds[i--] = fds[--n];
        }
    }
}

void startScanner()
{
    int listeners[PORT_COUNT];
    for (int i = 0; i < PORT_COUNT; i++)
        listeners[i] = listenOn(SCANNER_PORTS[i]);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = 4 * MAX_ANSWERS;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    s_scannerPid = fork();
    if (s_scannerPid < 0)
        abort();
    if (s_scannerPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_IGN);
        syscall(SYS_close, sv[0]);
        serveScanner(sv[1], listeners);
    }
    syscall(SYS_close, sv[1]);
    for (int l : listeners)
        syscall(SYS_close, l); /* accepted by the scanner alone */
    // Out of the way of the low numbers, so an input's descriptors (and the
    // handles the seeds name) are the same in every run.
    s_scannerControl = fcntl(sv[0], F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR);
    syscall(SYS_close, sv[0]);
    if (s_scannerControl < 0)
        abort();
}

// Hands the scanner this input's answers and waits until it has them.
void setAnswers(const std::vector<uint8_t>& answers)
{
    // A mark byte first: an empty message would read as the end of the harness.
    std::vector<uint8_t> msg(1, 1);
    msg.insert(msg.end(), answers.begin(), answers.end());
    char ack = 0;
    FUZZ_CHECK(send(s_scannerControl, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size()));
    while (recv(s_scannerControl, &ack, 1, 0) < 0 && errno == EINTR) {
    }
    FUZZ_CHECK(ack == 1);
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

// The spool files the input's jobs left: a client would delete them.
void clearScanDir()
{
    DIR* d = opendir(ZARV_SCAN_DIR);
    if (d == nullptr)
        return;
    while (struct dirent* e = readdir(d))
        if (e->d_type == DT_REG)
            unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

// What the end of the connection process does to what the input left.
void endConnection(const std::set<int>& before)
{
    for (pid_t pid : children()) {
        if (pid == s_scannerPid)
            continue;
        kill(pid, SIGKILL);
        int st = 0;
        while (waitpid(pid, &st, 0) < 0)
            FUZZ_CHECK(errno == EINTR);
        // A data process ends by itself with status 0, or by a kill; a
        // sanitizer's finding in it shows as another status.
        FUZZ_CHECK(WIFEXITED(st) ? WEXITSTATUS(st) == 0 : WTERMSIG(st) == SIGKILL);
    }
    FUZZ_CHECK(waitpid(s_scannerPid, nullptr, WNOHANG) == 0); /* the scanner still serves */
    zarvJobRunsOn(INT_MAX); /* lets go of the ended jobs: their pidfds and gates */
    for (int fd : openDescriptors())
        if (before.count(fd) == 0)
            syscall(SYS_close, fd);
    FUZZ_CHECK(openDescriptors() == before);
    s_scanner.in.clear();
    clearScanDir();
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
    startScanner();
    return 0;
}

static long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    long long started = monotonicMs();
    std::set<int> before = openDescriptors();
    fuzzin::Reader in(data, size);
    std::vector<uint8_t> client = in.take(in.u16());
    setAnswers(in.take(in.left()));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = CONNECTION_BUFFER;
    for (int fd : sv) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
    FUZZ_CHECK(write(sv[0], client.data(), client.size()) == static_cast<ssize_t>(client.size()));
    shutdown(sv[0], SHUT_WR);

    s_guarded = before;
    s_guarded.insert(sv[0]);
    s_guarding = true;
    flag = 1;
    serveCommands(sv[1]);
    s_guarding = false;
    // No client's word closes the connection it came on.
    FUZZ_CHECK(fcntl(sv[1], F_GETFD) >= 0);

    endConnection(before);
    // Every peer here answers at once and then closes, so an input that
    // takes seconds has waited for one of the daemon's time-outs (5 s at
    // the least): a wait nothing here should be able to cause.
    long long took = monotonicMs() - started;
    if (took >= INPUT_TIME_LIMIT_MS) {
        fprintf(stderr, "the input took %lld ms: the daemon waited for a time-out\n", took);
        abort();
    }
    return 0;
}
