/*
 * Builds devices and register tables for the benchmarks from the examples in the source tree.
 * benchConfig chooses or adapts an example configuration. makeBenchDevice passes it through Init,
 * InitSetting (run inside the mode-1 example folder so relative paths resolve there) and the
 * change-report settings, in that order. loadBenchRegisters copies the simulator's default
 * register values into a host's table.
 */
#include "BenchUnits.h"

#include "sim/UnitDefaults.h"
#include "wire/InMemoryUnit.h"

#include <fstream>
#include <json/reader.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#ifndef QUORLAX_SOURCE_DIR
#error "QUORLAX_SOURCE_DIR must name the source tree (for the examples)"
#endif

namespace {

const std::string kExamples = std::string(QUORLAX_SOURCE_DIR) + "/examples";

Json::Value readJsonFile(const std::string& path)
{
    std::ifstream file(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A file that cannot be opened or parsed throws with its path and the parser's messages.
    if (!Json::parseFromStream(builder, file, &value, &errors)) {
        throw std::runtime_error(path + ": " + errors);
    }
    return value;
}

// The host's part of the configuration: change-report settings by signal ID.
void applyChangeReports(SMDVDevice& device, const Json::Value& reports)
{
    // Each member name is a signal ID; a flag is enabled only when its key is present, and the
    // other fields keep their defaults.
    for (auto entry = reports.begin(); entry != reports.end(); ++entry) {
        SMDVDevice::BAOSetting setting;
        const Json::Value& values = *entry;
        if (values.isMember("absDelta")) {
            setting.absEnabled = true;
            setting.absDelta = values["absDelta"].asFloat();
        }
        if (values.isMember("percentDelta")) {
            setting.percentEnabled = true;
            setting.percentDelta = values["percentDelta"].asFloat();
        }
        if (values.isMember("periodMinutes")) {
            setting.periodEnabled = true;
            setting.periodMinutes = values["periodMinutes"].asFloat();
        }
        // A second entry for the same ID replaces the first.
        device.baoSettings_[entry.name()] = setting;
    }
}

// Runs `call` with the working directory at `directory`.
template <typename Call>
void inDirectory(const std::string& directory, Call&& call)
{
    char previous[4096];
    // The previous directory is saved first so it can be restored; a working-directory path longer
    // than 4096 bytes makes getcwd fail.
    if (getcwd(previous, sizeof previous) == nullptr || chdir(directory.c_str()) != 0) {
        throw std::runtime_error("cannot change to " + directory);
    }
    call();
    if (chdir(previous) != 0) {
        throw std::runtime_error(std::string("cannot change back to ") + previous);
    }
}

}  // namespace

Json::Value benchConfig(BenchMode mode)
{
    switch (mode) {
    case BenchMode::NoTables: {
        Json::Value config;
        // The mode is given as the string "2", with no other sections.
        config["appSetting"]["b_mode"] = "2";
        return config;
    }
    case BenchMode::Example1:
        return readJsonFile(kExamples + "/mode1/config.json");
    case BenchMode::AllLimits: {
        Json::Value config = readJsonFile(kExamples + "/mode5/config.json");
        // The example limits the supply air above and below once; give it
        // the second limits too, so every air signal has all four.
        for (Json::Value& entry : config["thresholdSetting"]) {
            // For example, UpValue 28 gets Up2Value 32, Up2ReconverValue 31 and level 2, and
            // LowValue 16 gets Low2Value 12 and Low2ReconverValue 13; a limit the entry already
            // has is kept.
            for (const char* prefix : {"Up2", "Low2"}) {
                const std::string limit = std::string(prefix) + "Value";
                if (!entry.isMember(limit)) {
                    const bool up = prefix[0] == 'U';
                    const double base = entry[up ? "UpValue" : "LowValue"].asDouble();
                    entry[limit] = base + (up ? 4 : -4);
                    entry[std::string(prefix) + "ReconverValue"] = base + (up ? 3 : -3);
                    entry[std::string(prefix) + "AlarmLevel"] = 2;
                }
            }
        }
        return config;
    }
    }
    // Reached only for a value outside the listed modes.
    return {};
}

std::unique_ptr<quorlax> makeBenchDevice(BenchMode mode, const std::shared_ptr<BenchHost>& host,
                                         unsigned int dataId)
{
    auto device = std::make_unique<quorlax>();
    const Json::Value config = benchConfig(mode);
    device->Init(host, dataId, config);
    // Every mode initialises inside the mode-1 folder, not only Example1.
    inDirectory(kExamples + "/mode1", [&] { device->InitSetting(config); });
    // A configuration without "changeReport" yields a null value, over which the loop runs zero
    // times.
    applyChangeReports(*device, config["changeReport"]);
    return device;
}

void loadBenchRegisters(BenchHost& host)
{
    InMemoryUnit unit;
    loadUnitDefaults(unit);
    // Zeroing first leaves every address outside the unit's range at 0.
    host.registers.fill(0);
    for (int address = InMemoryUnit::kFirstRegister; address <= InMemoryUnit::kLastRegister;
         ++address) {
        // The address is used directly as the index into the 66-entry table.
        host.registers[static_cast<std::size_t>(address)] = unit.get(address);
    }
}
