// quorlax-host: the reference host. Loads the plug-in, creates and
// configures one device, and polls one unit over Modbus until the cycles
// are done or it is interrupted.

#include "ConsoleReport.h"
#include "DeviceConfig.h"
#include "DeviceSetup.h"
#include "HostController.h"
#include "HostError.h"
#include "HostOptions.h"
#include "InstallLayout.h"
#include "OutputStreams.h"
#include "PluginLoader.h"
#include "PollLoop.h"
#include "ProgramOutlets.h"
#include "SignalDefinitionWarning.h"
#include "StopRequest.h"
#include "UnitConnection.h"
#include "host/SPModbus.h"
#include "site/SiteProgram.h"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace {

// A serial or TCP peer that went away is a failed request, not the end.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::string intervalText(double seconds)
{
    std::ostringstream text;
    text << seconds;
    return text.str();
}

int runHost(HostOptions options)
{
    // The device may change the working directory; a serial device named
    // relative to where the host was started must still be found.
    if (options.rtu && !options.rtu->device.empty()) {
        options.rtu->device = std::filesystem::absolute(options.rtu->device).string();
    }
    // From here on the device's lines (and everything not chosen) leave
    // standard output.
    const auto streams = OutputStreams::redirect(
        StreamChoice{options.json, options.trace, options.verbosity});
    if (!options.sitePath.empty()) {
        return runSite(options, *streams, makeProgramOutlets);
    }
    // Set up before connecting, so a stop also ends the first attempts.
    installStopHandlers();
    ignoreBrokenPipes();
    const InstallLayout layout = InstallLayout::ofRunningProgram();
    const ConfigChoice choice = chooseConfig(options, layout);
    if (!choice.configPath.empty()) {
        streams->notes() << "quorlax-host: configuration " << choice.configPath << std::endl;
    }
    const Json::Value config = choice.configPath.empty() ? Json::Value(Json::objectValue)
                                                         : readConfigFile(choice.configPath);
    auto changeReports = readChangeReports(config, choice.configPath);
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(layout) : options.pluginPath);

    auto controller = std::make_shared<HostController>(streams->output(), options.trace);
    auto device = setUpDevice(plugin, controller, options.dataId, config, choice);
    const std::string warning =
        signalDefinitionWarning(config, device->DataId(), device->DeviceType(), choice.workDir);
    if (!warning.empty()) {
        streams->errors() << "quorlax-host: " << warning << std::endl;
    }
    device->baoSettings_ = std::move(changeReports);
    if (options.slave) {
        device->slaveAddress_ = static_cast<unsigned char>(*options.slave);
    }

    UnitConnection connection = UnitConnection::open(options, *device);
    ConsoleReport report(*streams);
    report.started("quorlax-host: device " + std::to_string(device->DataId()) + " (" +
                   device->DeviceType() + ", slave " + std::to_string(device->slaveAddress_) +
                   ") polling " + connection.description() + " every " +
                   intervalText(options.intervalSeconds) + " s");

    if (!connection.connectFailure().empty()) {
        streams->errors() << "quorlax-host: " << connection.connectFailure()
                          << "; connecting again at each cycle" << std::endl;
    }
    PollLoop loop(*device, *controller, connection.transport(), report,
                  PollSettings{options.intervalSeconds, options.cycles, options.writes,
                               options.json, options.retries});
    PollStatistics statistics;
    try {
        statistics = loop.run(stopFlag());
    } catch (const std::exception& error) {
        // What the device throws is a fault of the device, not of the input.
        throw RunError(std::string("the device failed while polling: ") + error.what());
    }
    report.statistics(statistics);
    // Like mbpoll: a write the unit did not acknowledge fails the run.
    // A stop asked for is a clean end, whatever the unit did.
    const bool failed = !statistics.interrupted &&
                        ((statistics.cycles > 0 && statistics.completed == 0) ||
                         statistics.writesFailed > 0);
    return failed ? kExitRunFailure : kExitOk;
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        const HostOptions options = parseHostOptions(argc, argv);
        if (options.help) {
            std::cout << hostUsage();
            return kExitOk;
        }
        if (options.version) {
            std::cout << "quorlax-host " QUORLAX_VERSION << std::endl;
            return kExitOk;
        }
        return runHost(options);
    } catch (const UsageError& error) {
        std::cerr << "quorlax-host: " << error.what() << "\n"
                  << "Try 'quorlax-host --help' for the options." << std::endl;
        return error.status();
    } catch (const HostError& error) {
        std::cerr << "quorlax-host: " << error.what() << std::endl;
        return error.status();
    }
}
