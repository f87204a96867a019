/*
 * The backend's configuration file zarv.conf: one entry a line, '#' starts a
 * comment, blank lines are ignored.
 *
 *   usb VID [PID]     USB scanners to ask the daemon for (hexadecimal IDs,
 *                     with or without 0x); without PID every product of VID
 *   net ADDRESS       a network scanner at this IPv4 address
 *
 * A line that is none of these is reported and skipped; the rest still count.
 * An entry that repeats an earlier one adds nothing.
 */
#ifndef ZARV_SANE_ZARVCONF_H
#define ZARV_SANE_ZARVCONF_H

#include <string>
#include <string_view>
#include <vector>

namespace zarv::sane {

struct UsbEntry {
    int vid = 0;
    int pid = 0;
    bool matchPid = false; // false: every product of the vendor
};

struct Config {
    std::vector<UsbEntry> usb;
    std::vector<std::string> net; // dotted-quad addresses
    // "line N: why" for every line that was skipped
    std::vector<std::string> problems;
};

Config parseConfig(std::string_view text);

// The directories searched for zarv.conf, in order: those of SANE_CONFIG_DIR
// (colon separated; a trailing colon appends the defaults), else the
// current directory and /etc/sane.d.
std::vector<std::string> configDirs(const char* saneConfigDir);

} // namespace zarv::sane

#endif
