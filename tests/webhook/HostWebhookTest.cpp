// quorlax-host posting a site's alarm events to webhooks, as a NOC runs it:
// the real program with a site file, quorlax-sim as the unit, a receiver
// process over HTTPS with certificates made by openssl (or plain HTTP),
// and a real broker to compare the bytes with.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "HttpClient.h"
#include "JsonText.h"
#include "TargetCommand.h"
#include "TestCertificates.h"
#include "TestSubscriber.h"
#include "site/SqliteHandle.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;

// Base topic written into the site files as "baseTopic". The subscriber listens on kBase +
// "/units/1/events", so the two must match.
const std::string kBase = "test/room";
const std::string kReceiverScript =
    std::string(QUORLAX_SOURCE_DIR) + "/tests/webhook/webhook_receiver.py";

// The receiver as a process of its own; what it got, from its record file.
class ReceiverProcess {
public:
    // The static counter made_ gives each receiver its own record file, so several receivers in
    // one scratch directory never share one. Port 0 lets the receiver choose a port. A fixed port
    // is passed when a test has to bring a receiver up on an address the host already has in its
    // site file.
    ReceiverProcess(const std::string& directory, std::vector<std::string> options, int port = 0)
        : record_(directory + "/received-" + std::to_string(++made_) + ".jsonl")
    {
        std::vector<std::string> arguments{"/usr/bin/python3", kReceiverScript,
                                           "--record",         record_,
                                           "--port",           std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        program_ = std::make_unique<BackgroundProgram>(arguments);
        // The receiver's first line is "listening PORT", and this waits up to 20 seconds for it.
        // For example, "listening 43127" gives substr(10) = "43127". If the line never comes,
        // port_ stays 0, which the tests check with ASSERT_NE before going on.
        const std::string line = program_->readLine(seconds(20));
        if (line.rfind("listening ", 0) == 0)
            port_ = std::stoi(line.substr(10));
    }
    // Stops the receiver with SIGTERM and waits up to 10 seconds for it. Each test declares its
    // ReceiverProcess after its ScratchDir, so the process ends before that directory goes away.
    ~ReceiverProcess()
    {
        program_->sendSignal(SIGTERM);
        program_->wait(seconds(10));
    }

    int port() const { return port_; }
    // Every request in the order it came.
    std::vector<Json::Value> requests() const
    {
        // Rereads the whole record file on each call, one JSON object per line, skipping blank
        // lines. Polling loops therefore see requests that arrived since the last call. Failed
        // attempts are included with their status.
        std::vector<Json::Value> read;
        std::ifstream file(record_);
        for (std::string line; std::getline(file, line);) {
            if (!line.empty())
                read.push_back(jsonText(line));
        }
        return read;
    }
    // The bodies of the requests answered 2xx, in order.
    std::vector<std::string> delivered() const
    {
        std::vector<std::string> bodies;
        for (const Json::Value& request : requests()) {
            // Integer division keeps statuses 200 to 299: 204 / 100 is 2, while 503 / 100 is 5 and
            // is left out.
            if (request["status"].asInt() / 100 == 2)
                bodies.push_back(request["body"].asString());
        }
        return bodies;
    }

private:
    static inline int made_ = 0;
    std::string record_;
    std::unique_ptr<BackgroundProgram> program_;
    int port_ = 0;
};

std::string portOf(const std::string& where)
{
    return where.substr(where.rfind(':') + 1);
}

// A site file of one unit at `where`, with `members` added at the top.
std::string siteJson(const std::string& where, const std::string& members)
{
    return "{\n \"site\": \"room\",\n \"interval\": 0.2,\n" + members +
           ",\n \"lines\": [{\"name\": \"line 1\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
           portOf(where) + "}, \"timeoutMs\": 100,\n   \"units\": [{\"dataId\": 1, \"slave\": 1, " +
           "\"config\": \"" + kExampleConfig + "\"}]}]\n}\n";
}

std::unique_ptr<BackgroundProgram> startHost(const std::string& sitePath,
                                             std::vector<std::string> options = {})
{
    // --stats-json with --stats-every 0.3 makes the host print a JSON statistics line about every
    // 0.3 s. readUntil, lastStatistics, readUntilAllDelivered and cyclePace all work only from
    // those lines.
    std::vector<std::string> arguments{kHostProgram,   "--site",        sitePath,
                                       "--stats-json", "--stats-every", "0.3"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return std::make_unique<BackgroundProgram>(arguments);
}

bool isStatistics(const std::string& line)
{
    // A statistics line is recognised by its prefix alone. Console event lines never start with
    // {"lines":, so they pass through uncounted.
    return line.rfind("{\"lines\":", 0) == 0;
}

Json::Value lastStatistics(const std::string& out)
{
    // Each later statistics line replaces the earlier one, so the final snapshot is returned. With
    // none, the result is a null Json::Value, whose members read as 0, "" or false.
    Json::Value last;
    for (const std::string& line : linesOf(out)) {
        if (isStatistics(line))
            last = jsonText(line);
    }
    return last;
}

// Reads the program's output until a statistics line satisfies `done`.
std::string readUntil(BackgroundProgram& host, const std::function<bool(const Json::Value&)>& done,
                      seconds limit = seconds(60))
{
    // Each readLine waits at most 2 s, so the deadline is checked at least that often. `done` only
    // ever sees statistics lines. On time-out this returns what was read without failing, and the
    // caller's assertions then show that output.
    std::string read;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        const std::string line = host.readLine(seconds(2));
        if (!line.empty())
            read += line + "\n";
        if (isStatistics(line) && done(jsonText(line)))
            break;
    }
    return read;
}

// Until the unit is offline and the receiver took everything, twice in a
// row, so the outlet has caught up.
std::string readUntilAllDelivered(BackgroundProgram& host, std::size_t receiver = 0)
{
    // settled counts statistics lines in a row that meet the condition, and any other line resets
    // it. For example, true, false, true, true stops at the fourth line.
    int settled = 0;
    return readUntil(
        host,
        [&](const Json::Value& statistics) {
            const Json::Value& webhook =
                statistics["webhooks"][static_cast<Json::ArrayIndex>(receiver)];
            // The unit only goes offline once the caller has stopped the simulator, so no new
            // events can arrive after this holds. `receiver` indexes the "webhooks" array.
            const bool done = !statistics["lines"][0]["units"][0]["online"].asBool() &&
                              webhook["waiting"].asInt() == 0;
            settled = done ? settled + 1 : 0;
            return settled == 2;
        },
        seconds(90));
}

// Lines of the unit's alarm events the console printed.
int alarmLines(const std::string& out)
{
    int found = 0;
    for (const std::string& line : linesOf(out)) {
        // A bool adds 0 or 1. Alarm lines for unit 1 give the expected number of posts for a
        // receiver that is not given "changeReports".
        found += line.find("unit 1") != std::string::npos &&
                 (line.find(": alarm raised ") != std::string::npos ||
                  line.find(": alarm cleared ") != std::string::npos);
    }
    return found;
}

int eventLines(const std::string& out)
{
    int found = alarmLines(out);
    for (const std::string& line : linesOf(out)) {
        // Adds the change reports of unit 1 to the alarms: the expected count for a receiver with
        // "changeReports": true, and for the events topic, which carries both.
        found += line.find("unit 1") != std::string::npos &&
                 line.find(": change report ") != std::string::npos;
    }
    return found;
}

int occurrences(const std::string& text, const std::string& part)
{
    int found = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

ProgramResult stopHost(BackgroundProgram& host)
{
    host.sendSignal(SIGTERM);
    // Sends SIGTERM and waits up to 30 s. The tests then require exit status 0, meaning an orderly
    // stop.
    return host.wait(seconds(30));
}

std::vector<std::int64_t> sequences(const std::vector<std::string>& bodies)
{
    std::vector<std::int64_t> numbers;
    // Keeps the order of `bodies`, so callers can check ordering and gaps on the result.
    for (const std::string& body : bodies)
        numbers.push_back(jsonText(body)["seq"].asInt64());
    return numbers;
}

// A receiver over HTTPS that fails its first three requests: every alarm
// event arrives once it answers, in order, each once, as the same bytes
// MQTT publishes, with the bearer token; the retries are counted and shown
// by every outlet; the token and the URL's query are never printed.
TEST(HostWebhook, EveryAlarmEventArrivesInOrderOnceTheReceiverAnswersWithTheRetriesCounted)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    const std::string token = "s3cret-token-4711";
    const std::string tokenFile = scratch.write("hook.token", token + "\n");
    // --fail-first 3 makes the receiver answer its first three requests with HTTP 503, which are
    // the three retries this test expects.
    ReceiverProcess receiver(scratch.path(), {"--cert", certificates.serverCert, "--key",
                                              certificates.serverKey, "--fail-first", "3"});
    ASSERT_NE(receiver.port(), 0);
    BrokerProcess broker(scratch.path());
    // Subscribed before the host starts, so every event it publishes is seen.
    TestSubscriber subscriber(broker.port(), {kBase + "/units/1/events"});
    auto simulator = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"});
    // The query "?key=k3y" must reach the receiver, but it must never be printed. The statistics
    // show the URL without it.
    const std::string url =
        "https://127.0.0.1:" + std::to_string(receiver.port()) + "/hooks/quorlax?key=k3y";
    // "hook.token" is written beside site.json, and the site file's directory is what
    // webhookSettingsOfSite hands to readWebhookSettings. The short retry bounds of 0.05 to 0.2 s
    // keep the three failures quick.
    const std::string site = scratch.write(
        "site.json", siteJson(simulator->where(),
                              " \"http\": {\"listen\": \"127.0.0.1:0\"},\n \"mqtt\": {\"url\": \"" +
                                  broker.url() + "\", \"baseTopic\": \"" + kBase +
                                  "\"},\n \"webhooks\": [{\"url\": \"" + url +
                                  "\", \"caFile\": \"" + certificates.caFile +
                                  "\", \"tokenFile\": \"hook.token\", "
                                  "\"retryMinSeconds\": 0.05, \"retryMaxSeconds\": 0.2}]"));

    auto host = startHost(site);
    // Waiting for at least 4 deliveries ensures the three 503s and the recovery have all happened.
    // The status page is then queried while the host still runs.
    std::string out = readUntil(*host, [](const Json::Value& statistics) {
        return statistics["webhooks"][0]["delivered"].asInt() >= 4;
    });
    // What the web outlet shows while running.
    const auto announced = out.find("status page on ");
    ASSERT_NE(announced, std::string::npos) << out;
    const int web = portOfUrl(out.substr(announced, out.find('\n', announced) - announced));
    const HttpReply api = httpRequest(web, "/api/deliveries");
    const HttpReply metrics = httpRequest(web, "/metrics");
    // Stopping the simulator takes the unit offline and ends new events, so readUntilAllDelivered
    // can settle.
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    out += readUntilAllDelivered(*host);
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    out += run.out;

    const std::vector<Json::Value> requests = receiver.requests();
    ASSERT_GE(requests.size(), 4u) << out;
    // Requests 0 to 2 are the 503s, and request 3 is the first success. All four carry the same
    // body, showing the failed event was sent again rather than skipped.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(requests[attempt]["status"].asInt(), 503);
        // The first event, each time again.
        EXPECT_EQ(requests[attempt]["body"], requests[3]["body"]);
    }
    // This includes the failed attempts: each one carries the header, the content type and the
    // full path with its query.
    for (const Json::Value& request : requests) {
        EXPECT_EQ(request["authorization"].asString(), "Bearer " + token);
        EXPECT_EQ(request["contentType"].asString(), "application/json");
        EXPECT_EQ(request["path"].asString(), "/hooks/quorlax?key=k3y");
    }
    const std::vector<std::string> bodies = receiver.delivered();
    // Only alarms are posted here, because "changeReports" is absent, so the console's alarm lines
    // give the expected count.
    const int expected = alarmLines(out);
    ASSERT_GE(expected, 4) << "the demo raised and cleared alarms";
    EXPECT_EQ(static_cast<int>(bodies.size()), expected) << out;
    const std::vector<std::int64_t> numbers = sequences(bodies);
    // Strictly increasing means no duplicates and no reordering. Gaps are allowed, since change
    // reports take numbers from the same sequence but are not posted here.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_LT(numbers[i - 1], numbers[i]) << "in order, each once";
    }
    // The same bytes as on the unit's events topic, under the same number.
    ASSERT_TRUE(subscriber.waitFor([&](const std::vector<ReceivedMessage>& messages) {
        // The topic carries alarms and change reports, so this waits for at least as many messages
        // as console event lines.
        return messages.size() >= static_cast<std::size_t>(eventLines(out));
    })) << out;
    std::map<std::int64_t, std::string> published;
    for (const ReceivedMessage& message : subscriber.messages()) {
        // Keyed by seq, so each posted body can be matched to the message published under the same
        // number.
        published[jsonText(message.payload)["seq"].asInt64()] = message.payload;
    }
    for (const std::string& body : bodies) {
        const Json::Value event = jsonText(body);
        EXPECT_TRUE(event["type"].asString() == "alarmRaised" ||
                    event["type"].asString() == "alarmCleared")
            << body;
        // A seq that was never published inserts an empty string, so a missing message fails this
        // comparison too.
        EXPECT_EQ(published[event["seq"].asInt64()], body);
    }

    const Json::Value webhook = lastStatistics(out)["webhooks"][0];
    EXPECT_EQ(webhook["receiver"].asString(),
              "https://127.0.0.1:" + std::to_string(receiver.port()) + "/hooks/quorlax");
    // Exactly 3 retries, one for each 503.
    EXPECT_EQ(webhook["retries"].asInt(), 3) << webhook;
    EXPECT_EQ(webhook["delivered"].asInt(), expected) << webhook;
    EXPECT_EQ(webhook["dropped"].asInt(), 0);
    EXPECT_EQ(webhook["lastError"].asString(), "");
    EXPECT_TRUE(webhook["lastSuccess"].isString()) << webhook;

    ASSERT_EQ(api.status, 200);
    const Json::Value shown = jsonText(api.body)["receivers"][0];
    EXPECT_EQ(shown["receiver"], webhook["receiver"]);
    EXPECT_EQ(shown["retries"].asInt(), 3) << api.body;
    EXPECT_GE(shown["delivered"].asInt(), 4) << api.body;
    const std::string labels =
        "{outlet=\"webhook\",receiver=\"" + webhook["receiver"].asString() + "\"}";
    // The retry series must carry the receiver label (without the query) and the value 3 after a
    // space.
    EXPECT_NE(metrics.body.find("quorlax_delivery_retries_total" + labels + " 3"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("quorlax_delivery_delivered_total" + labels), std::string::npos);

    // Said once for the outage, and once when it answered again.
    const std::string shownUrl = webhook["receiver"].asString();
    // Each message must appear once: the outage is reported once however many attempts fail, and
    // the recovery once.
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + shownUrl +
                                       ": cannot deliver (answered HTTP 503)"),
              1)
        << run.err;
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + shownUrl + ": delivered again"), 1)
        << run.err;
    for (const std::string& secret : {token, std::string("k3y")}) {
        // Neither the bearer token nor the URL's key may appear on standard output or standard
        // error.
        EXPECT_EQ((out + run.err).find(secret), std::string::npos) << secret;
    }
}

