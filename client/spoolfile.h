/*
 * A job's spool files as a client sees them: their names and the kind of
 * page data they hold.
 */
#ifndef ZARV_CLIENT_SPOOLFILE_H
#define ZARV_CLIENT_SPOOLFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarv::client {

// The spool file of page `page` (from 0) of the job with base name `base`.
std::string spoolPath(std::string_view base, int page);

// Whether page data begins as a JPEG file does (FF D8 FF).
bool looksLikeJpeg(const uint8_t* data, size_t n);

} // namespace zarv::client

#endif
