#include "OneUnitProgram.h"

#include "StopSignals.h"
#include "apps/ExitStatus.h"
#include "host/SPModbus.h"
#include "site/DeviceConfig.h"
#include "site/DeviceSetup.h"
#include "site/InstallLayout.h"
#include "site/LineWorker.h"
#include "site/OneUnitConsole.h"
#include "site/OneUnitSite.h"
#include "site/OutputStreams.h"
#include "site/PluginLoader.h"
#include "site/Site.h"
#include "site/SiteUnit.h"
#include "site/StatisticsReport.h"
#include "wire/HostError.h"
#include "wire/StopRequest.h"

#include <sstream>

namespace {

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
    ignoreFileAndPipeSignals();
    installSignalHandlers(false);
    releaseHandledSignals();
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

    // A site of one unit, run by the same engine as any site.
    SiteOptions siteOptions;
    siteOptions.trace = &streams.output();
    siteOptions.traceOn = options.trace;
    siteOptions.diagnostics = &streams.errors();
    siteOptions.writeAudit = &streams.events();  // one line per write attempt, once it ended
    siteOptions.labelUnitErrors = false;
    siteOptions.offlineBackoff = false;
    siteOptions.cyclesPerUnit = options.cycles;
    Site site(siteForOneUnitRun(options, choice, config), plugin, siteOptions);
    OneUnitConsole console(site, streams,
                           OneUnitConsoleSettings{options.json, options.cycles, options.writes});

    site.beforeStart([&](LineWorker& line) {
        SiteUnit& unit = *line.findUnit(options.dataId);
        const SPModbus& device = unit.device();
        if (!unit.definitionWarning().empty()) {
            streams.errors() << "quorlax-host: " << unit.definitionWarning() << std::endl;
        }
        // Serial settings the options leave open are the device's.
        if (options.rtu) {
            line.useSerial(serialForOneUnitRun(*options.rtu, device));
        }
        try {
            line.openLink();
        } catch (const InputError& error) {
            if (!options.tcp) {
                throw;
            }
            // The wire names the endpoint; the program knows where it came from.
            throw InputError(std::string(error.what()) + " (check the name given to --tcp)");
        }
        console.report().started("quorlax-host: device " + std::to_string(device.DataId()) +
                                 " (" + device.DeviceType() + ", slave " +
                                 std::to_string(device.slaveAddress_) + ") polling " +
                                 line.description() + " every " +
                                 intervalText(options.intervalSeconds) + " s");
        if (!line.link().openFailure().empty()) {
            streams.errors() << "quorlax-host: " << line.link().openFailure()
                             << "; connecting again at each cycle" << std::endl;
        }
        console.watch(unit);
    });
    const std::unique_ptr<SiteOutlets> outlets =
        makeOutlets ? makeOutlets(site, options, streams) : nullptr;
    if (outlets) {
        outlets->start();
    }
    MainWait wait;
    wait.done = [&] { return console.done() || !site.failure().empty(); };
    wait.statistics = [&] {
        printSiteStatistics(site, outlets.get(), streams.notes(), options.statsJson);
    };
    wait.everySeconds = options.statsEverySeconds;
    wait.periodic = wait.statistics;
    try {
        site.start();
        waitWhileRunning(wait);
    } catch (...) {
        site.stop();  // the line tells the console nothing more
        throw;
    }
    site.stop();
    if (outlets) {
        outlets->stop();
    }
    const std::string failure = site.failure();
    if (!failure.empty()) {
        // What the device throws is a fault of the device, not of the input.
        throw RunError("the device failed while polling: " + failure);
    }
    const PollStatistics statistics = console.finish(stopRequested());
    // The site's view after the host's line: with --stats-json all of it,
    // else the outlets' rows.
    if (options.statsJson) {
        printSiteStatistics(site, outlets.get(), streams.notes(), true);
    } else if (outlets) {
        outlets->printStatistics(streams.notes());
    }
    // A write the unit did not acknowledge fails the run.
    // A stop asked for is a clean end, whatever the unit did.
    const bool failed = !statistics.interrupted &&
                        ((statistics.cycles > 0 && statistics.completed == 0) ||
                         statistics.writesFailed > 0);
    return failed ? kExitRunFailure : kExitOk;
}
