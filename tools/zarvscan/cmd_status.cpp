/*
 * zarvscan status: a USB scanner's feeder status and device properties, or
 * a network scanner's feeder status and capabilities.
 */
#include "common.h"

#include <cstdio>
#include <iostream>

namespace zarvscan {

using zarv::client::hex4;

namespace {

// The numeric fields stay numbers in the JSON; only the version becomes a string, so major 2 and
// minor 1 give "2.1".
json propertiesJson(const ResScanDeviceProperties& p) {
    return {{"version", std::to_string(p.majorVersion) + "." + std::to_string(p.minorVersion)},
            {"customStr", p.customStr},
            {"compression", p.compression},
            {"boundery24", p.boundery24},
            {"boundery8", p.boundery8},
            {"supportProcessing", p.supportProcessing},
            {"deviceCaps", p.deviceCaps},
            {"sources", p.sources}};
}

int cmdStatusUsb(const Options& o, Session& s, const UsbId& id, const std::string& serial) {
    int rc = kExitOk;
    // When nothing matches or the daemon is silent, pickUsb has printed the message and set rc, so
    // rc is returned as it stands. The handle in dev->fd belongs to the session, which closes it
    // at its end.
    auto dev = pickUsb(s, id, serial, rc);
    if (!dev) return rc;
    Client& c = s.client();
    json doc = {{"usb", deviceJson(*dev)}};
    auto feeder = c.feederStatus(dev->fd);
    // A missing reply ends the command before anything is written to stdout. An error status does
    // not: it is recorded in doc and rc, and the properties are still asked for.
    if (!feeder) return transportFailure("feeder status", feeder.error());
    doc["feeder"] = statusJson(feeder->result);
    if (feeder->result == SANE_STATUS_GOOD)
        doc["feeder"]["feeder"] = zarv::client::adfStatusName(feeder->st);
    else
        rc = fail(kExitStatus, "feeder status: " + statusText(feeder->result));
    auto props = c.deviceProperties(dev->fd);
    if (!props) return transportFailure("device properties", props.error());
    // The status is stored first and the properties are merged into the same object, so a failed
    // query still leaves "result" and "status" under "properties". A good answer here does not
    // clear an rc set by the feeder query.
    doc["properties"] = statusJson(props->result);
    if (props->result == SANE_STATUS_GOOD)
        doc["properties"].update(propertiesJson(props->st));
    else
        rc = fail(kExitStatus, "device properties: " + statusText(props->result));
    // Both forms of output return the same rc, and errors have already gone to stderr, so the JSON
    // on stdout stays parseable.
    if (o.json) {
        printJson(doc);
        return rc;
    }
    std::cout << "usb " << hex4(dev->vid) << ":" << hex4(dev->pid) << "  \"" << printable(dev->manufacturer)
              << "\"  \"" << printable(dev->product) << "\"  serial \"" << printable(dev->serial) << "\"\n";
    if (feeder->result == SANE_STATUS_GOOD)
        std::cout << "  feeder: " << zarv::client::adfStatusName(feeder->st) << "\n";
    if (props->result == SANE_STATUS_GOOD) {
        const auto& p = props->st;
        char line[160];
        // The casts give each %u and %x the unsigned int it expects, whatever the width of the
        // field. snprintf cuts the line at the buffer's size instead of writing past it.
        std::snprintf(line, sizeof line,
                      "  properties: version %u.%u, compression %u, sources 0x%02x, device caps 0x%04x, "
                      "processing 0x%x\n",
                      unsigned(p.majorVersion), unsigned(p.minorVersion), unsigned(p.compression),
                      unsigned(p.sources), unsigned(p.deviceCaps), unsigned(p.supportProcessing));
        std::cout << line;
    }
    return rc;
}

int cmdStatusNet(const Options& o, Session& s, const std::string& address) {
    ZarvSocket sock = zarv::client::scannerSocket(address);
    Client& c = s.client();
    json doc = {{"address", address}};
    auto feeder = c.networkFeederStatus(sock);
    if (!feeder) return transportFailure("feeder status of " + address, feeder.error());
    doc["feeder"] = statusJson(feeder->result);
    // No message for an error status yet: networkAnswers needs both results before it can tell a
    // scanner that refuses from an address where none answers.
    if (feeder->result == SANE_STATUS_GOOD) doc["feeder"]["feeder"] = zarv::client::adfStatusName(feeder->st);
    // Adds "capabilities" to doc. Nullopt means that the daemon gave no reply, already reported;
    // an error status from the scanner comes back as a value and is judged in the next step.
    auto caps = networkCapabilities(c, address, doc);
    if (!caps) return kExitDaemon;
    // With feeder status GOOD and capabilities failing, this gives kExitStatus and one message;
    // with SANE_STATUS_IO_ERROR for both it gives kExitNoScanner. The output below is printed in
    // either case.
    int rc = networkAnswers(address, {{"feeder status", feeder->result}, {"capabilities", caps->result}});
    if (o.json) {
        printJson(doc);
        return rc;
    }
    std::cout << "net " << address << "\n";
    if (feeder->result == SANE_STATUS_GOOD) std::cout << "  feeder: " << zarv::client::adfStatusName(feeder->st) << "\n";
    if (caps->result == SANE_STATUS_GOOD) std::cout << "  capabilities: " << capabilitiesText(caps->devPro) << "\n";
    return rc;
}

struct StatusArgs {
    std::string usb, serial, net;
};

int cmdStatus(const Options& o, const StatusArgs& a) {
    if (a.usb.empty() && a.net.empty()) return fail(kExitUsage, "status: name a scanner, --usb VID[:PID] or --net ADDRESS");
    auto s = openSession(o);
    if (!s) return kExitDaemon;
    // parseUsbId is evaluated only when --usb was given, and its text has then passed kUsbIdCheck,
    // so the dereference holds. The parser refuses --usb together with --net, so the order of this
    // test does not decide between two scanners.
    return a.usb.empty() ? cmdStatusNet(o, *s, a.net) : cmdStatusUsb(o, *s, *parseUsbId(a.usb), a.serial);
}

} // namespace

Subcommand addStatus(CLI::App& app, const Options& o) {
    auto args = std::make_shared<StatusArgs>();
    auto* status = app.add_subcommand("status", "feeder status and device properties of a USB scanner, or feeder "
                                                "status and capabilities of a network scanner");
    auto* stUsb = status->add_option("-u,--usb", args->usb, "the USB scanner: vendor ID and product ID in hex")->check(kUsbIdCheck);
    // Without --usb the parser rejects --serial, so a serial number is never silently ignored for
    // a network scanner.
    status->add_option("-s,--serial", args->serial, "the USB scanner with this serial number")->needs(stUsb);
    status->add_option("-n,--net", args->net, "the network scanner at this IPv4 address")->check(CLI::ValidIPV4)->excludes(stUsb);
    status->footer(kExitHelp);
    // Copying the shared_ptr keeps the parsed values alive until the command runs; `o` is only
    // referenced and must live as long.
    return {status, [&o, args] { return cmdStatus(o, *args); }};
}

} // namespace zarvscan
