/*
 * The bed the e2e fixtures stand on: the simulated usbfs bus with the
 * scanners a test puts on it, the real daemon beside it, and a client
 * connection to the daemon. A fixture's SetUp takes the steps it needs in
 * this order (scanners, daemon, client, the scanner's handle); TearDown
 * takes the bed down the other way round: the client, the daemon, then the
 * bus the daemon talks to.
 *
 * The steps that can fail assert: call them with ASSERT_NO_FATAL_FAILURE.
 */
#ifndef ZARV_E2E_SCAN_BED_H
#define ZARV_E2E_SCAN_BED_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "usbsim.h"

namespace zarv::e2e {

constexpr milliseconds kBedWait{5000}; // for the daemon's connection

// A scanner on bus 1 at `address`, with its IDs and serial number.
inline usbsim::DeviceConfig scannerConfig(uint16_t vid, uint16_t pid, std::u16string serial, int address = 2)
{
    usbsim::DeviceConfig c;
    c.vid = vid;
    c.pid = pid;
    c.serial = std::move(serial);
    c.address = address;
    return c;
}

// The same with the maker's and the model's names, as the product has them.
inline usbsim::DeviceConfig namedScannerConfig(uint16_t vid, uint16_t pid, std::u16string serial,
                                               int address = 2)
{
    usbsim::DeviceConfig c = scannerConfig(vid, pid, std::move(serial), address);
    c.manufacturer = u"Kelmot";
    c.product = u"Q227 Scanner";
    return c;
}

class ScanBed : public ::testing::Test
{
protected:
    void TearDown() override;

    // The bus, made on first use. The ioctl bridge connects to it when the
    // daemon starts, so it comes before the daemon.
    usbsim::Bus& simBus();
    usbsim::Device& addScanner(const usbsim::DeviceConfig& config) { return simBus().add(config); }

    // Starts the daemon (making the bus first when the bridge is preloaded).
    void startDaemon(DaemonOptions options = {});
    // Connects `client` to the daemon.
    void connectClient();
    // The handle of the one scanner `vid`:`pid` that the client finds.
    void findScanner(uint16_t vid, uint16_t pid, int* handle);
    // The one connection process of the daemon.
    void soleConnection(pid_t* pid);

    std::unique_ptr<usbsim::Bus> bus;
    std::unique_ptr<Daemon> daemon;
    client::Client client;
};

} // namespace zarv::e2e

#endif
