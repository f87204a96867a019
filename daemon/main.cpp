/*
 * Entry of ZarvScanDaemon: detach into the background, install the stop
 * signal, and run the command server until SIGQUIT.
 *
 * After detaching, descriptors 0, 1 and 2 are reopened on /dev/null rather
 * than left closed: otherwise the next socket, spool file or device node
 * would get one of them, and a device handle 0 is refused by the USB layer.
 */
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemonHelper.h"

static const char ZARV_FORK_ERROR[] = "fork error";
static const char ZARV_SETSID_ERROR[] = "setsid error";
static const char ZARV_NULL_DEVICE[] = "/dev/null";
static const char ZARV_ROOT_DIR[] = "/";

static void startupFail(const char *message)
{
    printf("%s\n", message);
    exit(1);
}

/* Forks; the parent leaves with status 0, the child returns. */
static void forkAndLeaveParent()
{
    pid_t pid = fork();
    if (pid < 0)
        startupFail(ZARV_FORK_ERROR);
    if (pid > 0)
        exit(0);
}

/* The standard descriptors stay inheritable (no O_CLOEXEC): they stand in
 * for the closed terminal in every process of the tree. */
static void standardDescriptorsToNull()
{
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    int fd = open(ZARV_NULL_DEVICE, O_RDWR);
    while (fd >= 0 && fd < STDERR_FILENO)
        fd = dup(fd);
}

void create_daemon()
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    forkAndLeaveParent();
    if (setsid() < 0)
        startupFail(ZARV_SETSID_ERROR);
    forkAndLeaveParent();
    if (chdir(ZARV_ROOT_DIR) < 0) {
        /* "/" always exists; nothing depends on the working directory. */
    }
    standardDescriptorsToNull();
    umask(0);
    signal(SIGCHLD, SIG_IGN);
}

void handler(int sig)
{
    (void)sig;
    flag = 0;
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    create_daemon();

    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: SIGQUIT must interrupt accept and recv */
    if (sigaction(SIGQUIT, &sa, nullptr) < 0)
        exit(0);

    mainProc();
    return 0;
}
