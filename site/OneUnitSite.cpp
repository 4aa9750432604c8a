#include "site/OneUnitSite.h"

#include "site/LineWorker.h"
#include "site/SiteUnit.h"

#include <filesystem>

SiteLayout siteForOneUnitRun(const HostOptions& options, const ConfigChoice& choice,
                       const Json::Value& config)
{
    UnitLayout unit;
    unit.dataId = options.dataId;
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
        line.kind = LineKind::Memory;
    }
    line.units.push_back(std::move(unit));

    SiteLayout site;
    site.name = "quorlax-host";
    site.lines.push_back(std::move(line));
    if (!options.historyPath.empty()) {
        site.historyPath = std::filesystem::absolute(options.historyPath).string();
    }
    return site;
}

OneUnitObserver::OneUnitObserver(LineWorker& line, SiteUnit& unit, ModbusTransport& wire,
                                 const PollLoop& loop)
    : line_(line), unit_(unit), loop_(loop)
{
    line_.driveWith(wire);
}

void OneUnitObserver::cycleEnded(End end, std::chrono::steady_clock::time_point started,
                                 const std::vector<AlarmChange>& alarmChanges,
                                 const std::vector<ChangeReport>& changeReports)
{
    unit_.counts().retries += loop_.retries() - retriesCounted_;
    retriesCounted_ = loop_.retries();
    unit_.cycleEnded(end == End::Completed  ? SiteUnit::CycleEnd::Completed
                     : end == End::Failed   ? SiteUnit::CycleEnd::Failed
                                            : SiteUnit::CycleEnd::Interrupted,
                     started, alarmChanges, changeReports);
}

void OneUnitObserver::idle()
{
    line_.runPosted();
    if (whileWaiting_) {
        whileWaiting_();
    }
}
