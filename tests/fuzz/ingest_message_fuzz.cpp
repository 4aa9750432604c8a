// A message a site publishes to the sink: the topic up to the first line
// feed, the payload after it. Each is a reading or an event of a known
// site's unit, whole and numbered, or refused with a reason; never a crash.

#include "FuzzSupport.h"

#include "ingest/IngestMessage.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const IngestBroker broker = [] {
        IngestBroker b;
        b.sites = {{"quorlax/room-2", "room-2"}, {"quorlax/hall", "hall"}};
        b.basePatterns = {"quorlax/room-2", "quorlax/hall", "quorlax/+"};
        return b;
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const std::string topic = input.substr(0, cut);
    const std::string payload = cut == std::string::npos ? "" : input.substr(cut + 1);
    const IngestRow row = classifyMessage(broker, topic, payload);
    if (row.kind == IngestKind::Refused) {
        if (row.reason.empty() || row.reasonKind.empty() || row.reason.rfind(row.reasonKind, 0) != 0) {
            fuzz::fail("a refusal without its reason");
        }
        return 0;
    }
    if (row.site != "room-2" && row.site != "hall") fuzz::fail("a row of a site not configured: " + row.site);
    if (row.dataId < 1 || row.dataId > 4294967295LL || row.sequence < 1) {
        fuzz::fail("a row without its unit or number");
    }
    if (row.time.empty() || !row.body.isObject()) fuzz::fail("a row without its time or document");
    if (payload.find('\0') != std::string::npos || payload.find("\\u0000") != std::string::npos) {
        fuzz::fail("a row that holds a NUL");
    }
    const bool readings = topic.size() >= 9 && topic.compare(topic.size() - 9, 9, "/readings") == 0;
    if (row.kind == IngestKind::Reading) {
        if (!readings) fuzz::fail("a reading from an events topic");
        if (row.body.isMember("seq") || row.body.isMember("dataId") || row.body.isMember("completedAt")) {
            fuzz::fail("a reading whose document keeps its numbering");
        }
    } else {
        if (readings) fuzz::fail("an event from a readings topic");
        if (row.type.empty() || row.body["type"].asString() != row.type) fuzz::fail("an event without its type");
    }
    return 0;
}
