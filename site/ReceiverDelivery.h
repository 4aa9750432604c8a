#pragma once
// How an outlet's deliveries to one receiver stand (a webhook's URL), as
// the statistics, /metrics and the status page show them. Outlets fill it;
// the web outlet reads it without knowing which outlet it came from.

#include <chrono>
#include <json/value.h>
#include <functional>
#include <string>
#include <vector>

struct ReceiverDelivery {
    std::string outlet;     // "webhook"
    std::string receiver;   // its URL as it may be shown (no query)
    long delivered = 0;     // events the receiver took
    long retries = 0;       // attempts that failed and are made again
    long waiting = 0;       // events not yet delivered (stored or in memory)
    long dropped = 0;       // oldest events dropped from a full queue
    std::string lastError;  // of the last attempt; empty when it succeeded
    std::chrono::system_clock::time_point lastSuccess{};  // epoch: never
};

using ReceiverDeliveries = std::function<std::vector<ReceiverDelivery>()>;

// {"outlet":"webhook","receiver":"https://...","delivered":5,"retries":2,
//  "waiting":0,"dropped":0,"lastError":"","lastSuccess":"2026-...Z"}
// (lastSuccess null when none yet), for --stats-json and the web API.
Json::Value receiverDeliveryJson(const ReceiverDelivery& delivery);
// "  webhook https://...  delivered 5, retries 2, 0 waiting, 0 dropped;
// last success ...; last error ...", a row after the site's table.
std::string receiverDeliveryLine(const ReceiverDelivery& delivery);
