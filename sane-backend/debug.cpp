/*
 * The backend's debug output on standard error, as SANE backends give it:
 * SANE_DEBUG_ZARV=N shows messages up to level N (1 failures, 2 the job's
 * course, 3 every call, 4 every record reply).
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "backend.h"

namespace zarv::sane {

namespace {
int s_level = 0;
} // namespace

void initDebug()
{
    if (const char* level = std::getenv("SANE_DEBUG_ZARV"))
        s_level = std::atoi(level);
}

void dbg(int level, const char* fmt, ...)
{
    if (level > s_level)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "[zarv] %s\n", line);
}

SANE_Status toSane(int daemonStatus)
{
    if (daemonStatus >= SANE_STATUS_GOOD && daemonStatus <= SANE_STATUS_ACCESS_DENIED)
        return static_cast<SANE_Status>(daemonStatus);
    return SANE_STATUS_IO_ERROR;
}

} // namespace zarv::sane
