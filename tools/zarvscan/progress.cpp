/*
 * The progress line, written to standard output.
 */
#include "progress.h"

#include <cstdio>

namespace zarvscan {

void Progress::show(size_t page, long long pageBytes, long long pageSize, long long total) {
    if (!on_ || (shown_ && page == page_ && total == total_)) return;
    page_ = page;
    total_ = total;
    // A page larger than its size said is no page of that size after all.
    if (pageSize > 0 && pageBytes <= pageSize)
        std::fprintf(stdout, "\r\033[Kscanning: page %zu, %lld of %lld bytes (%lld%%, %lld in all)", page, pageBytes,
                     pageSize, pageBytes * 100 / pageSize, total);
    else
        std::fprintf(stdout, "\r\033[Kscanning: page %zu, %lld bytes (%lld in all)", page, pageBytes, total);
    std::fflush(stdout);
    shown_ = true;
}

void Progress::clear() {
    if (!on_ || !shown_) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    shown_ = false;
    total_ = -1;
}

} // namespace zarvscan
