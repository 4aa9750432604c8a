// quorlax-ingest as an operator runs it: the real sink between a real
// mosquitto and a real PostgreSQL (initdb and pg_ctl in the test's folder,
// on free loopback ports), fed by the real controller polling quorlax-sim
// processes, or by a test publisher for what a controller never sends.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "JsonText.h"
#include "PostgresProcess.h"
#include "TestSubscriber.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono;

// Runs the ingest sink end to end between a PostgreSQL server and an MQTT broker started in a
// scratch folder. It is fed either by the controller polling simulators or by a test publisher.
// CentralSetup starts the database and the broker, SinkProcess runs the sink with its standard
// error appended to a log file, and sinkConfig and sinkSite write the two configuration files.
// readUntil steers the controller through its JSON statistics lines. The outcome is judged with
// query and count, and by expectDatabaseIsHistory, which requires the readings in the database to
// match the controller's history file row for row. Each controller is stopped before comparing, so
// neither side is still growing.
const std::string kIngestProgram = QUORLAX_INGEST_PROGRAM;
const std::string kHistoryReader = QUORLAX_HISTORY_PROGRAM;
// Every simulated unit is read with this example configuration.
const std::string kSinkConfig = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1/config.json";
const std::string kSiteName = "north";
// The topic prefix of the site named kSiteName, used by the test publisher; the refused-input test
// changes only this prefix to reach a site that is not configured.
const std::string kSiteBase = "quorlax/north";

using Rows = std::vector<std::vector<std::string>>;

// The rows of `sql`, every value as text ("" for NULL).
Rows query(const std::string& connection, const std::string& sql)
{
    // Opens a new connection for each call, so queries work again once a stopped server is back.
    // On a failed connection it records a failure and returns no rows.
    PGconn* database = PQconnectdb(connection.c_str());
    Rows rows;
    if (PQstatus(database) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(database);
        PQfinish(database);
        return rows;
    }
    PGresult* result = PQexec(database, sql.c_str());
    // Only a statement that returns rows counts as success; any other outcome adds a failure and
    // leaves the list empty.
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    } else {
        for (int row = 0; row < PQntuples(result); ++row) {
            std::vector<std::string> values;
            for (int column = 0; column < PQnfields(result); ++column) {
                // libpq gives an empty string for NULL, which is why NULL reads as "".
                values.emplace_back(PQgetvalue(result, row, column));
            }
            rows.push_back(std::move(values));
        }
    }
    // The result is freed before the connection is closed.
    PQclear(result);
    PQfinish(database);
    return rows;
}

