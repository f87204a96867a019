/*
 * The progress line of a scan on a terminal: the page and the bytes
 * received so far, rewritten in place; nothing when it is off.
 */
#ifndef ZARVSCAN_PROGRESS_H
#define ZARVSCAN_PROGRESS_H

#include <cstddef>

namespace zarvscan {

class Progress {
public:
    explicit Progress(bool on) : on_(on) {}
    void show(size_t page, long long pageBytes, long long total);
    // Removes the line, so that a message can take its place.
    void clear();

private:
    bool on_;
    bool shown_ = false;
    size_t page_ = 0;
    long long total_ = 0;
};

} // namespace zarvscan

#endif
