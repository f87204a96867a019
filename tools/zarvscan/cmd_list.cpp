/*
 * zarvscan list: USB scanners by vendor (and product), network scanners by
 * address with their summary and capabilities.
 */
#include "common.h"

#include <cstring>
#include <iostream>

namespace zarvscan {

using zarv::client::hex4;

namespace {

// An attribute answer's <value> text, or the whole answer when it has none.
std::string attributeValue(const std::string& answer) {
    auto open = answer.find("<value>");
    auto close = answer.find("</value>");
    // An answer that lacks either tag, or whose first closing tag stands before its first opening
    // one, comes back whole, so the subtraction below cannot go negative. For
    // "<value>idle</value>", open is 0 and close 11; past the 7-character tag open becomes 7, and
    // substr(7, 4) gives "idle".
    if (open == std::string::npos || close == std::string::npos || close < open) return answer;
    open += std::strlen("<value>");
    return answer.substr(open, close - open);
}

// Summary and capabilities of one network scanner. Adds to `out`; returns the exit code of this scanner.
int describeNetwork(Session& s, const std::string& address, bool text, json& out) {
    ZarvSocket sock = zarv::client::scannerSocket(address);
    out["address"] = address;
    auto summary = s.client().attributeQuery(sock, OSL_CMD_SUMMARY);
    // No reply from the daemon ends this scanner with kExitDaemon, which cmdList takes as the
    // signal to stop. An error status from the scanner is a normal reply: it goes into the JSON
    // and the capabilities are still asked for.
    if (!summary) return transportFailure("summary of " + address, summary.error());
    std::string answer(summary->answer.begin(), summary->answer.end());
    out["summary"] = statusJson(summary->result);
    if (summary->result == SANE_STATUS_GOOD) {
        out["summary"]["answer"] = answer;
        out["summary"]["value"] = attributeValue(answer);
    }
    // networkCapabilities has already printed the message and fills out["capabilities"] itself, so
    // only the exit code is left to return here.
    auto caps = networkCapabilities(s.client(), address, out);
    if (!caps) return kExitDaemon;
    // The two results are judged together: only when both are SANE_STATUS_IO_ERROR is the address
    // reported as having no scanner.
    int rc = networkAnswers(address, {{"summary", summary->result}, {"capabilities", caps->result}});
    if (text) {
        std::cout << "net " << address << "\n";
        if (summary->result == SANE_STATUS_GOOD) std::cout << "  summary: " << printable(attributeValue(answer)) << "\n";
        if (caps->result == SANE_STATUS_GOOD) std::cout << "  capabilities: " << capabilitiesText(caps->devPro) << "\n";
    }
    return rc;
}

struct ListArgs {
    std::vector<std::string> usb, net;
};

int cmdList(const Options& o, const std::vector<std::string>& usbIds, const std::vector<std::string>& addresses) {
    if (usbIds.empty() && addresses.empty())
        return fail(kExitUsage, "list: name a USB vendor (--usb VID[:PID]) or a network scanner (--net ADDRESS)");
    auto s = openSession(o);
    if (!s) return kExitDaemon;
    json doc = {{"usb", json::array()}, {"network", json::array()}};
    int rc = kExitOk;
    for (auto& text : usbIds) {
        // Dereferenced without a test because kUsbIdCheck ran the same parser on this text when
        // the command line was read.
        UsbId id = *parseUsbId(text);
        int count = 0;
        // An ID that matches nothing is still a success: it gives an empty list and leaves rc
        // alone. Only a daemon that does not answer ends the command.
        auto found = findUsb(*s, id, count);
        if (!found) return kExitDaemon;
        json entry = {{"match", usbIdText(id)}, {"count", count}, {"devices", json::array()}};
        for (auto& d : *found) entry["devices"].push_back(deviceJson(d));
        doc["usb"].push_back(entry);
        if (o.json) continue;
        std::cout << "usb " << usbIdText(id) << ": " << found->size() << " scanner(s)\n";
        for (auto& d : *found)
            std::cout << "  " << hex4(d.vid) << ":" << hex4(d.pid) << "  \"" << printable(d.manufacturer) << "\"  \""
                      << printable(d.product) << "\"  serial \"" << printable(d.serial) << "\"  handle " << d.fd
                      << "\n";
    }
    for (auto& address : addresses) {
        json entry;
        int r = describeNetwork(*s, address, !o.json, entry);
        // Without the daemon the remaining addresses would fail too, so the command ends here and
        // prints no JSON document. Any other failure is remembered while the loop goes on; a later
        // good scanner does not reset it, and a later failing one replaces it.
        if (r == kExitDaemon) return r;
        if (r != kExitOk) rc = r;
        doc["network"].push_back(entry);
    }
    if (o.json) printJson(doc);
    return rc;
}

} // namespace

Subcommand addList(CLI::App& app, const Options& o) {
    auto args = std::make_shared<ListArgs>();
    auto* list = app.add_subcommand("list", "list USB scanners by vendor (and product) and network scanners by address");
    list->add_option("-u,--usb", args->usb, "USB scanners with this vendor ID (and product ID), in hex; repeatable")
        ->check(kUsbIdCheck);
    list->add_option("-n,--net", args->net, "network scanner at this IPv4 address: its summary and capabilities; repeatable")
        ->check(CLI::ValidIPV4);
    list->footer(kExitHelp);
    // The options are bound to the fields of *args and filled in after this function has returned,
    // so the callback holds a shared_ptr copy to keep them alive. `o` is held by reference and
    // must outlive the returned Subcommand.
    return {list, [&o, args] { return cmdList(o, args->usb, args->net); }};
}

} // namespace zarvscan