// `text` as an SQL literal.
std::string quoted(const std::string& text)
{
    std::string literal = "'";
    // Each single quote is doubled, so it's becomes 'it''s'.
    for (const char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
    return literal + "'";
}

long count(const std::string& connection, const std::string& sql)
{
    const Rows rows = query(connection, sql);
    // -1 stands for no rows, as when the database cannot be reached. A wait for a count of at
    // least N therefore keeps waiting instead of passing.
    return rows.empty() ? -1 : std::stol(rows[0][0]);
}

// Tests the condition before each 20 ms sleep and returns false only after a check made past the
// deadline. A slow condition, such as a query, lengthens each round.
bool waitUntil(const std::function<bool()>& condition, milliseconds limit = seconds(60))
{
    const auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int timesIn(const std::string& text, const std::string& part)
{
    int found = 0;
    // The search restarts one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa". Tests use this to require a message exactly once.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// The sink, its standard error into a file of the test's (read at will).
class SinkProcess {
public:
    // The sink starts at once; ready() tells whether it subscribed within 30 s.
    SinkProcess(const ScratchDir& scratch, const std::string& config)
        : log_(scratch.file("ingest.log")), config_(config)
    {
        start();
    }
    void start()
    {
        // Only log text written after this point counts. A restart therefore waits for its own
        // "subscribed to" line, not the one from the previous run.
        const std::size_t before = fileText(log_).size();
        // The shell appends standard error to the log named as $0, then execs the sink, so signals
        // sent to this process reach the sink itself.
        program_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log_, kIngestProgram, "--config", config_});
        ready_ = waitUntil([&] {
            return fileText(log_).find("subscribed to", before) != std::string::npos;
        }, seconds(30));
    }
    bool ready() const { return ready_; }
    // Stops it; gives its exit status.
    int stop(int signal = SIGTERM)
    {
        // Waits up to 30 s for the exit and drops the process, so start() can run the sink again;
        // stop must not be called twice without a start between.
        program_->sendSignal(signal);
        const int status = program_->wait(seconds(30)).exitStatus;
        program_.reset();
        return status;
    }
    std::string log() const { return fileText(log_); }

private:
    std::string log_;
    std::string config_;
    bool ready_ = false;
    std::unique_ptr<BackgroundProgram> program_;
};

// batch defaults to 500; the replay test passes 1 so that every message is its own transaction.
std::string sinkConfig(const std::string& database, const std::string& brokerUrl, int batch = 500)
{
    return "{\"database\": \"" + database + "\", \"batch\": " + std::to_string(batch) +
           ", \"brokers\": [{\"url\": \"" + brokerUrl + "\", \"subscribe\": [\"quorlax/+\"], " +
           "\"sites\": [{\"name\": \"" + kSiteName + "\"}]}]}\n";
}

// A site of units 1, 2, ... each on a TCP line of its own, publishing under
// kSiteBase, the history beside the site file.
std::string sinkSite(const std::vector<std::string>& simulators, const std::string& brokerUrl)
{
    std::string lines;
    for (std::size_t i = 0; i < simulators.size(); ++i) {
        const std::string& where = simulators[i];
        const std::string id = std::to_string(i + 1);
        lines += std::string(lines.empty() ? "" : ",\n") + "  {\"name\": \"line " + id +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                 where.substr(where.rfind(':') + 1) + "}, \"timeoutMs\": 100,\n" +
                 "   \"units\": [{\"dataId\": " + id + ", \"slave\": 1, \"config\": \"" +
                 kSinkConfig + "\"}]}";
    }
    // A 0.05 s interval and a 1 s reconnect ceiling keep backlogs and recoveries within the tests'
    // waits.
    return "{\n \"site\": \"" + kSiteName + "\",\n \"interval\": 0.05,\n \"mqtt\": {\"url\": \"" +
           brokerUrl + "\", \"reconnectMaxSeconds\": 1},\n \"lines\": [\n" + lines + "\n ]\n}\n";
}

// Statistics lines are told apart from other output by their opening text.
bool isStatisticsText(const std::string& line) { return line.rfind("{\"lines\":", 0) == 0; }

// Reads the controller's output until its statistics say `done` twice in
// a row.
void readUntil(BackgroundProgram& host, const std::function<bool(const Json::Value&)>& done,
               seconds limit = seconds(60))
{
    // settled counts consecutive statistics lines for which done holds. A line where it fails
    // resets the count to 0, and other output is skipped. At the deadline it returns without a
    // failure, so the assertions that follow catch what did not happen.
    int settled = 0;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline && settled < 2) {
        // A 2 s read timeout keeps the deadline checked even when no line comes.
        const std::string line = host.readLine(seconds(2));
        if (isStatisticsText(line)) settled = done(jsonText(line)) ? settled + 1 : 0;
    }
}

std::unique_ptr<BackgroundProgram> startController(const std::string& site)
{
    // Statistics every 0.3 s give readUntil a steady stream of lines to judge.
    return std::make_unique<BackgroundProgram>(std::vector<std::string>{
        kHostProgram, "--site", site, "--stats-json", "--stats-every", "0.3"});
}

// The unit's rows as quorlax-history exports them (JSON lines).
std::vector<Json::Value> historyRows(const std::string& store, unsigned dataId)
{
    // The exit status is checked, but the rows are returned even on failure, and the caller's size
    // comparison then fails.
    const ProgramResult result = runProgram(
        {kHistoryReader, store, "export", "--data-id", std::to_string(dataId), "--format", "jsonl"},
        seconds(30));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<Json::Value> rows;
    for (const std::string& line : linesOf(result.out)) rows.push_back(jsonText(line));
    return rows;
}

