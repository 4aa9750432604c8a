// The audit of register writes, end to end: a site on a real broker and a
// simulated unit, written over MQTT (carried out, and refused), over the web
// API (refused without login, carried out by an operator's token) and from
// the command line; the controller prints
// each attempt once it ended, /api/audit shows them newest first, and
// quorlax-history exports them from the store with who asked, the values
// before and after and how each ended.

#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "HttpClient.h"
#include "JsonText.h"
#include "PublisherSupport.h"
#include "TargetCommand.h"
#include "TestSubscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono;

// Base topic of the audited site; command, result and status topics are all built on it.
const std::string kAuditBase = "test/audit";

// The site has a users file for web logins. Only register 13 is writable, and only with the values
// 85 and 170, so any other register is refused by the host.
std::string auditSiteJson(const std::string& simulator, const std::string& brokerUrl)
{
    const std::string port = simulator.substr(simulator.rfind(':') + 1);
    return "{\n \"site\": \"audited\", \"interval\": 0.2, \"history\": \"history.sqlite\",\n"
           " \"http\": {\"listen\": \"127.0.0.1:0\", \"users\": \"users.json\"},\n"
           " \"mqtt\": {\"url\": \"" + brokerUrl + "\", \"baseTopic\": \"" + kAuditBase +
           "\", \"reconnectMaxSeconds\": 1},\n"
           " \"lines\": [{\"name\": \"line 1\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
           port + "}, \"timeoutMs\": 100,\n"
           "   \"units\": [{\"dataId\": 1, \"slave\": 1, \"config\": \"" + kExampleConfig +
           "\", \"writable\": [{\"register\": 13, \"name\": \"unit on/off\", \"values\": [85, 170]}]}]}]\n}\n";
}

// The port of the status page, from the line the controller prints.
int auditedPagePort(BackgroundProgram& host)
{
    // Reads at most 50 lines, waiting up to 10 s for each. atoi stops at the first non-digit, so
    // anything after the port is ignored; 0 means the line never came.
    const std::string said = "status page on http://127.0.0.1:";
    for (int line = 0; line < 50; ++line) {
        const std::string text = host.readLine(seconds(10));
        const auto at = text.find(said);
        if (at != std::string::npos) {
            return std::atoi(text.c_str() + at + said.size());
        }
    }
    return 0;
}

Json::Value auditedCommand(TestSubscriber& client, const std::string& payload)
{
    // Cleared first, so waitForLast can only return this command's result. An empty result gives a
    // null value, whose "result" reads as 0 or "".
    client.clear();
    client.publish(kAuditBase + "/units/1/set", payload);
    const std::string result = client.waitForLast(kAuditBase + "/units/1/set/result", seconds(30));
    return result.empty() ? Json::Value() : jsonText(result);
}

