// Time from a completed cycle that raises or clears an alarm to the event
// at a webhook receiver and at an MQTT subscriber, measured side by side in
// one run: a unit on loopback TCP (the simulator in this process) whose
// unit fault is toggled, the site's MQTT outlet publishing to a real
// mosquitto, the webhook outlet posting to a receiver process (Python's
// http.server, plain HTTP) that stamps each request as it arrives. Prints
// the median and the 95th percentile of each.
//
//   build/bench/quorlax_alarm_delivery_bench [ALARM EVENTS, default 100]

#include "BrokerProcess.h"
#include "ChildProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "SiteTestSupport.h"
#include "TestSubscriber.h"
#include "mqtt/MqttSiteOutlet.h"
#include "sim/RegisterNames.h"
#include "sim/Simulator.h"
#include "site/Site.h"
#include "webhook/WebhookSiteOutlet.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace std::chrono;

system_clock::time_point parseIso(const std::string& text)
{
    std::tm calendar{};
    int millis = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &calendar.tm_year, &calendar.tm_mon,
                &calendar.tm_mday, &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec, &millis);
    calendar.tm_year -= 1900;
    calendar.tm_mon -= 1;
    return system_clock::from_time_t(timegm(&calendar)) + milliseconds(millis);
}

// seq -> milliseconds from the event's completion to its arrival.
using Arrivals = std::map<std::int64_t, double>;

Arrivals webhookArrivals(const std::string& record)
{
    Arrivals arrivals;
    std::ifstream file(record);
    for (std::string line; std::getline(file, line);) {
        const Json::Value request = jsonText(line);
        if (request["status"].asInt() / 100 != 2) continue;
        const Json::Value event = jsonText(request["body"].asString());
        const double received = request["received"].asDouble() * 1000.0;
        const double completed =
            duration<double, std::milli>(parseIso(event["time"].asString()).time_since_epoch())
                .count();
        arrivals.emplace(event["seq"].asInt64(), received - completed);
    }
    return arrivals;
}

Arrivals mqttArrivals(const std::vector<ReceivedMessage>& messages)
{
    Arrivals arrivals;
    for (const ReceivedMessage& message : messages) {
        const Json::Value event = jsonText(message.payload);
        if (event["type"].asString().rfind("alarm", 0) != 0) continue;
        arrivals.emplace(event["seq"].asInt64(),
                         duration<double, std::milli>(message.received -
                                                      parseIso(event["time"].asString()))
                             .count());
    }
    return arrivals;
}

void report(const char* outlet, const Arrivals& arrivals)
{
    std::vector<double> latencies;
    for (const auto& [sequence, latency] : arrivals) latencies.push_back(latency);
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::printf("%-8s no event arrived\n", outlet);
        return;
    }
    const auto at = [&](double share) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(share * latencies.size()))];
    };
    std::printf("%-8s %zu alarm events, completion to receiver median %.2f ms, 95th percentile "
                "%.2f ms, max %.2f ms\n",
                outlet, latencies.size(), at(0.5), at(0.95), latencies.back());
}

}  // namespace

int main(int argc, char* argv[])
{
    const int events = argc > 1 ? std::atoi(argv[1]) : 100;
    ScratchDir scratch;
    BrokerOptions brokerOptions;
    brokerOptions.persistent = false;
    BrokerProcess broker(scratch.path(), brokerOptions);
    const std::string record = scratch.file("received.jsonl");
    BackgroundProgram receiver({"/usr/bin/python3",
                                std::string(QUORLAX_SOURCE_DIR) + "/tests/webhook/webhook_receiver.py",
                                "--record", record});
    const std::string listening = receiver.readLine(seconds(20));
    if (listening.rfind("listening ", 0) != 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        return 1;
    }

    SimulatorOptions options;
    options.slave = 1;
    options.scenario = "static";
    Simulator simulator(options);
    simulator.startTcp("127.0.0.1", 0);
    SiteLayout layout = oneUnitSite(tcpLine(simulator.port()), exampleUnit(1, 1, 0.1));
    layout.name = "bench";
    layout.historyPath = scratch.file("history.sqlite");
    Site site(layout, testPlugin());
    MqttSiteOutlet mqtt(site, mqttSettingsFromUrl(broker.url(), "bench"), layout.historyPath, {},
                        nullptr);
    WebhookSettings hook;
    hook.url = "http://127.0.0.1:" + listening.substr(10) + "/bench";
    WebhookSiteOutlet webhooks(site, {hook}, layout.historyPath, nullptr);
    TestSubscriber subscriber(broker.port(), {"quorlax/bench/units/1/events"});
    mqtt.start();
    webhooks.start();
    site.start();

    // Each toggle raises or clears the unit fault at the next cycle; the
    // next toggle waits until both received it.
    int fault = 0;
    for (int event = 1; event <= events; ++event) {
        fault = 1 - fault;
        simulator.unit().set(registerOfField("unit_fault"), static_cast<std::uint16_t>(fault));
        waitFor([&] {
            return static_cast<int>(mqttArrivals(subscriber.messages()).size()) >= event &&
                   static_cast<int>(webhookArrivals(record).size()) >= event;
        }, seconds(30));
    }
    site.stop();
    webhooks.stop();
    mqtt.stop();
    report("webhook", webhookArrivals(record));
    report("mqtt", mqttArrivals(subscriber.messages()));
    receiver.sendSignal(SIGTERM);
    receiver.wait();
}
