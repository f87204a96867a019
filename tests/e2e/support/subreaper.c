/*
 * zarv-subreaper COMMAND [ARG]...: runs COMMAND as a child subreaper.
 *
 * The e2e fixture collects the exit statuses of the daemon's processes, which
 * are orphaned by design (the daemon forks into the background), so it makes
 * itself a child subreaper. qemu's user emulation refuses that request on the
 * emulated program's behalf; this host program makes it before exec'ing the
 * emulated test (the attribute survives exec), and the fixture finds it set.
 */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: zarv-subreaper COMMAND [ARG]...\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("zarv-subreaper: PR_SET_CHILD_SUBREAPER");
        return 126;
    }
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
