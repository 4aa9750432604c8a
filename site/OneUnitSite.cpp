/*
 * Builds the layout of a site with one line and one unit from the command-line options, and works
 * out that line's serial settings. siteForOneUnitRun picks a serial line when rtu is given,
 * otherwise TCP when tcp is given, otherwise the simulated unit. serialForOneUnitRun takes each
 * serial setting the options leave out from the device's configured value.
 */
#include "site/OneUnitSite.h"

#include "host/SPModbus.h"

#include <filesystem>

SiteLayout siteForOneUnitRun(const HostOptions& options, const ConfigChoice& choice,
                             const Json::Value& config)
{
    UnitLayout unit;
    unit.dataId = options.dataId;
    // For example, data id 7 gives the name "unit 7".
    unit.name = "unit " + std::to_string(options.dataId);
    unit.slave = options.slave.value_or(0);  // 0: the device's own
    unit.config = config;
    // As given: the device and its messages see the paths the user wrote.
    unit.configPath = choice.configPath;
    unit.workDir = choice.workDir;
    unit.intervalSeconds = options.intervalSeconds;

    LineLayout line;
    line.name = "line 1";
    line.timeoutMs = options.timeoutMs;
    line.retries = options.retries;
    if (options.rtu) {
        line.kind = LineKind::Serial;
        line.serial.device = options.rtu->device;
        // Each serial field keeps the layout's default unless the option gives a value.
        line.serial.baud = options.rtu->baud.value_or(line.serial.baud);
        line.serial.parity = options.rtu->parity.value_or(line.serial.parity);
        line.serial.dataBits = options.rtu->dataBits.value_or(line.serial.dataBits);
        line.serial.stopBits = options.rtu->stopBits.value_or(line.serial.stopBits);
    } else if (options.tcp) {
        line.kind = LineKind::Tcp;
        line.tcp.host = options.tcp->host;
        line.tcp.port = options.tcp->port;
    } else {
        // The simulated unit inside the program.
        line.kind = LineKind::Simulated;
    }
    line.units.push_back(std::move(unit));

    SiteLayout site;
    site.name = "quorlax-host";
    site.lines.push_back(std::move(line));
    if (!options.historyPath.empty()) {
        // The path is made absolute from the current directory now, so the stored string does not
        // depend on a later change of directory.
        site.historyPath = std::filesystem::absolute(options.historyPath).string();
    }
    return site;
}

namespace {
char parityLetterOf(EnumParity parity)
{
    switch (parity) {
    case ParityEven: return 'E';
    case ParityOdd: return 'O';
    // Any other parity value maps to 'N'.
    default: return 'N';
    }
}
}  // namespace

SerialSettings serialForOneUnitRun(const SerialLine& given, const SPModbus& device)
{
    SerialSettings serial;
    serial.device = given.device;
    // The options win; for example, with no baud given the device's baudRate_ is used.
    serial.baud = given.baud.value_or(device.baudRate_);
    serial.parity = given.parity.value_or(parityLetterOf(device.parity_));
    serial.dataBits = given.dataBits.value_or(device.dataBits_);
    serial.stopBits = given.stopBits.value_or(device.stopBits_);
    return serial;
}
