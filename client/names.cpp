/*
 * Names and texts for messages.
 */
#include "names.h"

#include <cstdio>
#include <iterator>

#include "commDef.h"

namespace zarv::client {

// Numeric codes become fixed texts here, two lookups by indexing a table and two by a switch. A
// value outside the known ones gives a fallback text, so callers can print the result without a
// null check. The texts are string literals that callers must not free; hex4 builds a string of
// its own.
const char* saneStatusName(int status) {
    static const char* const names[] = {
        "SANE_STATUS_GOOD", "SANE_STATUS_UNSUPPORTED", "SANE_STATUS_CANCELLED",
        "SANE_STATUS_DEVICE_BUSY", "SANE_STATUS_INVAL", "SANE_STATUS_EOF",
        "SANE_STATUS_JAMMED", "SANE_STATUS_NO_DOCS", "SANE_STATUS_COVER_OPEN",
        "SANE_STATUS_IO_ERROR", "SANE_STATUS_NO_MEM", "SANE_STATUS_ACCESS_DENIED",
    };
    // status is signed, so both bounds are needed: -1 would read before the table. With 12 names
    // the last valid status is 11.
    if (status < 0 || status >= static_cast<int>(std::size(names))) return "unknown status";
    return names[status];
}

const char* scanStatusName(int st) {
    switch (st) {
    case SCAN_STATUS_OPERATION_CONTINUOUS: return "page data";
    case SCAN_STATUS_END_OF_DATA: return "end of data";
    case SCAN_STATUS_ABORTED_OUT_OF_MEMORY: return "aborted: out of memory";
    case SCAN_STATUS_ABORTED_BY_REQUEST: return "aborted by request";
    case SCAN_STATUS_ABORTED_BY_DEVICE: return "aborted by device";
    case SCAN_STATUS_ABORTED_PAPER_JAM: return "aborted: paper jam";
    case SCAN_STATUS_END_OF_PAGE: return "end of page";
    case SCAN_STATUS_BEGIN_OF_SCAN: return "begin of scan";
    case SCAN_STATUS_BEGIN_OF_PAGE: return "begin of page";
    }
    return "unknown scan status";
}

const char* adfStatusName(int st) {
    switch (st) {
    case ADF_STATUS_EMPTY: return "empty";
    case ADF_STATUS_LOADED: return "loaded";
    case ADF_STATUS_PAPER_JAM: return "paper jam";
    }
    return "unknown feeder status";
}

const char* commandName(uint32_t code) {
    static const char* const names[] = {
        "the USB scanner search", "the device open", "the device close", "the endpoint halt clear",
        "the endpoint reset", "the scan start", "the scan abort", "the lock", "the unlock",
        "the feeder status", "the power-on", "the scan sizes", "the device properties",
        "the attribute query", "the network scan start", "the network scan abort",
        "the network feeder status", "the network scanner's capabilities", "the device reopen",
        "the file delete",
    };
    // The build stops when the number of names and of command codes differ, but the order is not
    // checked: each name must stand at the index of its code.
    static_assert(std::size(names) == CMD_CODE_COUNT);
    return code < std::size(names) ? names[code] : "an unknown command";
}

// The mask keeps the low 16 bits, so the text has four digits for any int: 0x12345 gives 2345 and
// -1 gives ffff.
std::string hex4(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

} // namespace zarv::client