// The database's readings of the unit equal the history's rows, row for
// row: numbered 1, 2, ... in the history's order, the same completion time,
// the same document.
void expectDatabaseIsHistory(const std::string& database, const std::string& store,
                             unsigned dataId)
{
    const std::vector<Json::Value> rows = historyRows(store, dataId);
    // The time is formatted in UTC to milliseconds with a trailing Z, to compare as a string with
    // the export's time. The stored document is parsed and compared as a JSON value.
    const Rows stored = query(database,
                              "SELECT seq, to_char(completed_at AT TIME ZONE 'UTC', "
                              "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), document::text FROM readings "
                              "WHERE site = '" + kSiteName + "' AND data_id = " +
                                  std::to_string(dataId) + " ORDER BY seq");
    ASSERT_EQ(stored.size(), rows.size()) << "unit " << dataId;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // seq must run 1, 2, ... with no gap, in the history's order.
        EXPECT_EQ(stored[i][0], std::to_string(i + 1)) << "unit " << dataId;
        EXPECT_EQ(stored[i][1], rows[i]["time"].asString()) << "unit " << dataId << " row " << i;
        EXPECT_EQ(jsonText(stored[i][2]), rows[i]["document"]) << "unit " << dataId << " row " << i;
    }
    // Each numeric signal has its row in the narrow table.
    const long numeric = count(database, "SELECT count(*) FROM reading_values WHERE site = '" +
                                             kSiteName + "' AND data_id = " + std::to_string(dataId));
    // The expected count of the narrow table: one row per numeric member of each document, with
    // booleans excluded explicitly and strings never counted.
    long expected = 0;
    for (const Json::Value& row : rows) {
        for (const std::string& name : row["document"].getMemberNames()) {
            if (row["document"][name].isNumeric() && !row["document"][name].isBool()) ++expected;
        }
    }
    EXPECT_EQ(numeric, expected) << "unit " << dataId;
}

// Members are initialised in declaration order, so scratch exists before the database and the
// broker use its path. max_queued_messages 0 removes mosquitto's queue limit, so a persistent
// session keeps an entire backlog.
struct CentralSetup {
    ScratchDir scratch;
    PostgresProcess database{scratch.path()};
    BrokerProcess broker{scratch.path(), [] {
                             BrokerOptions options;
                             options.extraConfig = "max_queued_messages 0\n";
                             return options;
                         }()};
};

