// Time from a completed cycle that raises or clears an alarm to the event
// at a webhook receiver, at an MQTT subscriber and (built with the SNMP
// outlet) as a trap at snmptrapd, measured side by side in one run: a unit
// on loopback TCP (the simulator in this process) whose unit fault is
// toggled, the site's MQTT outlet publishing to a real mosquitto, the
// webhook outlet posting to a receiver process (Python's http.server, plain
// HTTP) that stamps each request as it arrives, the SNMP outlet sending
// SNMPv2c traps to snmptrapd, whose lines this program stamps as they come.
// Prints the median and the 95th percentile of each.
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
#ifdef QUORLAX_WITH_SNMP
#include "snmp/SnmpSiteOutlet.h"

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

#ifdef QUORLAX_WITH_SNMP
int freeUdpPort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// snmptrapd writing each notification as one line on its standard output,
// stamped here when the line is read: seq -> arrival.
class TrapArrivals {
public:
    TrapArrivals(const ScratchDir& scratch, int port)
        : config_(scratch.file("snmptrapd.conf")),
          trapd_({"/usr/bin/env", "SNMP_PERSISTENT_DIR=" + scratch.file("snmptrapd-state"),
                  "snmptrapd", "-f", "-C", "-c", writeConfig(config_), "-Lf", "/dev/stdout",
                  "-On", "-F", "TRAP %v\n", "udp:127.0.0.1:" + std::to_string(port)})
    {
        for (std::string line = trapd_.readLine(seconds(30)); !line.empty();
             line = trapd_.readLine(seconds(30))) {
            if (line.find("NET-SNMP version") != std::string::npos) break;
        }
        reader_ = std::thread([this] {
            const std::regex sequence(R"(\.1\.4\.5\.0 = Gauge32: (\d+))");
            while (!done_) {
                const std::string line = trapd_.readLine(milliseconds(200));
                const auto received = system_clock::now();
                std::smatch match;
                if (line.rfind("TRAP ", 0) == 0 && std::regex_search(line, match, sequence)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    arrivals_.emplace(std::stoll(match[1]), received);
                }
            }
        });
    }
    ~TrapArrivals()
    {
        done_ = true;
        reader_.join();
        trapd_.sendSignal(SIGTERM);
        trapd_.wait();
    }
    std::map<std::int64_t, system_clock::time_point> arrivals()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    static std::string writeConfig(const std::string& path)
    {
        std::ofstream(path) << "authCommunity log bench\n";
        return path;
    }
    std::string config_;
    BackgroundProgram trapd_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::map<std::int64_t, system_clock::time_point> arrivals_;
    std::thread reader_;
};

// A trap's time from its cycle's completion, which the MQTT event of the
// same number (the site numbers each event once for every outlet) carries
// to the millisecond.
Arrivals trapLatencies(const std::map<std::int64_t, system_clock::time_point>& traps,
                       const std::vector<ReceivedMessage>& messages)
{
    Arrivals arrivals;
    for (const ReceivedMessage& message : messages) {
        const Json::Value event = jsonText(message.payload);
        const auto trap = traps.find(event["seq"].asInt64());
        if (event["type"].asString().rfind("alarm", 0) != 0 || trap == traps.end()) continue;
        arrivals.emplace(trap->first, duration<double, std::milli>(
                                          trap->second - parseIso(event["time"].asString()))
                                          .count());
    }
    return arrivals;
}
#endif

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
#ifdef QUORLAX_WITH_SNMP
    const int trapPort = freeUdpPort();
    TrapArrivals traps(scratch, trapPort);
    SnmpSettings snmpSettings;
    SnmpReceiver trapReceiver;
    trapReceiver.host = "127.0.0.1";
    trapReceiver.port = trapPort;
    trapReceiver.community = "bench";
    snmpSettings.receivers.push_back(trapReceiver);
    SnmpSiteOutlet snmp(site, snmpSettings, layout.historyPath, nullptr);
    snmp.start();
    const auto trapsArrived = [&] { return traps.arrivals().size(); };
#else
    const auto trapsArrived = [] { return std::size_t(-1); };
#endif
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
                   static_cast<int>(webhookArrivals(record).size()) >= event &&
                   trapsArrived() >= static_cast<std::size_t>(event);
        }, seconds(30));
    }
    site.stop();
    webhooks.stop();
    mqtt.stop();
    report("webhook", webhookArrivals(record));
    report("mqtt", mqttArrivals(subscriber.messages()));
#ifdef QUORLAX_WITH_SNMP
    snmp.stop();
    report("snmp", trapLatencies(traps.arrivals(), subscriber.messages()));
#endif
    receiver.sendSignal(SIGTERM);
    receiver.wait();
}
