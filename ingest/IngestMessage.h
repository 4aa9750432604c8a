#pragma once
// What a message on a readings or events topic is to the sink: a reading
// or an event of a known site's unit, numbered, with its time; or a
// refusal with the reason, which the sink keeps aside rather than lose.

#include "ingest/IngestSettings.h"

#include <cstdint>
#include <json/value.h>
#include <string>

enum class IngestKind { Reading, Event, Refused };

struct IngestRow {
    IngestKind kind = IngestKind::Refused;
    std::string site;
    std::int64_t dataId = 0;
    std::int64_t sequence = 0;
    std::string time;  // completedAt of a reading, time of an event (ISO 8601)
    std::string type;  // an event's
    // A reading: its document (every signal, without seq, dataId and
    // completedAt); an event: the whole payload.
    Json::Value body;
    std::string reason;       // why it was refused
    std::string reasonKind;   // the reason without what differs per message
};

IngestRow classifyMessage(const IngestBroker& broker, const std::string& topic,
                          const std::string& payload);
