/*
 * Spool file names and page-data kinds.
 */
#include "spoolfile.h"

namespace zarv::client {

std::string spoolPath(std::string_view base, int page) {
    return std::string(base) + "_" + std::to_string(page) + ".tmp";
}

bool looksLikeJpeg(const uint8_t* data, size_t n) {
    return n >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

} // namespace zarv::client
