// /api/units/<id>/history against quorlax-history export on the same store:
// the rows are the export's rows, for the same window, cut to the signals
// asked for; a window too large for one answer is refused, and a step
// makes it fit.

#include "ChildProcess.h"
#include "HttpClient.h"
#include "StatusSiteSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/socket.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace {

class HistoryApiTest : public StatusSiteTest {};

std::vector<Json::Value> exportedRows(const std::string& store, const std::string& from,
                                      const std::string& to)
{
    const ProgramResult result = runProgram({QUORLAX_HISTORY_PROGRAM, store, "export",
                                             "--data-id", "1", "--from", from, "--to", to,
                                             "--format", "jsonl"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::vector<Json::Value> rows;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(parseJson(line));
    }
    return rows;
}

// 10050 more records of unit 1, a second apart, a day before the first
// stored one, copies of a stored record; all of it written into the store
// file itself (the WAL checkpointed).
bool fillDayAgo(const std::string& store)
{
    const ProgramResult fill = runProgram(
        {"sqlite3", store,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
         "INSERT INTO records (data_id, completed_ms, record) SELECT 1, "
         "(SELECT MIN(completed_ms) FROM records) - 86400000 + i * 1000, "
         "(SELECT record FROM records WHERE data_id = 1 LIMIT 1) FROM n;"
         "PRAGMA wal_checkpoint(TRUNCATE);"});
    EXPECT_EQ(fill.exitStatus, 0) << fill.err;
    return fill.exitStatus == 0;
}

Json::Value historyOf(int port, const std::string& query)
{
    const HttpReply reply = httpRequest(port, "/api/units/1/history?" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parseJson(reply.body);
}

TEST_F(HistoryApiTest, RowsAreTheExportsRowsForTheSameWindow)
{
    RunningSite site = startSite(twoUnitSite(0.2), {});
    ASSERT_TRUE(waitUntil([&] { return historyOf(site.port(), "from=0")["rows"].size() >= 8; },
                          30s));
    const Json::Value all = historyOf(site.port(), "from=0");
    // A window inside what is stored, its bounds on rows (both included).
    const std::string from = all["rows"][1]["time"].asString();
    const std::string to = all["rows"][6]["time"].asString();
    const Json::Value window =
        historyOf(site.port(), "from=" + urlEncoded(from) + "&to=" + urlEncoded(to));
    EXPECT_EQ(window["dataId"].asUInt(), 1u);
    const std::vector<Json::Value> exported = exportedRows(store(), from, to);
    ASSERT_EQ(exported.size(), 6u);
    ASSERT_EQ(window["rows"].size(), exported.size());
    for (Json::ArrayIndex i = 0; i < exported.size(); ++i) {
        EXPECT_EQ(window["rows"][i], exported[i]) << "row " << i;
    }

    // Cut to two signals (names in UTF-8, escaped as a browser does).
    const Json::Value cut = historyOf(site.port(), "from=" + urlEncoded(from) + "&to=" +
                                                       urlEncoded(to) + "&signals=" +
                                                       urlEncoded("回风温度,送风湿度"));
    ASSERT_EQ(cut["rows"].size(), exported.size());
    for (Json::ArrayIndex i = 0; i < exported.size(); ++i) {
        const Json::Value& document = cut["rows"][i]["document"];
        EXPECT_EQ(document.getMemberNames(), (std::vector<std::string>{"回风温度", "送风湿度"}));
        EXPECT_EQ(document["回风温度"], exported[i]["document"]["回风温度"]);
        EXPECT_EQ(document["送风湿度"], exported[i]["document"]["送风湿度"]);
        EXPECT_EQ(cut["rows"][i]["time"], exported[i]["time"]);
    }
}

TEST_F(HistoryApiTest, WindowBeyondTheBoundIsRefusedAndAStepMakesItFit)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    // Ten thousand and more records of unit 1 a second apart, a day ago.
    ASSERT_TRUE(fillDayAgo(store()));

    // Polls an hour apart: the device lines of the run are few to count.
    RunningSite site = startSite(twoUnitSite(3600), {});
    const HttpReply tooMany = httpRequest(site.port(), "/api/units/1/history?from=0");
    EXPECT_EQ(tooMany.status, 413) << tooMany.body.substr(0, 300);
    const Json::Value error = parseJson(tooMany.body);
    EXPECT_NE(error["error"]["message"].asString().find("10000"), std::string::npos);
    EXPECT_NE(error["error"]["message"].asString().find("every"), std::string::npos);

    // One row a minute: about 168 of the filled ones, each a minute or more apart.
    const Json::Value stepped = historyOf(site.port(), "from=0&every=60");
    ASSERT_GT(stepped["rows"].size(), 160u);
    ASSERT_LT(stepped["rows"].size(), 200u);
    for (Json::ArrayIndex i = 1; i < 160; ++i) {
        EXPECT_LT(stepped["rows"][i - 1]["time"].asString(), stepped["rows"][i]["time"].asString());
        EXPECT_EQ(stepped["rows"][i]["time"].asString().substr(17, 6),
                  stepped["rows"][0]["time"].asString().substr(17, 6))
            << "a minute apart, to the millisecond";
    }
    EXPECT_TRUE(stepped["rows"][0]["document"]["回风温度"].isNumeric());
    EXPECT_EQ(httpRequest(site.port(), "/api/units").status, 200);
    // Decoding those rows is not news from the units: no device line each.
    const ProgramResult result = site.stop();
    std::size_t deviceLines = 0;
    for (std::size_t at = 0; (at = result.err.find("rvSize is", at)) != std::string::npos; ++at) {
        ++deviceLines;
    }
    EXPECT_LT(deviceLines, 10u) << "device lines of the run, not of the decoded rows";
}

// A large window is written as it is read, a page of rows at a time, and
// arrives whole: the same rows, in order, as the export's (before, the
// answer was made whole in memory first).
TEST_F(HistoryApiTest, ALargeAnswerIsWrittenInChunksAndArrivesWhole)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    ASSERT_TRUE(fillDayAgo(store()));
    const ProgramResult oldest =
        runProgram({"sqlite3", store(), "SELECT MIN(completed_ms) / 1000 FROM records"});
    const long long from = std::stoll(oldest.out);
    const std::string window =
        "from=" + std::to_string(from) + "&to=" + std::to_string(from + 9546);
    RunningSite site = startSite(twoUnitSite(3600), {});
    const HttpReply reply = httpRequest(site.port(), "/api/units/1/history?" + window);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    EXPECT_EQ(reply.headers.count("transfer-encoding") ? reply.headers.at("transfer-encoding")
                                                       : "",
              "chunked");
    EXPECT_TRUE(reply.complete) << "the last chunk came";
    EXPECT_GT(reply.chunks, 9000 / 256) << "a chunk a page";
    const Json::Value rows = parseJson(reply.body)["rows"];
    const auto exported = exportedRows(store(), std::to_string(from), std::to_string(from + 9546));
    ASSERT_GT(exported.size(), 9500u);
    ASSERT_EQ(rows.size(), exported.size());
    for (Json::ArrayIndex i = 0; i < rows.size(); i += 500) {
        EXPECT_EQ(rows[i], exported[i]) << "row " << i;
    }
    EXPECT_EQ(rows[rows.size() - 1], exported.back());
    // A HEAD asks the same without the rows.
    const HttpReply head = httpRequest(site.port(), "/api/units/1/history?" + window, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

// Clients asking again and again for windows too large, even a step apart,
// are refused from the rows' times, without decoding them: another client's
// small window is answered at once meanwhile (before, eight such clients
// held a probe's answer 11 s, each decoding up to 10000 rows).
TEST_F(HistoryApiTest, ClientsRepeatingTooLargeWindowsDoNotHoldOthersUp)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    ASSERT_TRUE(fillDayAgo(store()));
    RunningSite site = startSite(twoUnitSite(3600), {});
    ASSERT_TRUE(site.waitForData({1, 2}));
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                if (httpRequest(site.port(), "/api/units/1/history?from=0&every=0.5").status ==
                    413) {
                    ++refused;
                }
            }
        });
    }
    std::vector<double> seconds;
    for (int probe = 0; probe < 7; ++probe) {
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        const HttpReply reply = httpRequest(site.port(), "/api/units/1/history");
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    }
    stop = true;
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_GT(refused.load(), 8) << "the large windows were asked for and refused meanwhile";
    std::sort(seconds.begin(), seconds.end());
    // Loose: an answer takes milliseconds; 11 s before.
    EXPECT_LT(seconds[seconds.size() / 2], 2.5) << "median of the probes";
}