TEST(Ingest, AnOutageAndARestartOfTheControllerReachTheDatabaseAsTheHistoryHasThem)
{
    CentralSetup central;
    SinkProcess sink(central.scratch,
                     central.scratch.write("ingest.json", sinkConfig(central.database.connection(),
                                                                     central.broker.url())));
    ASSERT_TRUE(sink.ready()) << sink.log();
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    std::vector<std::string> wheres;
    for (int i = 0; i < 2; ++i) {
        simulators.push_back(std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"}));
        wheres.push_back(simulators.back()->where());
    }
    const std::string site =
        central.scratch.write("site.json", sinkSite(wheres, central.broker.url()));
    const std::string& db = central.database.connection();

    auto host = startController(site);
    // At least 20 readings in the database show that the whole path works before the outage.
    ASSERT_TRUE(waitUntil([&] { return count(db, "SELECT count(*) FROM readings") >= 20; }))
        << sink.log();
    // With the broker down, the controller is stopped and started again, so the readings waiting
    // for it must survive a restart.
    central.broker.stop();
    std::this_thread::sleep_for(seconds(2));
    host->sendSignal(SIGTERM);
    ASSERT_EQ(host->wait(seconds(30)).exitStatus, 0);
    host = startController(site);
    // More than 60 waiting readings, counted while the broker is still away, make the later
    // catch-up substantial.
    readUntil(*host, [](const Json::Value& statistics) {
        return statistics["mqtt"]["readingsWaiting"].asInt() > 60;
    });
    central.broker.start();
    std::this_thread::sleep_for(seconds(1));
    // Stopping the simulators ends polling, so the history stops growing before totals are taken.
    for (auto& simulator : simulators) {
        simulator->program().sendSignal(SIGTERM);
        simulator->program().wait();
    }
    // Done only when both units are offline, MQTT is connected, and nothing is waiting or in the
    // outbox, twice in a row.
    readUntil(*host, [](const Json::Value& statistics) {
        return !statistics["lines"][0]["units"][0]["online"].asBool() &&
               !statistics["lines"][1]["units"][0]["online"].asBool() &&
               statistics["mqtt"]["connected"].asBool() &&
               statistics["mqtt"]["readingsWaiting"].asInt() == 0 &&
               statistics["mqtt"]["outboxDepth"].asInt() == 0;
    });
    host->sendSignal(SIGTERM);
    ASSERT_EQ(host->wait(seconds(30)).exitStatus, 0);

    const std::string store = central.scratch.file("history.sqlite");
    // The expected total is what the history holds for both units.
    const long total = static_cast<long>(historyRows(store, 1).size() + historyRows(store, 2).size());
    ASSERT_TRUE(waitUntil([&] { return count(db, "SELECT count(*) FROM readings") == total; }))
        << count(db, "SELECT count(*) FROM readings") << " of " << total << "\n" << sink.log();
    for (unsigned dataId : {1u, 2u}) {
        expectDatabaseIsHistory(db, store, dataId);
    }
    // The events too, each unit's numbered without a gap.
    for (unsigned dataId : {1u, 2u}) {
        // With min 1 and max equal to count, seq has no gap: 12 events must be numbered 1 to 12.
        const Rows range = query(db, "SELECT count(*), coalesce(min(seq), 0), coalesce(max(seq), 0) "
                                     "FROM events WHERE site = 'north' AND data_id = " +
                                         std::to_string(dataId));
        ASSERT_EQ(range.size(), 1u);
        EXPECT_GT(std::stol(range[0][0]), 0) << "the demo raises alarms and reports changes";
        EXPECT_EQ(range[0][1], "1");
        EXPECT_EQ(range[0][2], range[0][0]);
    }
    EXPECT_EQ(sink.stop(), 0) << sink.log();
    // Checked after the sink stops, so its closing log lines are present.
    EXPECT_NE(sink.log().find(" messages acknowledged"), std::string::npos) << sink.log();
    // The broker's outage was said: lost once, and away once however often tried.
    const std::string url = central.broker.url();
    // Each outage message appears exactly once, however many reconnect attempts were made.
    EXPECT_EQ(timesIn(sink.log(), "quorlax-ingest: the connection to " + url), 1) << sink.log();
    EXPECT_EQ(timesIn(sink.log(), "; what was not acknowledged the broker sends again"), 1)
        << sink.log();
    EXPECT_EQ(timesIn(sink.log(), "cannot connect to " + url + ": Connection refused; trying again"), 1)
        << sink.log();
    // Nothing the controller sent was refused.
    EXPECT_EQ(count(db, "SELECT count(*) FROM refused_messages"), 0);
}

TEST(Ingest, KilledAndStartedAgainMidReplayTheSinkStoresEveryReadingOnce)
{
    CentralSetup central;
    // One message a transaction, so the replay takes long enough to be cut.
    SinkProcess sink(central.scratch,
                     central.scratch.write("ingest.json", sinkConfig(central.database.connection(),
                                                                     central.broker.url(), 1)));
    ASSERT_TRUE(sink.ready()) << sink.log();
    std::vector<std::unique_ptr<SimulatorProcess>> simulators;
    std::vector<std::string> wheres;
    for (int i = 0; i < 3; ++i) {
        simulators.push_back(std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "static"}));
        wheres.push_back(simulators.back()->where());
    }
    const std::string site =
        central.scratch.write("site.json", sinkSite(wheres, central.broker.url()));
    const std::string& db = central.database.connection();

    // The sink away while the controller publishes a backlog: the broker
    // keeps it in the sink's session.
    EXPECT_EQ(sink.stop(), 0);
    auto host = startController(site);
    readUntil(*host, [](const Json::Value& statistics) {
        // More than 450 readings published while the sink is away.
        return statistics["mqtt"]["readingsPublished"].asInt() > 450;
    });
    for (auto& simulator : simulators) {
        simulator->program().sendSignal(SIGTERM);
        simulator->program().wait();
    }
    readUntil(*host, [](const Json::Value& statistics) {
        return !statistics["lines"][0]["units"][0]["online"].asBool() &&
               !statistics["lines"][1]["units"][0]["online"].asBool() &&
               !statistics["lines"][2]["units"][0]["online"].asBool() &&
               statistics["mqtt"]["readingsWaiting"].asInt() == 0;
    });
    host->sendSignal(SIGTERM);
    ASSERT_EQ(host->wait(seconds(30)).exitStatus, 0);
    const std::string store = central.scratch.file("history.sqlite");
    long total = 0;
    // The expected total is the sum of all three units' history rows.
    for (unsigned dataId : {1u, 2u, 3u}) total += static_cast<long>(historyRows(store, dataId).size());

    // Started, killed while it takes the backlog, started again.
    sink.start();
    ASSERT_TRUE(sink.ready()) << sink.log();
    // Killed after 30 rows arrive, with SIGKILL, so it gets no chance to finish cleanly.
    ASSERT_TRUE(waitUntil([&] { return count(db, "SELECT count(*) FROM readings") >= 30; }));
    sink.stop(SIGKILL);
    const long cut = count(db, "SELECT count(*) FROM readings");
    // If the replay had already ended, the kill would not test anything.
    EXPECT_LT(cut, total) << "the sink was killed after the replay, not during it";
    sink.start();
    ASSERT_TRUE(sink.ready()) << sink.log();
    // The restarted sink receives the unacknowledged rest again, and the database must end at
    // exactly the total.
    ASSERT_TRUE(waitUntil([&] { return count(db, "SELECT count(*) FROM readings") == total; }))
        << count(db, "SELECT count(*) FROM readings") << " of " << total << "\n" << sink.log();
    std::this_thread::sleep_for(seconds(1));
    // A second later there are still no extra rows, so redelivered messages were not stored twice.
    EXPECT_EQ(count(db, "SELECT count(*) FROM readings"), total) << "nothing more comes";
    for (unsigned dataId : {1u, 2u, 3u}) {
        expectDatabaseIsHistory(db, store, dataId);
    }
    EXPECT_EQ(sink.stop(), 0) << sink.log();
}

