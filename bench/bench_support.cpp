/*
 * Setup and teardown shared by the benchmark programs. The sandbox check and the scanner start end
 * the process on failure, so callers need no error path; the daemon stop returns a bool that
 * callers turn into their exit status.
 */
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zarv::bench {

void requireSandbox(const char* program, const char* rerun) {
    if (zarv::e2e::insideSandbox()) return;
    std::fprintf(stderr, "%s: run inside scripts/sandbox (%s)\n", program, rerun);
    std::exit(2);
}

ScannerBus startScannerBus(const char* program, uint16_t vid, uint16_t pid, std::u16string serial,
                           std::u16string product) {
    ScannerBus bed;
    try {
        bed.bus = std::make_unique<usbsim::Bus>();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: usbfs stand-in: %s\n", program, e.what());
        std::exit(1);
    }
    usbsim::DeviceConfig config;
    config.vid = vid;
    config.pid = pid;
    config.manufacturer = u"Kelmot";
    config.product = std::move(product);
    config.serial = std::move(serial);
    // The bus lives on the heap, so moving the returned struct does not move it and this pointer
    // stays good.
    bed.scanner = &bed.bus->add(config);
    bed.scanner->setLogging(false);
    return bed;
}

bool stopDaemonClean(const char* program, zarv::e2e::Daemon& daemon) {
    daemon.stop();
    // Read after the stop, since a sanitizer can write its report, such as one on leaks, only as a
    // process exits.
    std::string reports = daemon.sanitizerReports();
    if (reports.empty()) return true;
    std::fprintf(stderr, "%s: sanitizer reports from daemon processes:\n%s", program, reports.c_str());
    return false;
}

} // namespace zarv::bench
