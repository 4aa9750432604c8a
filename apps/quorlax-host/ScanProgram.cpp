/*
 * Builds the bus-scan settings from the command-line options, runs the scan once and writes its
 * whole result to standard output, as a table or with --json as JSON. The signal handlers are
 * installed and released before the scan starts, so a stop request during the scan ends it with
 * what it has found so far.
 */
#include "ScanProgram.h"

#include "StopSignals.h"
#include "apps/ExitStatus.h"
#include "host/WholeText.h"
#include "site/BusScan.h"

#include <filesystem>
#include <iostream>

int runScan(const HostOptions& options)
{
    ignoreFileAndPipeSignals();
    installSignalHandlers(false);  // Ctrl-C ends the scan with what it found so far
    releaseHandledSignals();

    BusScanSettings settings;
    settings.firstSlave = options.scanFirstSlave;
    settings.lastSlave = options.scanLastSlave;
    // Only a time-out given on the command line is passed on; otherwise the setting is 0.
    settings.timeoutMs = options.timeoutGiven ? options.timeoutMs : 0;
    if (options.rtu) {
        const SerialLine& rtu = *options.rtu;
        settings.kind = LineKind::Serial;
        // Made absolute against the current working directory.
        settings.serial.device = std::filesystem::absolute(rtu.device).string();
        // Each serial field keeps the default of BusScanSettings unless the option gave a value.
        settings.serial.baud = rtu.baud.value_or(settings.serial.baud);
        settings.serial.parity = rtu.parity.value_or(settings.serial.parity);
        settings.serial.dataBits = rtu.dataBits.value_or(settings.serial.dataBits);
        settings.serial.stopBits = rtu.stopBits.value_or(settings.serial.stopBits);
        settings.bauds = options.scanBauds;
    } else {
        // With no serial line, options.tcp must be set, since it is dereferenced without a check.
        settings.kind = LineKind::Tcp;
        settings.tcp.host = options.tcp->host;
        settings.tcp.port = options.tcp->port;
    }
    const BusScanResult result = scanBus(settings);
    writeWhole(std::cout, options.json ? busScanJson(result) : busScanTable(result));
    // Always returns kExitOk, whether the scan ran to its end or was stopped.
    return kExitOk;
}
