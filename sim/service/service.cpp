// Stand-in printer service for the watchdog tests. It appends "pid seconds"
// to cfg/service.starts when it starts, then once a second touches
// cfg/service.hb (the first time at once) unless cfg/service.nohb exists, and
// exits when cfg/service.exit exists. SIGTERM ends it with the default action;
// it is reset here because a start through the shell may inherit it blocked
// or ignored.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char CFG_DIR[] = "/opt/kelmot/kelmot-printer-q227/cfg";
static const char STARTS_FILE[] = "/opt/kelmot/kelmot-printer-q227/cfg/service.starts";
static const char HEARTBEAT_FILE[] = "/opt/kelmot/kelmot-printer-q227/cfg/service.hb";
static const char NO_HEARTBEAT_FILE[] = "/opt/kelmot/kelmot-printer-q227/cfg/service.nohb";
static const char EXIT_FILE[] = "/opt/kelmot/kelmot-printer-q227/cfg/service.exit";
static const unsigned HEARTBEAT_INTERVAL_SECONDS = 1;

static void RecordStart()
{
    int fd = open(STARTS_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char szLine[64];
    int iLen = snprintf(szLine, sizeof(szLine), "%d %lld\n", (int)getpid(), (long long)time(nullptr));
    // One write, so lines of overlapping starts never mix.
    if (write(fd, szLine, iLen) != iLen)
        perror("service.starts");
    close(fd);
}

static void TouchHeartbeat()
{
    int fd = open(HEARTBEAT_FILE, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    futimens(fd, nullptr);
    close(fd);
}

int main()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    signal(SIGTERM, SIG_DFL);

    mkdir(CFG_DIR, 0755);
    RecordStart();
    for (;;) {
        if (access(EXIT_FILE, F_OK) == 0)
            return 0;
        if (access(NO_HEARTBEAT_FILE, F_OK) != 0)
            TouchHeartbeat();
        sleep(HEARTBEAT_INTERVAL_SECONDS);
    }
}
