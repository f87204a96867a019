/*
 * The device-variant marker check; only the marker's existence counts, not
 * its kind or contents.
 */
#include "zarvvariant.h"

#include <unistd.h>

#include <cstdio>

#include "zarvpaths.h"

bool bIsKW = false;

bool CheckIsKW()
{
    char path[ZARV_KW_MARKER_PATH_LEN];
    snprintf(path, sizeof(path), ZARV_KW_MARKER_FMT, ZARV_SCAN_DIR);
    bIsKW = access(path, F_OK) == 0;
    return bIsKW;
}
