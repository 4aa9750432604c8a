// The replay of a day's readings after an outage: a site of 32 units on one
// TCP line (one quorlax-sim answering 32 addresses), polled every 5 s, whose
// history holds a day of readings at 5 s the broker never took (17280 per
// unit); the real quorlax-host, a real mosquitto and a counting subscriber.
// Prints the replay rate, the time to drain, the controller's CPU per
// reading replayed against its CPU per poll cycle, and how late live state
// came while the backlog drained.
//
//   build/bench/quorlax_readings_replay_bench [HOURS, default 24]

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"

#include <mosquitto.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

constexpr int kUnits = 32;
constexpr int kIntervalSeconds = 5;
const std::string kBase = "quorlax/replay";

double processSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

system_clock::time_point isoTime(const std::string& text)
{
    std::tm calendar{};
    int millis = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &calendar.tm_year, &calendar.tm_mon,
                &calendar.tm_mday, &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec, &millis);
    calendar.tm_year -= 1900;
    calendar.tm_mon -= 1;
    return system_clock::from_time_t(timegm(&calendar)) + milliseconds(millis);
}

// Counts readings as they arrive and stamps live states; keeps nothing else.
struct CountingSubscriber {
    std::atomic<long> readings{0};
    std::atomic<long> outOfOrder{0};
    std::mutex mutex;
    std::vector<long> lastSequence = std::vector<long>(kUnits + 1, 0);
    std::vector<double> stateDelays;  // seconds from completion to arrival
    std::atomic<bool> counting{true};
    steady_clock::time_point first, last;  // arrival of the first and last reading (under mutex)
    mosquitto* handle = nullptr;

    explicit CountingSubscriber(int port)
    {
        handle = mosquitto_new("replay-bench-subscriber", false, this);
        mosquitto_connect_callback_set(handle, [](mosquitto* self, void*, int) {
            mosquitto_subscribe(self, nullptr, (kBase + "/units/+/readings").c_str(), 1);
            mosquitto_subscribe(self, nullptr, (kBase + "/units/+/state").c_str(), 1);
        });
        mosquitto_message_callback_set(handle, [](mosquitto*, void* me, const mosquitto_message* message) {
            auto& subscriber = *static_cast<CountingSubscriber*>(me);
            const std::string topic = message->topic;
            const std::string payload(static_cast<const char*>(message->payload),
                                      static_cast<std::size_t>(message->payloadlen));
            const auto unitsAt = topic.find("/units/") + 7;
            const int unit = std::stoi(topic.substr(unitsAt));
            if (topic.size() > 9 && topic.substr(topic.size() - 9) == "/readings") {
                // The number only: parsing a day of payloads would be the bench's own cost.
                const auto at = payload.find("\"seq\":");
                const long sequence = std::stol(payload.substr(at + 6));
                std::lock_guard<std::mutex> lock(subscriber.mutex);
                if (sequence == subscriber.lastSequence[unit] + 1) {
                    subscriber.lastSequence[unit] = sequence;
                    ++subscriber.readings;
                    subscriber.last = steady_clock::now();
                    if (subscriber.readings == 1) subscriber.first = subscriber.last;
                } else if (sequence > subscriber.lastSequence[unit] + 1) {
                    ++subscriber.outOfOrder;
                }
                return;
            }
            // Live ones only: the record restored from the history at the
            // start carries its old completion time.
            if (!message->retain && subscriber.counting &&
                payload.find("\"fromHistory\":true") == std::string::npos) {
                const auto at = payload.find("\"completedAt\":\"");
                const auto completed = isoTime(payload.substr(at + 15, 24));
                std::lock_guard<std::mutex> lock(subscriber.mutex);
                subscriber.stateDelays.push_back(
                    duration<double>(system_clock::now() - completed).count());
            }
        });
        mosquitto_reconnect_delay_set(handle, 1, 1, false);
        mosquitto_connect(handle, "127.0.0.1", port, 30);
        mosquitto_loop_start(handle);
    }
    ~CountingSubscriber()
    {
        mosquitto_disconnect(handle);
        mosquitto_loop_stop(handle, true);
        mosquitto_destroy(handle);
    }
};

