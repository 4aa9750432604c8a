/*
 * Formats the MQTT outlet's counters for the site's statistics output. mqttStatisticsLine builds
 * one text row of the table, and mqttStatisticsJson builds one JSON object. Both get the waiting
 * readings' age from readingsOldestSeconds, which measures it against the clock at the moment of
 * the call.
 */
#include "mqtt/MqttStatisticsReport.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

double readingsOldestSeconds(const MqttStatistics& statistics,
                             std::chrono::system_clock::time_point now)
{
    // A zero oldestMs is the backlog's mark for nothing waiting, so no age is computed from it.
    if (statistics.readingsOldestMs == 0) {
        return 0;
    }
    const auto oldest = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(statistics.readingsOldestMs));
    // Whole tenths: the age is counted once a second anyway.
    const double seconds = std::chrono::duration<double>(now - oldest).count();
    // E.g. a reading 12.34 s old gives round(123.4) / 10 = 12.3. A completion time ahead of the
    // clock would give a negative age, which is clamped to 0.
    return std::max(0.0, std::round(seconds * 10) / 10);
}

std::string mqttStatisticsLine(const MqttStatistics& statistics)
{
    std::ostringstream line;
    // Aligned with the site's rows ("  line NAME" in 22 columns).
    line << "  " << std::left << std::setw(22) << "mqtt" << std::right << " "
         << (statistics.connected ? "connected" : "not connected") << ", publications "
         << statistics.publications << ", acknowledgements " << statistics.acknowledgements
         << ", outbox " << statistics.outboxDepth << " waiting, " << statistics.droppedEvents
         << " dropped; disconnections " << statistics.disconnections << "; writes refused "
         << statistics.writesRefused << "; store errors " << statistics.storeErrors
         << "; readings " << statistics.readingsWaiting << " waiting (oldest "
         << readingsOldestSeconds(statistics) << " s), " << statistics.readingsDropped
         << " dropped\n";
    return line.str();
}

Json::Value mqttStatisticsJson(const MqttStatistics& statistics)
{
    Json::Value value(Json::objectValue);
    value["connected"] = statistics.connected;
    // Json::Int64 gives each counter an explicit 64-bit integer type. readingsPublished appears in
    // the JSON but not in the text line.
    value["publications"] = Json::Int64(statistics.publications);
    value["acknowledgements"] = Json::Int64(statistics.acknowledgements);
    value["outboxDepth"] = Json::Int64(statistics.outboxDepth);
    value["droppedEvents"] = Json::Int64(statistics.droppedEvents);
    value["disconnections"] = Json::Int64(statistics.disconnections);
    value["writesRefused"] = Json::Int64(statistics.writesRefused);
    value["storeErrors"] = Json::Int64(statistics.storeErrors);
    value["readingsPublished"] = Json::Int64(statistics.readingsPublished);
    value["readingsWaiting"] = Json::Int64(statistics.readingsWaiting);
    value["readingsOldestSeconds"] = readingsOldestSeconds(statistics);
    value["readingsDropped"] = Json::Int64(statistics.readingsDropped);
    return value;
}
