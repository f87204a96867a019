/*
 * zarvscan: command-line client of the scan daemon on 127.0.0.1:55200.
 *
 *   zarvscan list   [-u VID[:PID]]... [-n ADDRESS]...
 *   zarvscan status (-u VID[:PID] [-s SERIAL] | -n ADDRESS)
 *   zarvscan query  -n ADDRESS [-t familytype|getlist|summary]
 *   zarvscan scan   (-u VID[:PID] [-s SERIAL] | -n ADDRESS) [-o PATTERN|DIR] [settings]
 *
 * Each subcommand lives in a file of its own (cmd_*.cpp) and registers its
 * options there; main sets up the program's own options and runs the one
 * that was given.
 *
 * Options are parsed with CLI11 (libcli11-dev), --json output is written
 * with nlohmann-json (nlohmann-json3-dev).
 */
#include <algorithm>
#include <string>
#include <vector>

#include "common.h"

namespace {

using namespace zarvscan;

constexpr Subcommand (*kSubcommands[])(CLI::App&, const Options&) = {addList, addStatus, addQuery, addScan};

// "list, status, query or scan", from the registered subcommands.
std::string subcommandNames(const std::vector<Subcommand>& subs) {
    std::string out;
    for (size_t i = 0; i < subs.size(); ++i)
        out += (i == 0 ? "" : i + 1 == subs.size() ? " or " : ", ") + subs[i].app->get_name();
    return out;
}

// A word where the subcommand goes that names none: say so (CLI11 would
// only say that a subcommand is missing). 0 when there is none.
int unknownSubcommand(int argc, char** argv, const std::vector<Subcommand>& subs) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-w" || a == "--wait") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        bool known = std::any_of(subs.begin(), subs.end(), [&](const Subcommand& s) { return s.app->check_name(a); });
        if (!known)
            return fail(kExitUsage, "unknown subcommand '" + a + "' (" + subcommandNames(subs) + ")");
        break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"zarvscan: command-line client of the Zarv scan daemon on 127.0.0.1:55200.\n"
                 "Lists USB and network scanners, shows their status, queries network scanner\n"
                 "attributes and scans pages into files.",
                 "zarvscan"};
    app.footer(kExitHelp);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("zarvscan: ") + e.what() + "\nRun with --help (or SUBCOMMAND --help) for more information.\n";
    });
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("zarvscan ") + ZARVSCAN_VERSION);
    app.set_help_all_flag("--help-all", "print the help of every subcommand and exit");
    Options o;
    app.add_flag("-j,--json", o.json, "print the result as JSON (for scripts)");
    app.add_option("-w,--wait", o.waitMs,
                   "milliseconds to wait for the daemon to start listening (default 0: a refused connection "
                   "fails at once)")
        ->check(CLI::Range(0, 600000));
    std::vector<Subcommand> subs;
    for (auto add : kSubcommands) subs.push_back(add(app, o));

    if (int rc = unknownSubcommand(argc, argv, subs)) return rc;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    for (auto& sub : subs)
        if (sub.app->parsed()) return sub.run();
    return kExitUsage;
}
