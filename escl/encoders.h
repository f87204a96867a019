/*
 * The encoders behind a page's conversion: each takes the page's lines in
 * the output mode's layout, one at a time, and writes its document to an
 * Output as it goes, so no page is held whole. JPEG with libjpeg-turbo; PNG
 * framed by libpng with its rows deflated in bands on zlib by a few threads.
 */
#ifndef ZARV_ESCL_ENCODERS_H
#define ZARV_ESCL_ENCODERS_H

#include <cstdint>
#include <memory>

#include "pages.h"

namespace zarv::escl {

class LineEncoder
{
public:
    virtual ~LineEncoder() = default;
    virtual bool line(const uint8_t* row) = 0; // one line in the output mode's layout
    virtual bool end() = 0;
};

std::unique_ptr<LineEncoder> makeJpegEncoder(const PageShape& shape, Output out);
std::unique_ptr<LineEncoder> makePngEncoder(const PageShape& shape, Output out);

} // namespace zarv::escl

#endif
