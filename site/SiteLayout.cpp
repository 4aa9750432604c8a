/*
 * Implements the site layout's comparisons and text: unit equality, which decides whether a reload
 * leaves a unit running; a line's endpoint text and endpoint comparison; lookup of a unit by data
 * ID across all lines; and the file-and-line place of a value inside a located member.
 */
#include "site/SiteLayout.h"

#include "config/SignalDefinition.h"

#include <cstdlib>

bool UnitLayout::operator==(const UnitLayout& other) const
{
    // writable and ranges are left out of the comparison, so a change to them alone counts as the
    // same settings.
    return dataId == other.dataId && name == other.name && slave == other.slave &&
           config == other.config && configPath == other.configPath &&
           workDir == other.workDir && intervalSeconds == other.intervalSeconds;
}

std::string LineLayout::endpointText() const
{
    switch (kind) {
    case LineKind::Serial:
        // The parity value is appended straight after the data bits: device "/dev/ttyUSB0", 9600
        // baud, 8 data bits, parity N and 1 stop bit give "RTU /dev/ttyUSB0 9600 8N1".
        return "RTU " + serial.device + " " + std::to_string(serial.baud) + " " +
               std::to_string(serial.dataBits) + serial.parity + std::to_string(serial.stopBits);
    case LineKind::Tcp:
        return "TCP " + tcp.host + ":" + std::to_string(tcp.port);
    case LineKind::Simulated:
        return "simulated";
    }
    // Reached only for a kind outside the three enumerators.
    return {};
}

bool LineLayout::sameEndpoint(const LineLayout& other) const
{
    // Timing and retries are compared for every kind, so two simulated lines with different
    // time-outs are not the same endpoint.
    if (kind != other.kind || !(timing() == other.timing()) || retries != other.retries) {
        return false;
    }
    switch (kind) {
    case LineKind::Serial: return serial == other.serial;
    case LineKind::Tcp: return tcp == other.tcp;
    case LineKind::Simulated: return true;
    }
    return false;
}

int UnitLayout::mode() const { return signaldefinition::modeOf(config); }

const UnitLayout* SiteLayout::findUnit(unsigned int dataId) const
{
    // Linear search over lines, then units; the first match wins, so a data ID repeated on a later
    // line is never returned.
    for (const LineLayout& line : lines) {
        for (const UnitLayout& unit : line.units) {
            if (unit.dataId == dataId) {
                return &unit;
            }
        }
    }
    return nullptr;
}

std::string LocatedMember::placeOf(const std::string& path) const
{
    // The value's own line, else the nearest enclosing value's.
    std::string at = path;
    auto line = lines.find(at);
    // Trims one path step at a time, at the last '.' or '[': "receivers[0].address" tries
    // "receivers[0]", then "receivers", then "" (the member itself); the loop ends at the empty
    // path whether or not "" has a line.
    while (line == lines.end() && !at.empty()) {
        const auto cut = at.find_last_of(".[");
        at = cut == std::string::npos ? std::string() : at.substr(0, cut);
        line = lines.find(at);
    }
    std::string place = file.empty() ? std::string() : file;
    // A line is added only when there is a file name: "site.json:14"; with no file the place stays
    // empty.
    if (line != lines.end() && !file.empty()) {
        place += ":" + std::to_string(line->second);
    }
    // A path that starts with '[' joins without a dot ("webhooks[2]"); an empty path names the
    // member alone.
    const std::string member = path.empty() ? name : name + (path.front() == '[' ? "" : ".") + path;
    return place.empty() ? member : place + ": " + member;
}
