#include "mqtt/MqttStatisticsReport.h"

#include <iomanip>
#include <sstream>

std::string mqttStatisticsLine(const MqttStatistics& statistics)
{
    std::ostringstream line;
    // Aligned with the site's rows ("  line NAME" in 22 columns).
    line << "  " << std::left << std::setw(22) << "mqtt" << std::right << " "
         << (statistics.connected ? "connected" : "not connected") << ", publications "
         << statistics.publications << ", acknowledgements " << statistics.acknowledgements
         << ", outbox " << statistics.outboxDepth << " waiting, " << statistics.droppedEvents
         << " dropped; disconnections " << statistics.disconnections << "; writes refused "
         << statistics.writesRefused << "; store errors " << statistics.storeErrors << "\n";
    return line.str();
}

Json::Value mqttStatisticsJson(const MqttStatistics& statistics)
{
    Json::Value value(Json::objectValue);
    value["connected"] = statistics.connected;
    value["publications"] = Json::Int64(statistics.publications);
    value["acknowledgements"] = Json::Int64(statistics.acknowledgements);
    value["outboxDepth"] = Json::Int64(statistics.outboxDepth);
    value["droppedEvents"] = Json::Int64(statistics.droppedEvents);
    value["disconnections"] = Json::Int64(statistics.disconnections);
    value["writesRefused"] = Json::Int64(statistics.writesRefused);
    value["storeErrors"] = Json::Int64(statistics.storeErrors);
    return value;
}
