/*
 * zarvscan query: one attribute query to a network scanner, the answer as
 * received.
 */
#include "common.h"

#include <iostream>

namespace zarvscan {

namespace {

struct QueryKind {
    const char* name;
    OSL_CMD_TYPE type;
};
// The one list of accepted names: queryNames feeds it to the option's check and cmdQuery looks the
// type up in it, so a new row is enough to offer another query.
constexpr QueryKind kQueryKinds[] = {
    {"familytype", OSL_CMD_FAMILYTYPE}, {"getlist", OSL_CMD_GETLIST}, {"summary", OSL_CMD_SUMMARY}};

int cmdQuery(const Options& o, const std::string& address, const std::string& kind) {
    auto s = openSession(o);
    if (!s) return kExitDaemon;
    // Stands only if no name matches, which the IsMember check on --type rules out for values from
    // the command line.
    OSL_CMD_TYPE type = OSL_CMD_SUMMARY;
    for (auto& k : kQueryKinds)
        if (kind == k.name) type = k.type;
    auto r = s->client().attributeQuery(zarv::client::scannerSocket(address), type);
    if (!r) return transportFailure(kind + " query of " + address, r.error());
    std::string answer(r->answer.begin(), r->answer.end());
    if (o.json) {
        json doc = {{"address", address}, {"query", kind}};
        // Merged at the top level, so "result" and "status" sit beside "address" and "query", not
        // in an object of their own as in the list and status commands.
        doc.update(statusJson(r->result));
        doc["length"] = r->bufferLen;
        doc["answer"] = answer;
        printJson(doc);
    } else {
        // The answer as received, byte for byte.
        std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
        std::cout.flush();
    }
    // Checked after the output, so whatever came with an error status is still printed. The
    // message goes to stderr and leaves stdout holding the answer alone.
    if (r->result != SANE_STATUS_GOOD) return fail(kExitStatus, kind + " query of " + address + ": " + statusText(r->result));
    return kExitOk;
}

// Called while the option is being set up; the names come in table order.
std::vector<std::string> queryNames() {
    std::vector<std::string> names;
    for (const auto& k : kQueryKinds) names.push_back(k.name);
    return names;
}

struct QueryArgs {
    std::string net, type = "summary";
};

} // namespace

Subcommand addQuery(CLI::App& app, const Options& o) {
    auto args = std::make_shared<QueryArgs>();
    auto* query = app.add_subcommand("query", "send an attribute query to a network scanner and print the answer "
                                              "as received");
    query->add_option("-n,--net", args->net, "the network scanner at this IPv4 address")
        ->required()
        ->check(CLI::ValidIPV4);
    query->add_option("-t,--type", args->type, "the attribute: familytype, getlist or summary")
        ->capture_default_str()
        ->check(CLI::IsMember(queryNames()));
    query->footer(kExitHelp);
    // The callback shares ownership of args because CLI11 writes the parsed values into it after
    // addQuery has returned. The values are read only when the callback runs.
    return {query, [&o, args] { return cmdQuery(o, args->net, args->type); }};
}

} // namespace zarvscan