// The receiver is down while events come and while the controller stops;
// the controller starts again and the receiver comes back: every event
// arrives after, in order, its numbers without a gap (change reports are
// asked for, so every event of the unit is posted).
TEST(HostWebhook, EventsWaitingAcrossARestartOfTheControllerAreDeliveredAfter)
{
    ScratchDir scratch;
    // In the first run nothing listens on this port, so every post fails to connect. The receiver
    // is started on the same port later, so the unchanged site file reaches it.
    const int port = freeLoopbackPort();
    auto simulator = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    const std::string site = scratch.write(
        "site.json",
        siteJson(simulator->where(), " \"webhooks\": [{\"url\": \"" + url +
                                         "\", \"changeReports\": true, \"retryMinSeconds\": 0.1, "
                                         "\"retryMaxSeconds\": 0.5}]"));

    auto host = startHost(site);
    // Waits until at least 8 events are queued and undelivered.
    std::string first = readUntil(*host, [](const Json::Value& statistics) {
        return statistics["webhooks"][0]["waiting"].asInt() >= 8;
    });
    ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    first += run.out;
    const Json::Value waited = lastStatistics(first)["webhooks"][0];
    EXPECT_EQ(waited["delivered"].asInt(), 0);
    EXPECT_GE(waited["waiting"].asInt(), 8) << waited;
    EXPECT_GT(waited["retries"].asInt(), 0);
    // The last error must begin with the connection failure for this port.
    EXPECT_EQ(waited["lastError"].asString().rfind(
                  "Failed to connect to 127.0.0.1 port " + std::to_string(port), 0),
              0u)
        << waited;
    // Reported once, however many attempts failed.
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + url + ": cannot deliver ("), 1)
        << run.err;
    {
        // Opens the store directly after the host has stopped. The row count of webhook_queue must
        // equal the last "waiting" figure, showing the queued events outlived the process.
        SqliteHandle store(scratch.file("history.sqlite"));
        Statement count(store, "SELECT COUNT(*) FROM webhook_queue");
        count.step();
        EXPECT_EQ(count.integer(0), waited["waiting"].asInt()) << "kept in the store";
    }

    ReceiverProcess receiver(scratch.path(), {}, port);
    ASSERT_EQ(receiver.port(), port);
    // Same site file, so the events queued in the store are picked up on start.
    host = startHost(site);
    std::string second = readUntil(*host, [](const Json::Value& statistics) {
        return statistics["webhooks"][0]["delivered"].asInt() >= 8;
    });
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    second += readUntilAllDelivered(*host);
    run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    second += run.out;

    const std::vector<std::int64_t> numbers = sequences(receiver.delivered());
    // Event lines from both runs together. The received seqs must be exactly 1 to expected:
    // numbering continued across the restart instead of starting again at 1, and no event is
    // missing or repeated.
    const int expected = eventLines(first) + eventLines(second);
    ASSERT_GE(expected, 8);
    std::vector<std::int64_t> all;
    for (int n = 1; n <= expected; ++n)
        all.push_back(n);
    EXPECT_EQ(numbers, all) << first << second;
    EXPECT_EQ(lastStatistics(second)["webhooks"][0]["delivered"].asInt(), expected);
}