// A client that asks for a large window and reads it a trickle at a time
// holds its worker only until the controller stops: the stop ends the
// answer at once rather than at the answer's time limit (a minute).
TEST_F(HistoryApiTest, AStopEndsAnAnswerAClientReadsSlowly)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    ASSERT_TRUE(fillDayAgo(store()));
    RunningSite site = startSite(twoUnitSite(3600), {});
    ASSERT_TRUE(site.waitForData({1, 2}));
    // Asks for about 5000 rows (megabytes).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(site.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string ask = "GET /api/units/1/history?from=0&every=2 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        char bytes[256];
        while (!done && ::recv(fd, bytes, sizeof bytes, 0) > 0) {
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1500ms);  // the answer fills the socket and trickles out
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result = site.stop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    trickle.join();
    ::close(fd);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Loose: a stop takes well under a second; the answer's limit is 60 s.
    EXPECT_LT(seconds, 20.0) << "the stop waited for the slow reader";
}

// A refused window leaves no read open on the store: while the controller
// runs on, the WAL can still be checkpointed, so it stays bounded.
TEST_F(HistoryApiTest, ARefusedWindowLeavesTheStoreFreeToCheckpoint)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    ASSERT_TRUE(fillDayAgo(store()));
    RunningSite site = startSite(twoUnitSite(3600), {});
    ASSERT_TRUE(site.waitForData({1, 2}));
    // Too many rows, known before reading them, and found while reading
    // them (each row is a step apart).
    for (const char* query : {"from=0", "from=0&every=0.5"}) {
        const HttpReply refused = httpRequest(site.port(), std::string("/api/units/1/history?") +
                                                               query);
        EXPECT_EQ(refused.status, 413) << query << ": " << refused.body.substr(0, 300);
    }
    const ProgramResult checkpoint = runProgram(
        {"sqlite3", "-cmd", ".timeout 10000", store(), "PRAGMA wal_checkpoint(TRUNCATE);"});
    ASSERT_EQ(checkpoint.exitStatus, 0) << checkpoint.err;
    EXPECT_EQ(checkpoint.out.substr(0, 2), "0|") << "busy: a reader holds the WAL: "
                                                 << checkpoint.out;
    EXPECT_EQ(std::filesystem::file_size(store() + "-wal"), 0u);
    // And the store still answers.
    EXPECT_EQ(historyOf(site.port(), "from=0&every=3600")["rows"].size(), 4u);
}

