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

constexpr const char ZARV_SCAN_DIR[] = "/opt/kelmot/kelmot-printer-q227//scan";

/* The variant marker inside the scan directory; only its existence counts. */
constexpr const char ZARV_KW_MARKER_FMT[] = "%s/kw_ctrl.cfg";
constexpr size_t ZARV_KW_MARKER_PATH_LEN = 256;

#endif
