/*
 * A scanned page on its way out: its spool file, what the record replies
 * said reached it, and where it was copied.
 *
 * The spool file holds the scanner's page data as it came: a JPEG file, or
 * raw rows of the scan area (1-bit lineart with 1 for black, 8-bit grey or
 * 24-bit RGB). A JPEG page gets the scan resolution as its JFIF density
 * where the scanner left it out; raw rows become a PNM image where the name
 * asks for one, or are written as they came with their geometry said on
 * stderr.
 */
#ifndef ZARVSCAN_PAGECOPY_H
#define ZARVSCAN_PAGECOPY_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pagenames.h"

namespace zarvscan {

// What the scan asked for: the rows of an uncompressed page follow from it.
struct PageShape {
    unsigned width = 0, height = 0; // pixels
    int depth = 24;                 // 1, 8 or 24 bits per pixel
    unsigned xRes = 300, yRes = 300;
};
size_t rawBytesPerLine(const PageShape& s);
size_t rawPageSize(const PageShape& s);

struct PageFile {
    std::string spool;       // the daemon's spool file
    long long expected = 0;  // bytes the record replies say reached it
    bool incomplete = false; // some of its data did not reach it
    std::filesystem::path out; // where it was copied
    long long bytes = -1;    // what was copied; -1: not copied
    PageKind kind = PageKind::Raw;
    unsigned rows = 0;       // raw and PNM pages: whole rows copied
};

// Copies a finished page out of its spool file to its page file (number
// from 1), and says so unless the output is JSON. A page that received no
// data (the job ended or failed right after its begin) is not copied.
// False when the copy failed.
bool copyPage(PageFile& page, const PageNames& names, int number, const PageShape& shape, bool json);

// The JFIF density of a JPEG file: set to `xRes` x `yRes` dots per inch
// when it gives none (no unit, or a zero), a JFIF header put in when there
// is none. Any other file is left as it is.
void setJpegDensity(std::vector<uint8_t>& jpeg, unsigned xRes, unsigned yRes);

} // namespace zarvscan

#endif
