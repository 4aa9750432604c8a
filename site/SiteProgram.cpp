/*
 * Runs a site from its site file until SIGINT or SIGTERM. It reads the layout, loads the plugin,
 * builds the Site, its console and its outlets, then loops on the main thread every 20 ms, acting
 * on flags the signal handlers set: SIGUSR1 or the --stats period prints statistics, and SIGHUP
 * reads the file again and reloads the site. The handlers only store flags; all of the work
 * happens in the loop. The outlets start before the site and stop after it, and the console
 * finishes before the last statistics are printed.
 */
#include "site/SiteProgram.h"

#include "HostError.h"
#include "InstallLayout.h"
#include "OutputStreams.h"
#include "PluginLoader.h"
#include "site/Site.h"
#include "site/SiteConsole.h"
#include "site/SiteFile.h"
#include "site/StatisticsReport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

// Written by the handlers and read and cleared only by runSite's loop; sig_atomic_t keeps each
// store whole when a signal arrives.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t statisticsRequested = 0;
volatile std::sig_atomic_t reloadRequested = 0;

void onStop(int) { stopRequested = 1; }
void onStatistics(int) { statisticsRequested = 1; }
void onReload(int) { reloadRequested = 1; }

void installHandlers()
{
    // The mask is empty and the flags are zero: each handler only stores its flag, so nothing else
    // needs blocking.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onStatistics;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onReload;
    sigaction(SIGHUP, &action, nullptr);
    // A peer that went away is a failed request; a file over its size limit
    // is a failed history write: neither ends the controller.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

SiteLayout readSite(const HostOptions& options)
{
    // A history path given in the options overrides the file's. It is made absolute here because
    // the layout keeps only absolute paths.
    SiteLayout layout = readSiteFile(options.sitePath);
    if (!options.historyPath.empty()) {
        layout.historyPath = std::filesystem::absolute(options.historyPath).string();
    }
    return layout;
}

std::size_t unitCount(const SiteLayout& layout)
{
    std::size_t count = 0;
    for (const LineLayout& line : layout.lines) {
        count += line.units.size();
    }
    return count;
}

}  // namespace

int runSite(const HostOptions& options, OutputStreams& streams, const MakeSiteOutlets& makeOutlets)
{
    const SiteLayout layout = readSite(options);
    // With no plugin path in the options, the default plugin is found from where the running
    // program is installed.
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                    : options.pluginPath);
    SiteOptions siteOptions;
    siteOptions.trace = &streams.output();
    siteOptions.traceOn = options.trace;
    siteOptions.diagnostics = &streams.errors();
    Site site(layout, plugin, siteOptions);
    // makeOutlets may be empty; then outlets is null, and every start, reload, stop and statistics
    // call on it is skipped.
    const std::unique_ptr<SiteOutlets> outlets =
        makeOutlets ? makeOutlets(site, options, streams) : nullptr;
    // With JSON output on, statistics go to the notes stream and the console's events go to the
    // events stream, not to the output stream.
    std::ostream& statisticsOut = options.json ? streams.notes() : streams.output();

    streams.notes() << "quorlax-host: site " << layout.name << ", " << unitCount(layout)
                    << " units on " << layout.lines.size() << " lines, history "
                    << (layout.historyPath.empty() ? "off" : layout.historyPath) << std::endl;
    const auto printStatisticsNow = [&] {
        printSiteStatistics(site, outlets.get(), statisticsOut, options.statsJson);
    };

    installHandlers();
    {
        // The console lives in this block, so it is destroyed after finish() and before the final
        // statistics print.
        SiteConsole console(site, streams.output(), options.json ? streams.events()
                                                                  : streams.output(),
                            options.json);
        if (outlets) {
            outlets->start();
        }
        site.start();
        using Clock = std::chrono::steady_clock;
        // A fractional period converts to the clock's ticks: 2.5 gives 2.5 s.
        const auto every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.statsEverySeconds));
        auto nextStatistics = Clock::now() + every;
        // A flag set by a signal is acted on at the next 20 ms wake-up.
        while (stopRequested == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (statisticsRequested != 0) {
                statisticsRequested = 0;
                printStatisticsNow();
            }
            // A zero or negative period turns periodic printing off; only SIGUSR1 then prints.
            if (options.statsEverySeconds > 0 && Clock::now() >= nextStatistics) {
                // The deadline moves on by one period rather than to now plus a period, so the
                // schedule does not drift. After a long stall, the missed prints come one per loop
                // turn until the deadline is ahead again.
                nextStatistics += every;
                printStatisticsNow();
            }
            if (reloadRequested != 0) {
                reloadRequested = 0;
                try {
                    // The file is read again in full, so a --history override still applies. The
                    // outlets hear of the reload only after the site took it. A refused file
                    // leaves the site and the outlets untouched.
                    const std::string changes = site.reload(readSite(options));
                    if (outlets) {
                        outlets->reloaded();
                    }
                    streams.notes() << "quorlax-host: site file read again"
                                    << (changes.empty() ? "; nothing changed\n" : ":\n" + changes)
                                    << std::flush;
                } catch (const HostError& error) {
                    streams.errors() << "quorlax-host: the site file is refused, the site goes "
                                        "on as it was: "
                                     << error.what() << std::endl;
                }
            }
        }
        // The site stops first, so the outlets see its last events before they stop.
        site.stop();
        if (outlets) {
            outlets->stop();
        }
        console.finish();
    }
    // Printed once more at exit, after the console is gone, as the run's final statistics.
    printStatisticsNow();
    return kExitOk;
}
