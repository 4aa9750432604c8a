/*
 * Runs a site. It reads the site file, loads the plug-in, builds the Site and any outlets, and
 * then gives the main thread to waitWhileRunning. The run ends on a stop signal, when every unit
 * has had its --cycles, or when the site reports a failure. While it waits, signals and timers
 * print the statistics, a periodic summary, or read the site file again, and the watchdog is kept
 * fed when the service manager asks for it. Shutdown runs in reverse order of start, and a site
 * failure is then thrown as a RunError.
 */
#include "SiteProgram.h"

#include "ServiceNotify.h"
#include "StopSignals.h"
#include "apps/ExitStatus.h"
#include "host/WholeText.h"
#include "site/ConsoleReport.h"
#include "site/InstallLayout.h"
#include "site/OutputStreams.h"
#include "site/PluginLoader.h"
#include "site/PrintableText.h"
#include "site/Site.h"
#include "site/SiteConsole.h"
#include "site/SiteFile.h"
#include "site/StatisticsReport.h"
#include "site/TimeText.h"
#include "wire/HostError.h"

#include <chrono>
#include <filesystem>
#include <sstream>

namespace {

// How often a journal (--events) gets its summary line unless --stats-every says.
constexpr double kJournalSummarySeconds = 300;

SiteLayout readSite(const HostOptions& options)
{
    SiteLayout layout = readSiteFile(options.sitePath);
    if (!options.historyPath.empty()) {
        // --history overrides the site file's history path, made absolute against the current
        // working directory.
        layout.historyPath = std::filesystem::absolute(options.historyPath).string();
    }
    return layout;
}

// Every unit has had its `cycles` cycles, completed or failed.
bool everyUnitPolled(const Site& site, long cycles)
{
    for (const LineLayout& line : site.layout().lines) {
        for (const UnitLayout& unit : line.units) {
            const UnitStatistics counts = site.statistics(unit.dataId);
            // Failed cycles count toward the target: with cycles 3, a unit with 2 completed and 1
            // failed is done.
            if (counts.completedCycles + counts.failedCycles < static_cast<std::size_t>(cycles)) {
                return false;
            }
        }
    }
    return true;
}

std::size_t unitCount(const SiteLayout& layout)
{
    std::size_t count = 0;
    for (const LineLayout& line : layout.lines) {
        count += line.units.size();
    }
    return count;
}

// One line for a journal: the whole site since the start.
std::string siteSummaryLine(const Site& site)
{
    UnitStatistics total;
    std::size_t units = 0;
    for (const LineLayout& line : site.layout().lines) {
        for (const UnitLayout& unit : line.units) {
            total += site.statistics(unit.dataId);
            ++units;
        }
    }
    std::size_t online = 0;
    std::size_t activeAlarms = 0;
    // A null snapshot counts neither as online nor toward the alarms.
    for (const UnitSnapshotPtr& snapshot : site.snapshots()) {
        if (snapshot != nullptr) {
            online += snapshot->online ? 1 : 0;
            activeAlarms += snapshot->alarms.size();
        }
    }
    std::ostringstream line;
    line << "quorlax-host: summary of site " << printableText(site.layout().name) << " at "
         << isoTimeText(std::chrono::system_clock::now()) << ": " << online << " of "
         << countOf(units, "unit") << " online; cycles " << total.completedCycles
         << " completed, " << total.failedCycles << " failed; "
         << countOf(total.disconnections, "disconnection") << "; "
         << countOf(activeAlarms, "alarm") << " active; history " << total.historyWritten
         << " written, " << total.historyFailed << " failed\n";
    return line.str();
}

}  // namespace

