/*
 * Builds a test's bus, daemon and client connection step by step, handing results back through
 * pointers because gtest's fatal assertions need functions that return void.
 */
#include "scan_bed.h"

namespace zarv::e2e {

void ScanBed::TearDown()
{
    client.close();
    daemon.reset(); // the daemon goes before the bus it talks to
    bus.reset();
}

usbsim::Bus& ScanBed::simBus()
{
    if (!bus)
        bus = std::make_unique<usbsim::Bus>();
    return *bus;
}

void ScanBed::startDaemon(DaemonOptions options)
{
    // Must be read before the options are moved into the daemon below.
    if (options.preloadBridge)
        simBus();
    daemon = std::make_unique<Daemon>(std::move(options));
    ASSERT_TRUE(daemon->start()) << daemon->error();
}

void ScanBed::connectClient()
{
    ASSERT_TRUE(daemon) << "no daemon to connect to";
    auto c = daemon->connect(kBedWait);
    ASSERT_TRUE(c.ok()) << client::describe(c.error());
    client = std::move(c).value();
}

// `handle` stays -1 unless exactly one device matches.
void ScanBed::findScanner(uint16_t vid, uint16_t pid, int* handle)
{
    *handle = -1;
    auto found = client.findDevices(vid, pid, true);
    ASSERT_TRUE(found.ok()) << client::describe(found.error());
    ASSERT_EQ(found->count, 1);
    *handle = found->devices[0].fd;
    ASSERT_GT(*handle, 0);
}

void ScanBed::soleConnection(pid_t* pid)
{
    *pid = 0;
    ASSERT_TRUE(daemon->waitForConnectionCount(1, kBedWait));
    auto conns = daemon->connectionProcesses();
    // The list is read afresh after the wait, so a connection that ended in between fails here
    // instead of indexing an empty list.
    ASSERT_EQ(conns.size(), 1u);
    *pid = conns[0];
}

} // namespace zarv::e2e