// Completed cycles per second over `window`, from the statistics lines.
double cyclePace(BackgroundProgram& host, seconds window, std::string& out)
{
    // A startCycles of -1 means the clock has not started yet. Timing starts at the first
    // statistics line with at least 2 cycles, so connection time is not counted. rate is
    // recomputed on every line, and the last value is returned once the window has passed. For
    // example, 4 cycles at the start and 19 cycles 3.1 s later give 15 / 3.1 ≈ 4.8 per second. If
    // readUntil runs out of time, the last rate (possibly 0) is returned.
    double startCycles = -1;
    steady_clock::time_point started;
    double rate = 0;
    out += readUntil(host, [&](const Json::Value& statistics) {
        const double cycles = statistics["lines"][0]["completedCycles"].asDouble();
        if (startCycles < 0) {
            if (cycles < 2)
                return false;  // connected and polling first
            startCycles = cycles;
            started = steady_clock::now();
            return false;
        }
        const double elapsed = duration<double>(steady_clock::now() - started).count();
        rate = (cycles - startCycles) / elapsed;
        return elapsed >= duration<double>(window).count();
    });
    return rate;
}

// One receiver that never answers within its time-out, one that nobody
// listens on (with a small queue), one whose certificate names another
// host: each is said clearly, and the unit is polled at the pace it has
// without them (measured in the same run of the test, loosely).
TEST(HostWebhook, AStalledOrUnreachableReceiverLeavesThePollingPaceAlone)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    SimulatorProcess simulator({"--scenario", "demo", "--step-ms", "50"});
    // --hold 30 keeps each request open 30 s, well past this receiver's timeoutSeconds of 1.
    ReceiverProcess stalled(scratch.path(), {"--hold", "30"});
    ASSERT_NE(stalled.port(), 0);
    ReceiverProcess misnamed(scratch.path(),
                             {"--cert", certificates.otherCert, "--key", certificates.otherKey});
    ASSERT_NE(misnamed.port(), 0);
    const std::string misnamedUrl = "https://127.0.0.1:" + std::to_string(misnamed.port()) + "/";
    // Nothing is started on this port, so connections to it are refused.
    const int nobody = freeLoopbackPort();
    const std::string stalledUrl = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/";
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(nobody) + "/";

    std::string plainOut;
    const std::string plain =
        scratch.write("plain.json", siteJson(simulator.where(), " \"history\": \"plain.sqlite\""));
    auto host = startHost(plain);
    // The baseline is measured first, against the same simulator.
    const double without = cyclePace(*host, seconds(3), plainOut);
    ASSERT_EQ(stopHost(*host).exitStatus, 0);

    // Three receivers in array order: the stalled one (with change reports), the refused one
    // (change reports, a queue limit of 3 and fast retries), and the misnamed one (alarms only).
    // The indexes 0 and 1 used below follow this order.
    const std::string hooked = scratch.write(
        "hooked.json",
        siteJson(simulator.where(),
                 " \"webhooks\": [{\"url\": \"" + stalledUrl +
                     "\", \"timeoutSeconds\": 1, \"changeReports\": true}, {\"url\": \"" +
                     refusedUrl +
                     "\", \"changeReports\": true, \"queueLimit\": 3, \"retryMinSeconds\": 0.05, "
                     "\"retryMaxSeconds\": 0.1}, {\"url\": \"" +
                     misnamedUrl + "\", \"caFile\": \"" + certificates.caFile + "\"}]"));
    std::string out;
    host = startHost(hooked);
    const double with = cyclePace(*host, seconds(3), out);
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    out += run.out;

    ASSERT_GT(without, 0) << plainOut;
    // The pace with webhooks may be up to 30% below the baseline.
    EXPECT_GT(with, without * 0.7)
        << "cycles per second: " << with << " with, " << without << " without";
    const Json::Value webhooks = lastStatistics(out)["webhooks"];
    EXPECT_GT(webhooks[0]["waiting"].asInt(), 0) << webhooks;
    EXPECT_NE(webhooks[0]["lastError"].asString().find("timed out"), std::string::npos) << webhooks;
    // The refused receiver keeps retrying, its queue sits at its limit of 3, and the older events
    // are counted as dropped.
    EXPECT_GT(webhooks[1]["retries"].asInt(), 3) << webhooks;
    EXPECT_EQ(webhooks[1]["waiting"].asInt(), 3) << webhooks;
    EXPECT_GT(webhooks[1]["dropped"].asInt(), 0) << webhooks;
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + refusedUrl +
                                       ": the queue is full (3 events); the oldest are dropped "
                                       "and counted until the receiver takes them"),
              1)
        << run.err;
    // Verification fails before any request is sent, so the receiver records nothing.
    EXPECT_TRUE(misnamed.requests().empty()) << "nothing sent to a host it could not verify";
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + misnamedUrl +
                                       ": cannot deliver (SSL: no alternative certificate subject "
                                       "name matches target host name '127.0.0.1')"),
              1)
        << run.err;
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + stalledUrl +
                                       ": cannot deliver (Operation timed out after"),
              1)
        << run.err;
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + refusedUrl +
                                       ": cannot deliver (Failed to connect to 127.0.0.1 port " +
                                       std::to_string(nobody)),
              1)
        << run.err;
}