int runSite(const HostOptions& options, OutputStreams& streams, const MakeSiteOutlets& makeOutlets)
{
    // Set before the site is read and built, so a failed write during setup does not end the host.
    ignoreFileAndPipeSignals();
    const SiteLayout layout = readSite(options);
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                    : options.pluginPath);
    SiteOptions siteOptions;
    siteOptions.trace = &streams.output();
    siteOptions.traceOn = options.trace;
    siteOptions.diagnostics = &streams.errors();
    siteOptions.writeAudit = &streams.events();  // one line per write attempt, once it ended
    siteOptions.cyclesPerUnit = options.cycles;
    // The trace, diagnostics and audit output go to the given streams, whose objects must outlive
    // the site.
    Site site(layout, plugin, siteOptions);
    const std::unique_ptr<SiteOutlets> outlets =
        makeOutlets ? makeOutlets(site, options, streams) : nullptr;
    // In the table, beside the documents on standard error; none when quiet.
    std::ostream& statisticsOut = streams.notes();

    WholeText(streams.notes()) << "quorlax-host: site " << printableText(layout.name) << ", "
                               << countOf(unitCount(layout), "unit") << " on "
                               << countOf(layout.lines.size(), "line") << ", history "
                               << (layout.historyPath.empty() ? "off" : layout.historyPath) << "\n";
    const auto printStatisticsNow = [&] {
        printSiteStatistics(site, outlets.get(), statisticsOut, options.statsJson);
    };
    // A journal's periodic and closing line: the summary, unless JSON was asked for.
    const bool summaryOnly = options.eventsOnly && !options.statsJson;
    const auto printPeriodicStatistics = [&] {
        if (summaryOnly) {
            writeWhole(statisticsOut, siteSummaryLine(site));
        } else {
            printStatisticsNow();
        }
    };

    // Installed only once the site and outlets exist; releasing then delivers any handled signal
    // that arrived during setup.
    installSignalHandlers(true);
    releaseHandledSignals();
    {
        // --json sends documents to the events stream, --events prints events only, and otherwise
        // a table goes to standard output.
        SiteConsole console(site, streams.output(),
                            options.json ? streams.events() : streams.output(),
                            options.json         ? SiteConsoleLevel::Documents
                            : options.eventsOnly ? SiteConsoleLevel::Events
                                                 : SiteConsoleLevel::Table);
        if (outlets) {
            // Outlets are started before the site starts polling.
            outlets->start();
        }
        site.start();
        ServiceNotify service;
        service.ready();
        MainWait wait;
        // With cycles 0 only a failure ends the run by itself; otherwise it ends once every unit
        // has reached the count.
        wait.done = [&] {
            return (options.cycles > 0 && everyUnitPolled(site, options.cycles)) ||
                   !site.failure().empty();
        };
        wait.statistics = printStatisticsNow;
        // --stats-every wins; otherwise --events gives a summary every 300 s, and 0 means no
        // periodic output.
        wait.everySeconds = options.statsEverySeconds > 0 ? options.statsEverySeconds
                            : options.eventsOnly          ? kJournalSummarySeconds
                                                          : 0;
        wait.periodic = printPeriodicStatistics;
        wait.reload = [&] {
            // Only a HostError is caught here: the site keeps its old layout and the outlets are
            // not told of a reload.
            try {
                const std::string changes = site.reload(readSite(options));
                if (outlets) {
                    outlets->reloaded();
                }
                WholeText(streams.notes())
                    << "quorlax-host: site file read again"
                    << (changes.empty() ? "; nothing changed\n" : ":\n" + changes);
            } catch (const HostError& error) {
                WholeText(streams.errors()) << "quorlax-host: the site file is refused, the "
                                               "site goes on as it was: "
                                            << error.what() << "\n";
            }
        };
        // Set only when a watchdog interval exists, so keepAlive runs only when pings are
        // expected.
        if (service.watchdogInterval().count() > 0) {
            wait.everyWake = [&] {
                service.keepAlive(site.linesBusyLongerThan(service.watchdogInterval()),
                                  streams.errors());
            };
        }
        waitWhileRunning(wait);
        // The service manager is told first, then the site stops before its outlets, and the
        // console finishes last, inside the block so it is destroyed before the failure is read.
        service.stopping();
        site.stop();
        if (outlets) {
            outlets->stop();
        }
        console.finish();
    }
    // Read after the shutdown, so a failure is reported only once everything has stopped.
    const std::string failure = site.failure();
    if (!failure.empty()) {
        // What a device throws is a fault of the device, not of the site file.
        throw RunError("the device failed while polling: " + failure);
    }
    // The closing statistics are printed only on a normal end, in the same form as the periodic
    // output.
    printPeriodicStatistics();
    return kExitOk;
}
