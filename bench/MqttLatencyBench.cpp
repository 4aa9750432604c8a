// Time from a unit's completed cycle to a subscriber receiving its state,
// through a real mosquitto broker on loopback, with 1 and with 100 units
// (in-process units on one line). Prints the median and the 95th percentile.
//
//   build/bench/quorlax_mqtt_latency_bench [seconds per run, default 10]

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "SiteTestSupport.h"
#include "TestSubscriber.h"
#include "mqtt/MqttSiteOutlet.h"
#include "site/Site.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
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

void run(int units, int seconds)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path(), BrokerOptions{"", "", "", "", false, 0, ""});
    SiteLayout layout;
    layout.name = "bench";
    LineLayout line;
    line.name = "memory";
    line.kind = LineKind::Simulated;
    for (int unit = 1; unit <= units; ++unit) {
        line.units.push_back(exampleUnit(static_cast<unsigned>(unit), 1, 1.0));
    }
    layout.lines.push_back(line);
    Site site(layout, LoadedPlugin::load(QUORLAX_PLUGIN_PATH));
    MqttSettings settings = mqttSettingsFromUrl(broker.url(), "bench");
    MqttSiteOutlet outlet(site, settings, scratch.file("site.sqlite"), {}, nullptr);

    std::vector<double> latencies;
    TestSubscriber subscriber(broker.port(), {"quorlax/bench/units/+/state"});
    outlet.start();
    site.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    site.stop();
    outlet.stop();
    // The subscriber stamps each message as it arrives; the completion time
    // is the state's own (millisecond resolution).
    for (const auto& message : subscriber.messages()) {
        if (message.retained) continue;
        const auto completed = parseIso(jsonText(message.payload)["completedAt"].asString());
        latencies.push_back(duration<double, std::milli>(message.received - completed).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::printf("%3d units: no state arrived\n", units);
        return;
    }
    const auto at = [&](double share) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(share * latencies.size()))];
    };
    std::printf("%3d units: %zu states, completion to subscriber median %.2f ms, 95th percentile "
                "%.2f ms, max %.2f ms\n",
                units, latencies.size(), at(0.5), at(0.95), latencies.back());
}

}  // namespace

int main(int argc, char* argv[])
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    run(1, seconds);
    run(100, seconds);
}
