#include "site/SiteLayout.h"

#include "config/SignalDefinition.h"

#include <cstdlib>

bool UnitLayout::operator==(const UnitLayout& other) const
{
    return dataId == other.dataId && name == other.name && slave == other.slave &&
           config == other.config && configPath == other.configPath &&
           workDir == other.workDir && intervalSeconds == other.intervalSeconds;
}

std::string LineLayout::endpointText() const
{
    switch (kind) {
    case LineKind::Serial:
        return "RTU " + serial.device + " " + std::to_string(serial.baud) + " " +
               std::to_string(serial.dataBits) + serial.parity + std::to_string(serial.stopBits);
    case LineKind::Tcp:
        return "TCP " + tcp.host + ":" + std::to_string(tcp.port);
    case LineKind::Memory:
        return "memory";
    }
    return {};
}

bool LineLayout::sameEndpoint(const LineLayout& other) const
{
    if (kind != other.kind || !(timing() == other.timing()) || retries != other.retries) {
        return false;
    }
    switch (kind) {
    case LineKind::Serial: return serial == other.serial;
    case LineKind::Tcp: return tcp == other.tcp;
    case LineKind::Memory: return true;
    }
    return false;
}

int UnitLayout::mode() const { return signaldefinition::modeOf(config); }

const UnitLayout* SiteLayout::findUnit(unsigned int dataId) const
{
    for (const LineLayout& line : lines) {
        for (const UnitLayout& unit : line.units) {
            if (unit.dataId == dataId) {
                return &unit;
            }
        }
    }
    return nullptr;
}

std::string PlacedJson::place(const std::string& path) const
{
    auto found = lines.find(path);
    if (found == lines.end()) {
        found = lines.find("");
    }
    const std::string line = found == lines.end() ? std::string() : found->second + ": ";
    return line + name + path;
}
