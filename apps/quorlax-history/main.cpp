// quorlax-history: reads a site's history store back. "units" lists what
// it holds; "export" writes a unit's records as CSV or JSON lines, each
// decoded by the plug-in itself; "audit" the register writes asked.

#include "apps/ExitStatus.h"
#include "site/HistoryExport.h"
#include "site/HistoryStore.h"
#include "site/InstallLayout.h"
#include "site/PluginLoader.h"
#include "site/RecordDecoder.h"
#include "site/TimeText.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUsage = R"(Usage: quorlax-history STORE units
       quorlax-history STORE export --data-id N [--from T] [--to T] [--format csv|jsonl]
                       [--plugin FILE]
       quorlax-history STORE audit [--data-id N] [--from T] [--to T] [--format csv|jsonl]
Reads the history store STORE (an SQLite file written by quorlax-host).

  units     one line per unit: data ID, number of records, first and last
            completion time
  export    the unit's records, oldest first, every signal of its document:
            csv   a header of signal names, then one row per record (UTF-8)
            jsonl one JSON object per record, the same lines quorlax-host
                  prints with --json (the default)
            --from and --to bound the completion times (both included):
            ISO 8601 in UTC ("2026-12-15T07:30:00Z") or with its offset
            ("2026-12-15T09:30:00+02:00"), a date ("2026-12-15", its
            midnight UTC) or seconds since 1970; up to 2261-12-31.
  audit     every register write asked of the controller (by MQTT, the web or
            the command line), oldest first, by the time it was asked (--from,
            --to as above; --data-id: one unit's): who asked, when, unit,
            register, the values before and asked for, and how it ended
            (refused, not acknowledged, acknowledged, confirmed by the next
            cycle's read-back, not confirmed) with the reason; csv or jsonl

  --help    print this help and exit
  --version print the version and exit

Exit status: 0 when done, 2 for wrong arguments, a unit the store does not hold, or a
store that cannot be read or is damaged.
)";

// The settings of export and audit, and the defaults that units is given.
struct ExportOptions {
    ExportRange range;
    // Kept apart from range.dataId because 0 is an accepted data ID.
    bool haveDataId = false;
    // The times as typed, kept only to quote them when the window is refused.
    std::string fromText;
    std::string toText;
    ExportFormat format = ExportFormat::Jsonl;
    std::string pluginPath;
};

// parseTimeText gives no value for text it cannot read; the time it does read becomes
// milliseconds, the unit the export range compares in.
std::int64_t timeArgument(const std::string& option, const std::string& text)
{
    const auto time = parseTimeText(text);
    if (!time) {
        throw UsageError(option + " needs an ISO 8601 time in UTC (2026-12-15T07:30:00Z) or "
                                  "with its offset (2026-12-15T09:30:00+02:00), a date "
                                  "(2026-12-15) or seconds since 1970, up to 2261-12-31, "
                                  "not \"" + text + "\"");
    }
    return HistoryStore::toMs(*time);
}

// Every option takes a value, so the arguments are read in pairs; needsDataId is true for export,
// which must name a unit, and false for audit, where --data-id is optional.
ExportOptions parseExport(const std::vector<std::string>& args, bool needsDataId)
{
    ExportOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Checked before the name is looked at, so a name in last place, known or not, is reported
        // as lacking a value.
        if (i + 1 >= args.size()) {
            throw UsageError(name + " needs a value");
        }
        const std::string& value = args[++i];
        if (name == "--data-id") {
            try {
                // stoul alone would take " 7" and "12x" as 7 and 12, and "-1" as a huge number;
                // the digit test refuses all three, and the out_of_range thrown for them is caught
                // below with stoul's own exceptions and turned into the one usage message.
                const unsigned long id = std::stoul(value);
                if (value.find_first_not_of("0123456789") != std::string::npos ||
                    id > std::numeric_limits<unsigned int>::max()) {
                    throw std::out_of_range(value);
                }
                options.range.dataId = static_cast<unsigned int>(id);
                options.haveDataId = true;
            } catch (const std::exception&) {
                throw UsageError("--data-id needs a data ID (a whole number), not \"" + value +
                                 "\"");
            }
        } else if (name == "--from") {
            options.range.fromMs = timeArgument(name, value);
            options.fromText = value;
        } else if (name == "--to") {
            options.range.toMs = timeArgument(name, value);
            options.toText = value;
        } else if (name == "--format") {
            if (value == "csv") {
                options.format = ExportFormat::Csv;
            } else if (value == "jsonl") {
                options.format = ExportFormat::Jsonl;
            } else {
                throw UsageError("--format must be csv or jsonl, not \"" + value + "\"");
            }
        } else if (name == "--plugin") {
            options.pluginPath = value;
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    if (!options.haveDataId && needsDataId) {
        throw UsageError("export needs --data-id N (quorlax-history STORE units lists them)");
    }
    // Both ends are included, so --from equal to --to is a one-instant window and passes; only a
    // start after the end is refused.
    if (options.range.fromMs > options.range.toMs) {
        throw UsageError("--from " + options.fromText + " is after --to " + options.toText +
                         "; the window would hold nothing");
    }
    return options;
}

int run(int argc, char* argv[])
{
    // --help and --version are recognised only in first place, before any STORE.
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (argc >= 2 && std::string(argv[1]) == "--version") {
        std::cout << "quorlax-history " QUORLAX_VERSION << std::endl;
        return kExitOk;
    }
    if (argc < 3) {
        throw UsageError("needs a STORE and a command (units, export or audit)");
    }
    const std::string path = argv[1];
    const std::string command = argv[2];
    // What follows the command, handed to parseExport.
    const std::vector<std::string> rest(argv + 3, argv + argc);
    if (command != "units" && command != "export" && command != "audit") {
        throw UsageError("unknown command \"" + command + "\"; use units, export or audit");
    }
    if (command == "units" && !rest.empty()) {
        throw UsageError("units takes no options");
    }
    // units takes no options, so it keeps the defaults and parseExport is not called.
    const ExportOptions options =
        command == "units" ? ExportOptions{} : parseExport(rest, command == "export");
    // Checked before the store is opened, so a store that is missing or unreadable is reported
    // with this message.
    if (::access(path.c_str(), R_OK) != 0) {
        throw InputError("cannot read the history store " + path);
    }
    HistoryStore store(path, true);
    if (command == "units") {
        listUnits(store, std::cout);
        return kExitOk;
    }
    if (command == "audit") {
        // The store is already open here, so this refusal comes after the readability check.
        if (options.pluginPath.size() > 0) {
            throw UsageError("audit takes no --plugin: nothing is decoded");
        }
        exportWriteAudit(store, options.range, options.format, std::cout);
        return kExitOk;
    }
    // The unit is looked for before any plug-in is loaded, so a wrong data ID is reported even
    // where no plug-in could be found.
    const auto units = store.units();
    if (std::none_of(units.begin(), units.end(), [&](const StoredUnit& unit) {
            return unit.dataId == options.range.dataId;
        })) {
        throw InputError(path + " holds no records of unit " +
                         std::to_string(options.range.dataId) + "; quorlax-history " + path +
                         " units lists the units it holds");
    }
    // Without --plugin, the plug-in is looked for by where the running program is installed.
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                    : options.pluginPath);
    RecordDecoder decoder(plugin);
    exportRecords(store, decoder, options.range, options.format, std::cout, std::cerr);
    std::cout.flush();
    return kExitOk;
}

}  // namespace

int main(int argc, char* argv[])
{
    // UsageError is handed to exitStatusOf, which takes a HostError, so it is caught first: under
    // the HostError handler it would lose the hint to --help.
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "quorlax-history: " << error.what() << "\n"
                  << "Try 'quorlax-history --help'." << std::endl;
        return exitStatusOf(error);
    } catch (const HostError& error) {
        std::cerr << "quorlax-history: " << error.what() << std::endl;
        return exitStatusOf(error);
    }
}
