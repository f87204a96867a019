/*
 * A scanned page on its way out: its spool file, what the record replies
 * said reached it, and where it was copied.
 */
#ifndef ZARVSCAN_PAGECOPY_H
#define ZARVSCAN_PAGECOPY_H

#include <filesystem>
#include <string>

#include "pagenames.h"

namespace zarvscan {

struct PageFile {
    std::string spool;       // the daemon's spool file
    long long expected = 0;  // bytes the record replies say reached it
    bool incomplete = false; // some of its data did not reach it
    std::filesystem::path out; // where it was copied
    long long bytes = -1;    // what was copied; -1: not copied
};

// Copies a finished page out of its spool file to its page file (number
// from 1), and says so unless the output is JSON. A page that received no
// data (the job ended or failed right after its begin) is not copied.
// False when the copy failed.
bool copyPage(PageFile& page, const PageNames& names, int number, bool json);

} // namespace zarvscan

#endif
