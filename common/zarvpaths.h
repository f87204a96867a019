/*
 * Fixed paths of the package shared by the USB layer and the daemon.
 *
 * The scan directory keeps its doubled slash: it is the text the package
 * stores, and file names formed from it (spool files, the variant marker)
 * carry it as well.
 */
#ifndef ZARV_PATHS_H
#define ZARV_PATHS_H

#include <cstddef>
#include <string_view>

constexpr const char ZARV_SCAN_DIR[] = "/opt/kelmot/kelmot-printer-q227//scan";

/* The variant marker inside the scan directory; only its existence counts. */
constexpr const char ZARV_KW_MARKER_FMT[] = "%s/kw_ctrl.cfg";
constexpr size_t ZARV_KW_MARKER_PATH_LEN = 256;
/* Its own name, which the daemon's deletions pass over. */
constexpr const char ZARV_KW_MARKER_NAME[] = "kw_ctrl.cfg";
static_assert(std::string_view(ZARV_KW_MARKER_FMT).starts_with("%s/") &&
                  std::string_view(ZARV_KW_MARKER_FMT).substr(3) == ZARV_KW_MARKER_NAME,
              "the marker lies directly in the scan directory, under its own name");

#endif
