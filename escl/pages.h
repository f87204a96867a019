/*
 * A scanned page on its way to the client: the bytes of the daemon's spool
 * file go in as they arrive, the document the client asked for comes out as
 * it is made, so a page is never held whole as pixels.
 *
 * A page arrives raw (in the form the job asked for) or as JPEG. A JPEG page
 * of the asked size and colour kind goes out unchanged when JPEG is asked
 * for; every other page is decoded line by line (libjpeg-turbo) and encoded
 * again: JPEG with libjpeg-turbo, PNG framed by libpng and its rows
 * deflated in bands on zlib by a few threads, PDF with libharu (its
 * page image is the JPEG, so a PDF page holds the compressed page, never
 * its pixels).
 */
#ifndef ZARV_ESCL_PAGES_H
#define ZARV_ESCL_PAGES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "escldoc.h"

namespace zarv::escl {

// Where the made document goes; false: the client is gone.
using Output = std::function<bool(const uint8_t*, size_t)>;

struct PageShape {
    int width = 0, height = 0; // pixels
    int dpi = 300;
    ColorMode mode = ColorMode::Rgb24; // of the output, and of a raw page as it arrives
};

int bytesPerLine(const PageShape& s);

class PageConverter {
public:
    PageConverter(const PageShape& shape, Format format, Output out);
    ~PageConverter();
    PageConverter(const PageConverter&) = delete;
    PageConverter& operator=(const PageConverter&) = delete;

    bool feed(const uint8_t* data, size_t n);
    // The page's data has ended (a short page is filled with white).
    bool finish();
    bool passedThrough() const; // the scanner's JPEG went out unchanged
    // The page as JPEG once finished, for a PDF made later; kept only when
    // asked (a PDF page lets its JPEG go once libharu has it).
    void keepJpeg(bool on);
    const std::vector<uint8_t>& jpeg() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// A PDF of JPEG pages, each page the image's size at its resolution.
struct PdfPage {
    std::vector<uint8_t> jpeg;
    int width = 0, height = 0, dpi = 300;
};
// The PDF's bytes, or empty when libharu failed.
std::vector<uint8_t> makePdf(const std::vector<const PdfPage*>& pages);

} // namespace zarv::escl

#endif