// A one-unit run posts to the receiver given with --webhook.
TEST(HostWebhook, AOneUnitRunPostsToTheReceiverOfItsCommandLine)
{
    ScratchDir scratch;
    SimulatorProcess simulator({"--scenario", "demo", "--step-ms", "50"});
    ReceiverProcess receiver(scratch.path(), {});
    // A one-unit run: the unit comes from --tcp and --config instead of a site file. The --webhook
    // URL becomes the only receiver through webhookSettingsOfSite's URL-option branch.
    BackgroundProgram host({kHostProgram, "--tcp", simulator.where(), "--config", kExampleConfig,
                            "--workdir", std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1",
                            "--interval", "0.1", "--history", scratch.file("h.sqlite"), "--webhook",
                            "http://127.0.0.1:" + std::to_string(receiver.port()) + "/one"});
    std::string out;
    const auto deadline = steady_clock::now() + seconds(60);
    // delivered() is reread after each line, which waits up to 1 s. The loop stops at 2 deliveries
    // or after 60 s.
    while (steady_clock::now() < deadline && receiver.delivered().size() < 2) {
        out += host.readLine(seconds(1)) + "\n";
    }
    const ProgramResult run = stopHost(host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<std::string> bodies = receiver.delivered();
    ASSERT_GE(bodies.size(), 2u) << out << run.err;
    for (const std::string& body : bodies) {
        // Only events of unit 1, and only alarm types, since no change reports were asked for.
        EXPECT_EQ(jsonText(body)["dataId"].asUInt(), 1u) << body;
        EXPECT_EQ(jsonText(body)["type"].asString().rfind("alarm", 0), 0u) << body;
    }
}

// A changed "webhooks" read on SIGHUP is said and taken at the next start:
// the receivers of the running controller go on as they were.
TEST(HostWebhook, ChangedReceiversReadOnAReloadAreTakenAtTheNextStart)
{
    ScratchDir scratch;
    SimulatorProcess simulator({"--scenario", "demo", "--step-ms", "50"});
    ReceiverProcess first(scratch.path(), {});
    ReceiverProcess second(scratch.path(), {});
    // Site files that differ only in the receiver's port.
    const auto siteWith = [&](const ReceiverProcess& receiver) {
        return siteJson(simulator.where(), " \"webhooks\": [{\"url\": \"http://127.0.0.1:" +
                                               std::to_string(receiver.port()) + "/\"}]");
    };
    const std::string site = scratch.write("site.json", siteWith(first));
    auto host = startHost(site);
    std::string out = readUntil(*host, [](const Json::Value& statistics) {
        return statistics["webhooks"][0]["delivered"].asInt() >= 1;
    });
    // The file is rewritten before SIGHUP, so the reload reads the second receiver.
    scratch.write("site.json", siteWith(second));
    host->sendSignal(SIGHUP);
    // Waits up to 30 s for the reload to be reported on standard output.
    for (auto deadline = steady_clock::now() + seconds(30);
         out.find("site file read again") == std::string::npos && steady_clock::now() < deadline;) {
        out += host->readLine(seconds(1)) + "\n";
    }
    const std::size_t before = first.delivered().size();
    // Waits for a delivery made after the reload, proving the first receiver stays in use while
    // the second gets nothing.
    out += readUntil(*host, [&](const Json::Value&) { return first.delivered().size() > before; });
    const ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_GT(first.delivered().size(), before) << "the running receiver goes on";
    EXPECT_TRUE(second.requests().empty());
    EXPECT_EQ(occurrences(run.err,
                          "quorlax-host: webhook: the site file's \"webhooks\" member "
                          "changed; it is taken at the next start"),
              1)
        << run.err;
}

// Another program holds the store locked while events come: they wait in
// memory, the delivery of what was stored goes on or waits, polling goes on;
// once the store is free every event arrives, in order, none twice.
TEST(HostWebhook, AStoreLockedByAnotherProgramDelaysDeliveryAndLosesNothing)
{
    ScratchDir scratch;
    auto simulator = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "demo", "--step-ms", "50"});
    ReceiverProcess receiver(scratch.path(), {});
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/";
    const std::string site = scratch.write(
        "site.json", siteJson(simulator->where(), " \"webhooks\": [{\"url\": \"" + url +
                                                      "\", \"changeReports\": true}]"));
    // Its standard error goes to a file, read while it runs.
    const std::string errFile = scratch.file("host.err");
    // The program through the emulator of a cross build.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", errFile};
    for (const std::string& word : targetCommand(
             {kHostProgram, "--site", site, "--stats-json", "--stats-every", "0.3"})) {
        command.push_back(word);
    }
    auto host = std::make_unique<BackgroundProgram>(command);
    // Rereads the whole file on each call, so it reflects everything said so far.
    const auto said = [&] {
        std::ifstream file(errFile);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    std::string out = readUntil(*host, [](const Json::Value& statistics) {
        return statistics["webhooks"][0]["delivered"].asInt() >= 3;
    });
    {
        // A second connection takes an exclusive lock, so the host's writes fail once its busy
        // time-out runs out.
        SqliteHandle other(scratch.file("history.sqlite"));
        other.execute("BEGIN EXCLUSIVE");
        // Held until the outlet found it locked (past the store's busy time-out).
        out += readUntil(*host, [&](const Json::Value& statistics) {
            return statistics["webhooks"][0]["waiting"].asInt() >= 5 &&
                   said().find("cannot be written") != std::string::npos;
        });
        other.execute("COMMIT");
    }
    simulator->program().sendSignal(SIGTERM);
    simulator->program().wait();
    out += readUntilAllDelivered(*host);
    ProgramResult run = stopHost(*host);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    out += run.out;
    // Standard error went to the file, so run.err is replaced with its contents for the checks
    // below.
    run.err = said();

    const int expected = eventLines(out);
    ASSERT_GE(expected, 8) << out;
    std::vector<std::int64_t> all;
    for (int n = 1; n <= expected; ++n)
        all.push_back(n);
    // Exactly 1 to expected, so nothing held in memory during the lock was lost or sent twice.
    EXPECT_EQ(sequences(receiver.delivered()), all) << run.err;
    EXPECT_EQ(lastStatistics(out)["webhooks"][0]["dropped"].asInt(), 0);
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + url + ": the store \"" +
                                       scratch.file("history.sqlite") +
                                       "\" cannot be written (database is locked)"),
              1)
        << run.err;
    EXPECT_EQ(occurrences(run.err, "quorlax-host: webhook: " + url + ": the store \"" +
                                       scratch.file("history.sqlite") + "\" is written again"),
              1)
        << run.err;
}

}  // namespace
