// The central sink's rate: 100 simulated sites of 8 units each publish
// their readings to one mosquitto while quorlax-ingest is away (the broker
// keeps them in the sink's session), then the sink is started and drains
// them into PostgreSQL (initdb and pg_ctl in a scratch folder, every commit
// flushed to disk). Prints rows per second and the time to drain, for the
// broker's default window of 20 unacknowledged messages and for 1000.
//
//   build/bench/quorlax_ingest_bench [READINGS PER UNIT, default 250]

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "PostgresProcess.h"

#include <libpq-fe.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;

// 800 units in all; 250 readings per unit make 200000 readings to drain.
constexpr int kSites = 100;
constexpr int kUnitsPerSite = 8;

// Opens a new connection on each call; the query must return one row with one column. It returns
// -1 when the connection or the query fails, which keeps the caller polling.
long countRows(const std::string& connection, const char* sql)
{
    PGconn* database = PQconnectdb(connection.c_str());
    long rows = -1;
    if (PQstatus(database) == CONNECTION_OK) {
        PGresult* result = PQexec(database, sql);
        if (PQresultStatus(result) == PGRES_TUPLES_OK) rows = std::stol(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(database);
    return rows;
}

// A reading as the controller publishes one: the mode-1 example's members
// (numbers, texts, the alarm flags), about the same size.
std::string readingPayload(int unit, long sequence, system_clock::time_point completed)
{
    // The time has whole seconds only, so every payload ends its time with ".000Z".
    const std::time_t seconds = system_clock::to_time_t(completed);
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    char time[40];
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S", &calendar);
    std::string payload = "{\"AlertArray\":{";
    // 15 alarm flags, 30 numeric signals and 8 text members per reading.
    for (int alarm = 0; alarm < 15; ++alarm) {
        payload += (alarm ? "," : "") + std::string("\"alarm ") + std::to_string(alarm) + "\":false";
    }
    payload += "},\"completedAt\":\"" + std::string(time) + ".000Z\",\"dataId\":" +
               std::to_string(unit) + ",\"seq\":" + std::to_string(sequence);
    for (int signal = 0; signal < 30; ++signal) {
        payload += ",\"signal " + std::to_string(signal) + "\":" + std::to_string(20 + signal) +
                   ".100000381469727";
    }
    for (int text = 0; text < 8; ++text) {
        payload += ",\"state " + std::to_string(text) + "\":\"制冷\"";
    }
    return payload + "}";
}

// Publishes every site's readings at QoS 1 and waits until the broker took them all.
void publishAll(int port, long perUnit)
{
    mosquitto* handle = mosquitto_new("ingest-bench-publisher", true, nullptr);
    // It is static because the callback must be a capture-less lambda (a plain function pointer
    // for mosquitto); it is reset because run calls this twice.
    static std::atomic<long> acknowledged{0};
    acknowledged = 0;
    mosquitto_publish_callback_set(handle, [](mosquitto*, void*, int) { ++acknowledged; });
    mosquitto_max_inflight_messages_set(handle, 1000);
    mosquitto_connect(handle, "127.0.0.1", port, 60);
    mosquitto_loop_start(handle);
    // Completion times start 24 h back and are 5 s apart per sequence, so sequence 1 is 5 s after
    // `first`.
    const auto first = system_clock::now() - hours(24);
    long sent = 0;
    for (long sequence = 1; sequence <= perUnit; ++sequence) {
        for (int site = 1; site <= kSites; ++site) {
            for (int unit = 1; unit <= kUnitsPerSite; ++unit) {
                const std::string topic = "quorlax/site-" + std::to_string(site) + "/units/" +
                                          std::to_string(unit) + "/readings";
                const std::string payload =
                    readingPayload(unit, sequence, first + seconds(5 * sequence));
                // A failed publish is retried every 10 ms.
                while (mosquitto_publish(handle, nullptr, topic.c_str(),
                                         static_cast<int>(payload.size()), payload.data(), 1,
                                         false) != MOSQ_ERR_SUCCESS) {
                    std::this_thread::sleep_for(milliseconds(10));
                }
                // The wait that follows keeps at most 5000 messages unacknowledged by the broker.
                ++sent;
                while (sent - acknowledged > 5000) std::this_thread::sleep_for(milliseconds(1));
            }
        }
    }
    while (acknowledged < sent) std::this_thread::sleep_for(milliseconds(10));
    // Disconnects only after every publish has been acknowledged.
    mosquitto_disconnect(handle);
    mosquitto_loop_stop(handle, true);
    mosquitto_destroy(handle);
}

// A single broker carrying sites named site-1 to site-100, which match the topics
// "quorlax/site-N/...".
std::string sinkConfig(const std::string& database, const std::string& url)
{
    std::string sites;
    for (int site = 1; site <= kSites; ++site) {
        sites += std::string(site == 1 ? "" : ", ") + "{\"name\": \"site-" + std::to_string(site) + "\"}";
    }
    return "{\"database\": \"" + database + "\", \"brokers\": [{\"url\": \"" + url +
           "\", \"sites\": [" + sites + "]}]}";
}

void run(long perUnit, int inflight)
{
    ScratchDir scratch;
    PostgresProcess database(scratch.path(), true);
    BrokerOptions options;
    // In mosquitto, max_queued_messages 0 means no limit, so the sink's session keeps every
    // reading while the sink is away; the in-flight setting is the window being compared.
    options.extraConfig = "max_queued_messages 0\nmax_inflight_messages " + std::to_string(inflight) + "\n";
    BrokerProcess broker(scratch.path(), options);
    const std::string config = scratch.write("ingest.json", sinkConfig(database.connection(), broker.url()));
    const std::string log = scratch.file("ingest.log");
    const auto startSink = [&] {
        // The shell appends the sink's stderr to the log ("$0") and uses exec, so signals reach
        // the sink itself.
        return std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log, std::string(QUORLAX_INGEST_PROGRAM), "--config", config});
    };
    // Its session first, then away while the sites publish.
    auto sink = startSink();
    std::this_thread::sleep_for(seconds(2));
    sink->sendSignal(SIGTERM);
    sink->wait(seconds(30));
    const long total = perUnit * kSites * kUnitsPerSite;
    const auto publishing = steady_clock::now();
    publishAll(broker.port(), perUnit);
    const double published = duration<double>(steady_clock::now() - publishing).count();

    const auto start = steady_clock::now();
    sink = startSink();
    long stored = 0;
    // Polls every 200 ms until every reading is stored or 30 minutes have passed; -1 from a failed
    // count keeps the loop going.
    while ((stored = countRows(database.connection(), "SELECT count(*) FROM readings")) < total &&
           steady_clock::now() - start < minutes(30)) {
        std::this_thread::sleep_for(milliseconds(200));
    }
    // The drain time includes the sink's start-up.
    const double drain = duration<double>(steady_clock::now() - start).count();
    sink->sendSignal(SIGTERM);
    sink->wait(seconds(30));
    const long values = countRows(database.connection(), "SELECT count(*) FROM reading_values");
    std::printf("window %4d: %ld readings of %d sites (%d units each) stored in %.1f s: %.0f rows/s "
                "(%.0f signal rows/s); published into the broker in %.1f s\n",
                inflight, stored, kSites, kUnitsPerSite, drain, stored / drain, values / drain,
                published);
}

}  // namespace

int main(int argc, char* argv[])
{
    // Line buffering prints each result as soon as it is ready, even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long perUnit = argc > 1 ? std::atol(argv[1]) : 250;
    // Each window runs with a new scratch database and a new broker.
    run(perUnit, 20);
    run(perUnit, 1000);
    return 0;
}
