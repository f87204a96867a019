/*
 * Ends the process unless process 1 is bwrap, creates the scan directory, and later switches a
 * marker file in it on or off. requireSandbox has to run first, since setMarker creates the file
 * but not its directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "zarvpaths.h"

namespace fuzzin {

void requireSandbox()
{
    char exe[4096];
    // readlink adds no terminator, so one byte stays free for it; an unreadable link leaves base
    // null and counts as outside.
    ssize_t n = readlink("/proc/1/exe", exe, sizeof(exe) - 1);
    if (n > 0)
        exe[n] = '\0';
    const char* base = n > 0 ? strrchr(exe, '/') : nullptr;
    if (base == nullptr || strcmp(base + 1, "bwrap") != 0) {
        fprintf(stderr, "this fuzz target runs only inside scripts/sandbox (see scripts/fuzz)\n");
        exit(2);
    }
    // The scan directory, as the package installs it.
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "mkdir -p '%s'", ZARV_SCAN_DIR);
    if (system(cmd) != 0) {
        fprintf(stderr, "cannot create the scan directory\n");
        exit(2);
    }
}

void setMarker(bool present)
{
    // Starts at -1, which matches neither state, so the first call acts.
    static int s_present = -1;
    if (s_present == static_cast<int>(present))
        return;
    char path[512];
    snprintf(path, sizeof(path), ZARV_KW_MARKER_FMT, ZARV_SCAN_DIR);
    if (present) {
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    } else {
        unlink(path);
    }
    s_present = present;
}

} // namespace fuzzin
