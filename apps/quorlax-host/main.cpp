// quorlax-host: the reference host. Loads the plug-in, and polls one unit
// over Modbus until the cycles are done or it is interrupted, or with
// --site every unit of a site until it is stopped.

#include "CommandLine.h"
#include "OneUnitProgram.h"
#include "ProgramOutlets.h"
#include "ScanProgram.h"
#include "SiteProgram.h"
#include "StopSignals.h"
#include "apps/ExitStatus.h"
#include "http/AlarmsQuery.h"
#include "http/UsersFile.h"
#include "site/DeviceSetup.h"
#include "site/InstallLayout.h"
#include "site/OutputStreams.h"
#include "wire/StopRequest.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// --add-user FILE NAME ROLE: the pass phrase is the first line of standard
// input (not echoed when that is a terminal), never an argument others see.
int addWebUser(const HostOptions& options)
{
    try {
        checkNewUser(options.addUserName, options.addUserRole);
    } catch (const UsersFileError& error) {
        std::cerr << "quorlax-host: --add-user: " << error.what() << std::endl;
        return kExitBadInput;
    }
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios before{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &before) == 0) {
        termios silent = before;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
        std::cerr << "pass phrase for " << options.addUserName << ": " << std::flush;
    }
    std::string passphrase;
    const bool read = static_cast<bool>(std::getline(std::cin, passphrase));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::cerr << std::endl;
    }
    if (!passphrase.empty() && passphrase.back() == '\r') {
        passphrase.pop_back();
    }
    if (!read) {
        std::cerr << "quorlax-host: --add-user: no pass phrase on standard input" << std::endl;
        return kExitBadInput;
    }
    try {
        addUser(options.addUserFile, options.addUserName, options.addUserRole, passphrase);
    } catch (const UsersFileError& error) {
        std::cerr << "quorlax-host: --add-user: " << error.what() << std::endl;
        return kExitBadInput;
    }
    std::cout << "quorlax-host: user " << options.addUserName << " (" << options.addUserRole
              << ") written to " << options.addUserFile << std::endl;
    return kExitOk;
}

int runHost(HostOptions options)
{
    checkOutletOptions(options);
    // The device may change the working directory; a serial device named
    // relative to where the host was started must still be found.
    if (options.rtu && !options.rtu->device.empty()) {
        options.rtu->device = std::filesystem::absolute(options.rtu->device).string();
    }
    // From here on the device's lines (and everything not chosen) leave
    // standard output.
    const auto streams = OutputStreams::redirect(
        StreamChoice{options.json, options.trace, options.verbosity, options.eventsOnly});
    const std::string installedSite =
        defaultSiteFile(options, InstallLayout::ofRunningProgram());
    if (!installedSite.empty()) {
        streams->notes() << "quorlax-host: site file " << installedSite << std::endl;
        options.sitePath = installedSite;
    }
    if (!options.sitePath.empty()) {
        return runSite(options, *streams, makeProgramOutlets);
    }
    if (options.eventsOnly) {
        throw UsageError("--events is for a site: give --site FILE");
    }
    return runOneUnit(options, *streams, makeProgramOutlets);
}

}  // namespace

int main(int argc, char* argv[])
{
    holdHandledSignals();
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
        if (!options.addUserFile.empty()) {
            return addWebUser(options);
        }
        if (options.scan) {
            return runScan(options);
        }
        if (!options.alarmsUrl.empty()) {
            try {
                std::cout << activeAlarmLines(options.alarmsUrl) << std::flush;
                return kExitOk;
            } catch (const AlarmsUrlError& error) {
                std::cerr << "quorlax-host: --alarms " << error.what() << std::endl;
                return kExitBadInput;
            } catch (const AlarmsQueryError& error) {
                std::cerr << "quorlax-host: --alarms: " << error.what() << std::endl;
                return kExitRunFailure;
            }
        }
        return runHost(options);
    } catch (const UsageError& error) {
        std::cerr << "quorlax-host: " << error.what() << "\n"
                  << "Try 'quorlax-host --help' for the options." << std::endl;
        return exitStatusOf(error);
    } catch (const HostError& error) {
        std::cerr << "quorlax-host: " << error.what() << std::endl;
        return exitStatusOf(error);
    }
}