// A POST to the web API with a JSON body (and the header `extra`, ended).
HttpReply auditedPost(int port, const std::string& target, const std::string& body,
                      const std::string& extra = "")
{
    // `extra` must end with its own CRLF, because the next header follows it directly.
    // Content-Length is the body's byte count.
    return httpExchange(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

HttpReply auditedGet(int port, const std::string& target, const std::string& token)
{
    return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Authorization: Bearer " + token + "\r\n\r\n");
}

// Keeps only lines that begin with the audit prefix, wherever they appear in the output.
std::vector<std::string> auditLines(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(out)) {
        if (line.rfind("audit: write ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(WriteAudit, EveryAttemptFromEachOutletIsRecordedWithItsEnd)
{
    ScratchDir scratch;
    BrokerProcess broker(scratch.path());
    SimulatorProcess unit({"--scenario", "static"});
    const std::string site = scratch.write("site.json", auditSiteJson(unit.where(), broker.url()));
    // The later command-line run and the exports open this path; the test relies on the site's
    // relative history path naming the same file.
    const std::string store = scratch.file("history.sqlite");
    // An operator for the web API (the pass phrase on standard input).
    // The program through the emulator of a cross build.
    std::vector<std::string> addUser{"/bin/sh", "-c",
                                     "printf '%s\\n' 'the operator phrase' | \"$@\"", "sh"};
    // The target command's words follow "sh", so "$@" in the script expands to them and they read
    // the pass phrase that printf pipes to standard input.
    for (const std::string& word :
         targetCommand({kHostProgram, "--add-user", scratch.file("users.json"), "olga", "operator"})) {
        addUser.push_back(word);
    }
    const ProgramResult added = runProgram(addUser);
    ASSERT_EQ(added.exitStatus, 0) << added.err;
    auto host = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{kHostProgram, "--site", site});
    const int page = auditedPagePort(*host);
    ASSERT_NE(page, 0);
    // Subscribing to the status lets the test wait for "online" before publishing commands.
    TestSubscriber client(broker.port(), {kAuditBase + "/units/+/set/result", kAuditBase + "/status"});
    ASSERT_TRUE(client.waitFor(
        [](const std::vector<ReceivedMessage>& messages) {
            for (const auto& message : messages) {
                if (message.topic == kAuditBase + "/status" && message.payload == "online") {
                    return true;
                }
            }
            return false;
        },
        seconds(20)));
    std::this_thread::sleep_for(milliseconds(300));  // its subscription to commands
    // Index 12 holds register 13, the writable one; the writes below start from its value of 170.
    ASSERT_TRUE(eventually([&] { return readUnitRegisters(unit.where())[12] == 170; }));

    // Carried out and read back; refused by the outlet; refused by the web
    // for want of a login.
    EXPECT_EQ(auditedCommand(client, R"({"id": "off", "register": 13, "value": 85})")["result"]
                  .asInt(),
              1);
    // The first command, "off", was carried out and answered with the integer 1. Register 1 is not
    // in the writable list, so this one answers with the string "refused".
    EXPECT_EQ(auditedCommand(client, R"({"id": "setpoint", "register": 1, "value": 240})")
                  ["result"]
                      .asString(),
              "refused");
    const std::string on = R"({"register": 13, "value": 170})";
    // Without a login the web API answers 401, and this attempt is still audited as refused.
    const HttpReply anonymous = auditedPost(page, "/api/units/1/control", on);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    // Shows that the "off" write reached the unit and that the anonymous POST did not set 170.
    ASSERT_TRUE(eventually([&] { return readUnitRegisters(unit.where())[12] == 85; }));
    const HttpReply token = auditedPost(page, "/api/token",
                                        R"({"user": "olga", "password": "the operator phrase"})");
    ASSERT_EQ(token.status, 200) << token.body;
    const std::string bearer = jsonText(token.body)["token"].asString();
    // 202 only means the write was accepted; whether it was confirmed shows later in the audit.
    const HttpReply operated = auditedPost(page, "/api/units/1/control", on,
                                           "Authorization: Bearer " + bearer + "\r\n");
    EXPECT_EQ(operated.status, 202) << operated.body;

    // The page's view: newest first, each as it ended.
    Json::Value writes;
    // Waits until all four attempts are listed and both confirmed ones have ended, including the
    // operator's write at index 0.
    ASSERT_TRUE(eventually([&] {
        writes = jsonText(auditedGet(page, "/api/audit", bearer).body)["writes"];
        return writes.size() == 4 && writes[0]["outcome"].asString() == "confirmed" &&
               writes[3]["outcome"].asString() == "confirmed";
    }, seconds(20))) << writes;
    EXPECT_EQ(writes[0]["outlet"].asString(), "http");
    EXPECT_EQ(writes[0]["who"].asString(), "user olga");
    EXPECT_EQ(writes[0]["oldValues"][0].asInt(), 85);
    EXPECT_EQ(writes[0]["newValues"][0].asInt(), 170);
    EXPECT_EQ(writes.size(), 4u);
    // Dropping the newest entry shifts the other three to indices 0 to 2, oldest last.
    writes.removeIndex(0, nullptr);
    EXPECT_EQ(writes[0]["outlet"].asString(), "http");
    EXPECT_EQ(writes[0]["outcome"].asString(), "refused");
    EXPECT_EQ(writes[0]["register"].asInt(), 13);
    EXPECT_EQ(writes[1]["outlet"].asString(), "mqtt");
    EXPECT_EQ(writes[1]["who"].asString(), "command \"setpoint\"");
    EXPECT_EQ(writes[1]["outcome"].asString(), "refused");
    EXPECT_NE(writes[1]["reason"].asString().find("register 1 is not writable"),
              std::string::npos);
    EXPECT_EQ(writes[2]["who"].asString(), "command \"off\"");
    EXPECT_EQ(writes[2]["oldValues"][0].asInt(), 170);
    EXPECT_EQ(writes[2]["newValues"][0].asInt(), 85);
    // Only the carried-out write was answered by the unit; the refusals ended before any
    // read-back.
    EXPECT_FALSE(writes[2]["answeredAt"].isNull());
    EXPECT_EQ(jsonText(auditedGet(page, "/api/audit?limit=1", bearer).body)["writes"].size(), 1u);
    // A limit of 0 is rejected with 400, and reading without a token is rejected with 401.
    EXPECT_EQ(auditedGet(page, "/api/audit?limit=0", bearer).status, 400);
    EXPECT_EQ(httpRequest(page, "/api/audit").status, 401) << "not without login";

    host->sendSignal(SIGTERM);
    const ProgramResult run = host->wait(seconds(30));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto printed = auditLines(run.out + run.err);
    // One line each, once it ended (a refusal ends before a read-back).
    ASSERT_EQ(printed.size(), 4u) << run.out << run.err;
    // Counts the printed audit lines containing `part`; each expected line must occur exactly
    // once.
    const auto said = [&](const std::string& part) {
        return std::count_if(printed.begin(), printed.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(said("unit 1 register 13 170 -> 85 by mqtt command \"off\": confirmed"), 1);
    EXPECT_EQ(said("register 1 240 -> 240 by mqtt command \"setpoint\": refused (register 1 is "
                   "not writable for this unit)"),
              1);
    // An anonymous caller is named by its address, and the values are those it asked for.
    EXPECT_EQ(said("register 13 85 -> 170 by http not logged in, from 127.0.0.1: refused"), 1);
    EXPECT_EQ(said("register 13 85 -> 170 by http user olga: confirmed"), 1);

    // The command line's write, in a one-unit run on the same store.
    const ProgramResult once =
        runProgram({kHostProgram, "--tcp", unit.where(), "--write", "13=85", "--history", store,
                    "--cycles", "3", "--interval", "0.2"},
                   seconds(60));
    // A run without a site file writes register 13 back to 85 from the 170 left by the operator,
    // recording to the same store.
    ASSERT_EQ(once.exitStatus, 0) << once.err;
    const auto onceLines = auditLines(once.out + once.err);
    ASSERT_EQ(onceLines.size(), 1u) << once.out << once.err;
    EXPECT_NE(onceLines[0].find("register 13 170 -> 85 by command line: confirmed"),
              std::string::npos)
        << onceLines[0];

    // The store holds every attempt of both runs, oldest first.
    const ProgramResult exported =
        runProgram({kHistoryProgram, store, "audit", "--format", "jsonl"});
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    std::vector<Json::Value> rows;
    for (const std::string& line : linesOf(exported.out)) {
        rows.push_back(jsonText(line));
    }
    // Four attempts from the site and one from the command line, oldest first, the reverse of the
    // API's order.
    ASSERT_EQ(rows.size(), 5u) << exported.out;
    const char* const outlets[] = {"mqtt", "mqtt", "http", "http", "command line"};
    const char* const outcomes[] = {"confirmed", "refused", "refused", "confirmed", "confirmed"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["outlet"].asString(), outlets[i]) << exported.out;
        EXPECT_EQ(rows[i]["outcome"].asString(), outcomes[i]) << exported.out;
        EXPECT_EQ(rows[i]["dataId"].asUInt(), 1u);
        EXPECT_FALSE(rows[i]["askedAt"].isNull());
        EXPECT_FALSE(rows[i]["endedAt"].isNull()) << "every attempt ended";
    }
    // The index follows the export's order: the anonymous refusal is third.
    EXPECT_EQ(rows[2]["who"].asString(), "not logged in, from 127.0.0.1");
    EXPECT_EQ(rows[4]["oldValues"][0].asInt(), 170);
    EXPECT_EQ(rows[4]["newValues"][0].asInt(), 85);
    EXPECT_EQ(rows[4]["who"].asString(), "command line");

    const ProgramResult csv = runProgram({kHistoryProgram, store, "audit", "--format", "csv"});
    ASSERT_EQ(csv.exitStatus, 0) << csv.err;
    const auto csvLines = linesOf(csv.out);
    // A header line plus one line per stored attempt.
    ASSERT_EQ(csvLines.size(), 6u) << csv.out;
    EXPECT_EQ(csvLines[0].rfind("id,askedAt,outlet,who,dataId,register,oldValues,newValues,"
                                "outcome,reason",
                                0),
              0u);
    const ProgramResult later =
        runProgram({kHistoryProgram, store, "audit", "--from", "2261-01-01"});
    ASSERT_EQ(later.exitStatus, 0) << later.err;
    EXPECT_TRUE(later.out.empty()) << later.out;
}

}  // namespace
