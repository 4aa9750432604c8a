#include "OneUnitProgram.h"

#include "StopSignals.h"
#include "apps/ExitStatus.h"
#include "host/SPModbus.h"
#include "site/ConsoleReport.h"
#include "site/DeviceConfig.h"
#include "site/DeviceSetup.h"
#include "site/DocumentLine.h"
#include "site/InstallLayout.h"
#include "site/JsonText.h"
#include "site/LineWorker.h"
#include "site/OneUnitSite.h"
#include "site/OutputStreams.h"
#include "site/PluginLoader.h"
#include "site/PollLoop.h"
#include "site/Site.h"
#include "site/SiteUnit.h"
#include "site/StatisticsReport.h"
#include "site/UnitConnection.h"
#include "wire/CountingTransport.h"
#include "wire/StopRequest.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>

namespace {

// A serial or TCP peer that went away is a failed request, not the end;
// a history file over its size limit is a failed write, not the end.
void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

volatile std::sig_atomic_t statisticsAsked = 0;

void onStatisticsAsked(int) { statisticsAsked = 1; }

// SIGUSR1 asks for the statistics; a wait it interrupts goes on.
void installStatisticsHandler()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onStatisticsAsked;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

std::string intervalText(double seconds)
{
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

int runOneUnit(const HostOptions& options, OutputStreams& streams,
               const MakeSiteOutlets& makeOutlets)
{
    // Set up before connecting, so a stop also ends the first attempts.
    installStopHandlers();
    installStatisticsHandler();
    releaseHandledSignals();
    ignoreBrokenPipes();
    const InstallLayout layout = InstallLayout::ofRunningProgram();
    const ConfigChoice choice = chooseConfig(options, layout);
    if (!choice.configPath.empty()) {
        streams.notes() << "quorlax-host: configuration " << choice.configPath << std::endl;
    }
    const Json::Value config = choice.configPath.empty() ? Json::Value(Json::objectValue)
                                                         : readConfigFile(choice.configPath);
    // A wrong table is refused before the plug-in is even loaded.
    readChangeReports(config, choice.configPath);
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(layout) : options.pluginPath);

    SiteOptions siteOptions;
    siteOptions.trace = &streams.output();
    siteOptions.traceOn = options.trace;
    siteOptions.diagnostics = &streams.errors();
    siteOptions.labelUnitErrors = false;
    siteOptions.callerDrivesLines = true;
    Site site(siteForOneUnitRun(options, choice, config), plugin, siteOptions);
    LineWorker& line = site.drivenLine(0);
    SiteUnit& unit = *line.findUnit(options.dataId);
    SPModbus& device = unit.device();

    if (!unit.definitionWarning().empty()) {
        streams.errors() << "quorlax-host: " << unit.definitionWarning() << std::endl;
    }

    UnitConnection connection = UnitConnection::open(options, device);
    ConsoleReport report(streams);
    report.started("quorlax-host: device " + std::to_string(device.DataId()) + " (" +
                   device.DeviceType() + ", slave " + std::to_string(device.slaveAddress_) +
                   ") polling " + connection.description() + " every " +
                   intervalText(options.intervalSeconds) + " s");

    if (!connection.connectFailure().empty()) {
        streams.errors() << "quorlax-host: " << connection.connectFailure()
                         << "; connecting again at each cycle" << std::endl;
    }
    const std::unique_ptr<SiteOutlets> outlets =
        makeOutlets ? makeOutlets(site, options, streams) : nullptr;
    CountingTransport counted(connection.transport(), unit.counts());
    PollLoop loop(device, unit.controller(), counted, report,
                  PollSettings{options.intervalSeconds, options.cycles, options.writes,
                               options.json, options.retries});
    OneUnitObserver observer(line, unit, connection.transport(), loop);
    loop.setObserver(&observer);
    // Between cycles: the site's statistics on SIGUSR1 and every --stats-every.
    using Clock = std::chrono::steady_clock;
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.statsEverySeconds));
    auto nextStatistics = Clock::now() + every;
    observer.setWhileWaiting([&] {
        bool due = statisticsAsked != 0;
        statisticsAsked = 0;
        if (options.statsEverySeconds > 0 && Clock::now() >= nextStatistics) {
            nextStatistics = std::max(nextStatistics + every, Clock::now());
            due = true;
        }
        if (due) {
            printSiteStatistics(site, outlets.get(), streams.notes(), options.statsJson);
        }
    });
    if (outlets) {
        outlets->start();
    }
    site.start();
    // What the history holds, shown before any reply, as a site shows it.
    const UnitSnapshotPtr restored = site.snapshot(options.dataId);
    if (restored && restored->fromHistory) {
        if (options.json) {
            report.documentLine(documentLine(restored->dataId, restored->completedAt,
                                             restored->document, true));
        } else {
            report.storedValues(restored->completedAt, parseJsonText(restored->document));
        }
        report.endOfCycle();
    }
    PollStatistics statistics;
    try {
        statistics = loop.run(stopFlag());
    } catch (const std::exception& error) {
        // What the device throws is a fault of the device, not of the input.
        throw RunError(std::string("the device failed while polling: ") + error.what());
    }
    site.stop();
    if (outlets) {
        outlets->stop();
    }
    report.statistics(statistics);
    // The site's view after the host's line: with --stats-json all of it,
    // else the outlets' rows.
    if (options.statsJson) {
        printSiteStatistics(site, outlets.get(), streams.notes(), true);
    } else if (outlets) {
        outlets->printStatistics(streams.notes());
    }
    // Like mbpoll: a write the unit did not acknowledge fails the run.
    // A stop asked for is a clean end, whatever the unit did.
    const bool failed = !statistics.interrupted &&
                        ((statistics.cycles > 0 && statistics.completed == 0) ||
                         statistics.writesFailed > 0);
    return failed ? kExitRunFailure : kExitOk;
}