std::string siteText(const std::string& simulator, const std::string& brokerUrl)
{
    std::string units;
    for (int unit = 1; unit <= kUnits; ++unit) {
        units += std::string(unit == 1 ? "" : ", ") + "{\"dataId\": " + std::to_string(unit) +
                 ", \"slave\": " + std::to_string(unit) + ", \"config\": \"" + QUORLAX_SOURCE_DIR +
                 "/examples/mode1/config.json\"}";
    }
    return "{\"site\": \"replay\", \"interval\": " + std::to_string(kIntervalSeconds) +
           ", \"mqtt\": {\"url\": \"" + brokerUrl +
           "\", \"reconnectMaxSeconds\": 1, \"readingsLimit\": 1000000, \"readingsMaxAgeHours\": 72},"
           " \"lines\": [{\"name\": \"bus\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
           simulator.substr(simulator.rfind(':') + 1) + "}, \"timeoutMs\": 300, \"units\": [" + units +
           "]}]}";
}

// A day of readings before the first real one of each unit: copies of that
// record, every 5 s, as if the broker had been away all the time.
long fillBacklog(const std::string& store, int hours)
{
    sqlite3* database = nullptr;
    sqlite3_open(store.c_str(), &database);
    sqlite3_busy_timeout(database, 10000);
    const long perUnit = static_cast<long>(hours) * 3600 / kIntervalSeconds;
    const std::string sql =
        "BEGIN; WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
        std::to_string(perUnit) +
        ") INSERT INTO records (data_id, completed_ms, record) "
        "SELECT r.data_id, r.first_ms - n * " + std::to_string(kIntervalSeconds * 1000) +
        ", r.record FROM k, (SELECT data_id, MIN(completed_ms) AS first_ms, record FROM records "
        "GROUP BY data_id) r; COMMIT;";
    char* error = nullptr;
    if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "cannot fill the backlog: %s\n", error);
        std::exit(1);
    }
    sqlite3_close(database);
    return perUnit * kUnits;
}