struct Damage {
    const char* name;
    // The file's second half cut off, or written over with other bytes.
    bool truncate;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedStore : public HistoryApiTest, public ::testing::WithParamInterface<Damage> {
protected:
    void damage()
    {
        const auto size = std::filesystem::file_size(store());
        if (GetParam().truncate) {
            std::filesystem::resize_file(store(), size / 2);
            return;
        }
        std::fstream file(store(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(size / 2));
        file << std::string(size - size / 2, 'Z');
    }
};

// A damaged store is never read back in part as if whole: the web history,
// the export and the controller's start each say it is damaged, naming it.
TEST_P(DamagedStore, IsReportedByEveryReaderNamingTheFile)
{
    {
        RunningSite first = startSite(twoUnitSite(0.2), {});
        ASSERT_TRUE(first.waitForData({1}));
    }
    ASSERT_TRUE(fillDayAgo(store()));
    const std::string site = twoUnitSite(3600);
    {
        RunningSite running = startSite(site, {});
        ASSERT_TRUE(running.waitForData({1, 2}));
        damage();
        const HttpReply reply = httpRequest(running.port(), "/api/units/1/history?from=0&every=60");
        EXPECT_GE(reply.status, 500) << reply.body.substr(0, 300);
        const std::string message = parseJson(reply.body)["error"]["message"].asString();
        EXPECT_NE(message.find(store()), std::string::npos) << message;
        EXPECT_NE(message.find("damaged"), std::string::npos) << message;
    }

    const ProgramResult exported = runProgram(
        {QUORLAX_HISTORY_PROGRAM, store(), "export", "--data-id", "1", "--format", "jsonl"});
    EXPECT_NE(exported.exitStatus, 0) << exported.out.size() << " bytes exported";
    EXPECT_NE(exported.err.find("quorlax-history: history store " + store() + " is damaged"),
              std::string::npos)
        << exported.err;

    const ProgramResult started =
        runProgram({QUORLAX_HOST_PROGRAM, "--site", site}, std::chrono::seconds(60));
    EXPECT_EQ(started.exitStatus, 2) << started.err;
    EXPECT_NE(started.err.find("history store " + store() + " is damaged"), std::string::npos)
        << started.err;
    EXPECT_EQ(started.err.find("writable"), std::string::npos) << started.err;
    EXPECT_EQ(started.err.find("space"), std::string::npos) << started.err;
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedStore,
                         ::testing::Values(Damage{"Truncated", true},
                                           Damage{"Overwritten", false}),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HistoryApiTest, SiteWithoutHistoryAnswersNotFound)
{
    // A one-unit run keeps no history unless asked.
    RunningSite one({QUORLAX_HOST_PROGRAM, "--http", "127.0.0.1:0", "--interval", "0.2"});
    ASSERT_NE(one.port(), 0) << one.output();
    ASSERT_TRUE(one.waitForData({1})) << one.output();
    const HttpReply reply = httpRequest(one.port(), "/api/units/1/history");
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_NE(parseJson(reply.body)["error"]["message"].asString().find("--history"),
              std::string::npos);
}

}  // namespace