TEST(Ingest, BadInputIsKeptAsideWithItsReasonAndADatabaseAwayLosesNothing)
{
    CentralSetup central;
    const std::string& db = central.database.connection();
    SinkProcess sink(central.scratch,
                     central.scratch.write("ingest.json", sinkConfig(db, central.broker.url())));
    ASSERT_TRUE(sink.ready()) << sink.log();
    // Used only to publish; its subscription is to a topic nothing here sends.
    TestSubscriber publisher(central.broker.port(), {"unrelated/topic"});
    const auto reading = [](int sequence) {
        // The seconds digit of completedAt is sequence mod 10, so sequence 3 gives 06:48:53.120Z.
        // The two signals have non-ASCII names, one numeric and one text.
        return "{\"seq\":" + std::to_string(sequence) +
               ",\"dataId\":1,\"completedAt\":\"2026-12-15T06:48:5" + std::to_string(sequence % 10) +
               ".120Z\",\"回风温度\":23.5,\"运行模式\":\"制冷\"}";
    };
    // Each wrong in its own way, and the reason each is kept with.
    const std::vector<std::pair<std::string, std::string>> wrong = {
        {"not json", "the payload is not JSON"},
        {"[1,2]", "the payload is not a JSON object"},
        {"{\"dataId\":1,\"completedAt\":\"2026-12-15T06:48:53.120Z\"}",
         "\"seq\" is not a whole number from 1"},
        {"{\"seq\":1,\"dataId\":2,\"completedAt\":\"2026-12-15T06:48:53.120Z\"}",
         "\"dataId\" is not the topic's unit"},
        {"{\"seq\":1,\"dataId\":1,\"completedAt\":\"yesterday\"}", "\"completedAt\" is not a time"},
        {"{\"seq\":1,\"dataId\":1,\"completedAt\":\"2026-12-15T06:48:53.120Z\",\"a\":\"x\\u0000\"}",
         "the payload holds a NUL character"},
    };
    // Each wrong payload goes to the site's own topic, so only its content can cause the refusal.
    for (const auto& [payload, reason] : wrong) {
        publisher.publish(kSiteBase + "/units/1/readings", payload);
    }
    publisher.publish("quorlax/elsewhere/units/1/readings", reading(1));
    publisher.publish(kSiteBase + "/units/1/readings", reading(1));
    // The same reading twice must still give one row.
    publisher.publish(kSiteBase + "/units/1/readings", reading(1));  // QoS 1 may bring it twice
    ASSERT_TRUE(waitUntil([&] {
        // 7 refusals are the 6 wrong payloads plus the one from the unconfigured site.
        return count(db, "SELECT count(*) FROM refused_messages") == 7 &&
               count(db, "SELECT count(*) FROM readings") == 1;
    }, seconds(20)))
        << sink.log();
    for (const auto& [payload, reason] : wrong) {
        // The reason is matched by prefix with LIKE, and the payload exactly; quoted escapes both.
        EXPECT_EQ(count(db, "SELECT count(*) FROM refused_messages WHERE reason LIKE " +
                                quoted(reason + "%") + " AND convert_from(payload, 'UTF8') = " +
                                quoted(payload)),
                  1)
            << reason;
        // Each reason is also written to the log once.
        EXPECT_EQ(timesIn(sink.log(), reason), 1) << reason << "\n" << sink.log();
    }
    EXPECT_EQ(count(db, "SELECT count(*) FROM refused_messages WHERE topic = "
                        "'quorlax/elsewhere/units/1/readings' AND reason LIKE "
                        "'from a site that is not in the configuration: quorlax/elsewhere%'"),
              1);
    // The numeric signal with its non-ASCII name reaches the narrow table; the text signal does
    // not.
    EXPECT_EQ(count(db, "SELECT count(*) FROM reading_values WHERE signal = '回风温度' AND value = 23.5"),
              1);

    // The database goes away: what comes meanwhile is not acknowledged and
    // reaches it once it is back; the sink says so and goes on.
    central.database.stop();
    // Readings 2 to 6 are published while the database is stopped.
    for (int sequence = 2; sequence <= 6; ++sequence) {
        publisher.publish(kSiteBase + "/units/1/readings", reading(sequence));
    }
    // Either message counts, depending on whether the sink finds the database lost or cannot reach
    // it.
    ASSERT_TRUE(waitUntil([&] {
        return sink.log().find("the database was lost") != std::string::npos ||
               sink.log().find("the database cannot be reached") != std::string::npos;
    }, seconds(20)))
        << sink.log();
    // The database stays away a little longer, so the sink runs through at least one failed
    // attempt.
    std::this_thread::sleep_for(seconds(2));
    central.database.start();
    // All six readings arrive once the database is back.
    ASSERT_TRUE(waitUntil([&] { return count(db, "SELECT count(*) FROM readings") == 6; },
                          seconds(60)))
        << sink.log();
    // string_agg joins the seq values in order, so a gap or a duplicate would show in the text.
    EXPECT_EQ(query(db, "SELECT string_agg(seq::text, ',' ORDER BY seq) FROM readings")[0][0],
              "1,2,3,4,5,6");
    EXPECT_NE(sink.log().find("the database is reachable again"), std::string::npos) << sink.log();
    EXPECT_EQ(sink.stop(), 0) << sink.log();
}

