/*
 * The progress line of a scan on a terminal: the page and the bytes
 * received so far, of the page's size where it is known (an uncompressed
 * page), rewritten in place; nothing when it is off.
 */
#ifndef ZARVSCAN_PROGRESS_H
#define ZARVSCAN_PROGRESS_H

#include <cstddef>

namespace zarvscan {

class Progress {
public:
    explicit Progress(bool on) : on_(on) {}
    bool on() const { return on_; }
    // `pageSize` -1: not known.
    void show(size_t page, long long pageBytes, long long pageSize, long long total);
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