Json::Value statisticsOf(const std::string& line)
{
    return line.rfind("{\"lines\":", 0) == 0 ? jsonText(line) : Json::Value();
}

}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
    ScratchDir scratch;
    std::string slaves;
    for (int unit = 1; unit <= kUnits; ++unit) slaves += (unit == 1 ? "" : ",") + std::to_string(unit);
    SimulatorProcess simulator({"--scenario", "static", "--slave", slaves});
    BrokerOptions options;
    options.extraConfig = "max_queued_messages 0\n";
    BrokerProcess broker(scratch.path(), options);
    CountingSubscriber subscriber(broker.port());
    std::this_thread::sleep_for(seconds(1));
    broker.stop();  // the subscriber's session stays, with its subscriptions

    const std::string site = scratch.write("site.json", siteText(simulator.where(), broker.url()));
    {
        // A first run while the broker is away: each unit's real record.
        BackgroundProgram first({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", scratch.file("host.err"),
                                 kHostProgram, "--site", site});
        std::this_thread::sleep_for(seconds(kIntervalSeconds + 2));
        first.sendSignal(SIGTERM);
        first.wait(seconds(30));
    }
    const long synthetic = fillBacklog(scratch.file("history.sqlite"), hours);
    std::printf("backlog: %ld readings made (%d units, %d h at %d s) besides the real ones\n",
                synthetic, kUnits, hours, kIntervalSeconds);

    broker.start();
    // Its standard error (the statistics table, the outlet's lines) to a file:
    // nothing here reads that pipe.
    BackgroundProgram host({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", scratch.file("host.err"),
                            kHostProgram, "--site", site, "--stats-json", "--stats-every", "1"});
    // Connected: the replay starts.
    long waitingAtStart = 0;
    for (;;) {
        const Json::Value statistics = statisticsOf(host.readLine(seconds(30)));
        if (statistics.isObject() && statistics["mqtt"]["connected"].asBool()) {
            waitingAtStart = statistics["mqtt"]["readingsWaiting"].asInt64();
            break;
        }
    }
    const auto start = steady_clock::now();
    const double cpuAtStart = processSeconds(host.pid());
    long cyclesAtStart = -1, cyclesAtEnd = 0;
    for (;;) {
        const Json::Value statistics = statisticsOf(host.readLine(seconds(30)));
        if (!statistics.isObject()) continue;
        long cycles = 0;
        for (const auto& unit : statistics["lines"][0]["units"]) cycles += unit["completedCycles"].asInt64();
        if (cyclesAtStart < 0) cyclesAtStart = cycles;
        cyclesAtEnd = cycles;
        if (statistics["mqtt"]["readingsWaiting"].asInt64() == 0) break;
    }
    double drain = duration<double>(steady_clock::now() - start).count();
    {
        // From the first reading's arrival to the last's, which the
        // statistics' one-second steps would blur.
        std::lock_guard<std::mutex> lock(subscriber.mutex);
        drain = duration<double>(subscriber.last - subscriber.first).count();
    }
    const double replayCpu = processSeconds(host.pid()) - cpuAtStart;
    const long replayed = subscriber.readings;
    subscriber.counting = false;

    // Polling alone, for as long again (at least 30 s): the CPU of a cycle.
    const double steadyCpuStart = processSeconds(host.pid());
    long steadyCyclesStart = -1, steadyCycles = 0;
    const auto steadyUntil = steady_clock::now() + seconds(std::max(30, static_cast<int>(drain)));
    while (steady_clock::now() < steadyUntil) {
        const Json::Value statistics = statisticsOf(host.readLine(seconds(30)));
        if (!statistics.isObject()) continue;
        long cycles = 0;
        for (const auto& unit : statistics["lines"][0]["units"]) cycles += unit["completedCycles"].asInt64();
        if (steadyCyclesStart < 0) steadyCyclesStart = cycles;
        steadyCycles = cycles - steadyCyclesStart;
    }
    const double steadyCpu = processSeconds(host.pid()) - steadyCpuStart;
    host.sendSignal(SIGTERM);
    host.wait(seconds(30));

    std::vector<double> delays;
    {
        std::lock_guard<std::mutex> lock(subscriber.mutex);
        delays = subscriber.stateDelays;
    }
    std::sort(delays.begin(), delays.end());
    const auto percentile = [&](double share) {
        return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(share * (delays.size() - 1))];
    };
    const double perCycle = steadyCycles > 0 ? steadyCpu / static_cast<double>(steadyCycles) : 0;
    const double perReading = replayed > 0 ? (replayCpu - perCycle * (cyclesAtEnd - cyclesAtStart)) /
                                                 static_cast<double>(replayed)
                                           : 0;
    std::printf("waiting at the reconnect: %ld; replayed in order: %ld (out of order or gaps: %ld)\n",
                waitingAtStart, replayed, subscriber.outOfOrder.load());
    std::printf("time to drain: %.1f s; replay rate: %.0f readings/s (%.0f times the site's own "
                "rate of %.1f readings/s)\n",
                drain, static_cast<double>(replayed) / drain,
                static_cast<double>(replayed) / drain / (static_cast<double>(kUnits) / kIntervalSeconds),
                static_cast<double>(kUnits) / kIntervalSeconds);
    std::printf("polling went on: %ld cycles completed during the replay (%.0f expected)\n",
                cyclesAtEnd - cyclesAtStart, drain * kUnits / kIntervalSeconds);
    std::printf("controller CPU: %.1f us per reading replayed, %.1f us per poll cycle "
                "(ratio %.2f)\n",
                perReading * 1e6, perCycle * 1e6, perCycle > 0 ? perReading / perCycle : 0);
    std::printf("live state during the replay: %zu states, completion to arrival median %.3f s, "
                "95th percentile %.3f s, max %.3f s\n",
                delays.size(), percentile(0.5), percentile(0.95), delays.empty() ? 0 : delays.back());
    return 0;
}