TEST(Ingest, AWrongConfigurationIsRefusedWithItsPlace)
{
    ScratchDir scratch;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"brokers\": []}", "ingest.json:1: database: is missing"},
        {"{\"database\": \"x\",\n \"brokers\": []}",
         "ingest.json:2: brokers: must be a list of at least one broker"},
        {"{\"database\": \"x\",\n \"brokers\": [{\"url\": \"mqtts://h\", \"sites\": [{\"name\": \"a\"}]}]}",
         "ingest.json:2: brokers[0].url: broker URL \"mqtts://h\": write mqtt://HOST[:PORT]"},
        {"{\"database\": \"x\", \"brokers\": [{\"url\": \"mqtt://h\",\n \"sites\": [{\"name\": \"a b\"}]}]}",
         "ingest.json:2: brokers[0].sites[0].baseTopic: \"a b\" is not one topic level"},
        {"{\"database\": \"x\", \"bogus\": 1}", "ingest.json:1: bogus: unknown member"},
        {"{\"database\": \"x\", \"batch\": 0}", "ingest.json:1: batch: must be a whole number from 1 to 100000"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string config = scratch.write("ingest.json", text);
        const ProgramResult result = runProgram({kIngestProgram, "--config", config}, seconds(10));
        EXPECT_EQ(result.exitStatus, 2) << text;
        EXPECT_NE(result.err.find("quorlax-ingest: " + scratch.path() + "/" + expected),
                  std::string::npos)
            << result.err;
    }
}

}  // namespace
