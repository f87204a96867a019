// What every benchmark program does before it measures: make sure it runs
// inside the sandbox, and start the usbfs stand-in with its one scanner.
#pragma once

#include <memory>
#include <string>

#include "daemon_fixture.h"
#include "usbsim.h"

namespace zarv::bench {

// Exits with status 2 and a message naming `rerun` (how to start the program
// through bench/run) unless this process runs inside scripts/sandbox.
void requireSandbox(const char* program, const char* rerun);

// The usbfs stand-in with one Kelmot scanner of the given product name and
// serial number, transfer log off (benchmarks move far too many transfers
// to keep them). The bus must exist before the daemon starts, since the
// daemon's bridge connects to it, and must go after the daemon. Exits with
// status 1 when the stand-in cannot start.
struct ScannerBus {
    std::unique_ptr<usbsim::Bus> bus;
    usbsim::Device* scanner = nullptr;
};
ScannerBus startScannerBus(const char* program, uint16_t vid, uint16_t pid, std::u16string serial,
                           std::u16string product = u"Q227");

// Stops the daemon; false, with the reports printed, when a daemon process
// wrote a sanitizer report (the benchmarks run with failOnSanitizerReport
// off, since there is no test to fail).
bool stopDaemonClean(const char* program, zarv::e2e::Daemon& daemon);

} // namespace zarv::bench
