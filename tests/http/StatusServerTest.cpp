// quorlax-host --site with its web outlet, as a browser or a monitoring
// system meets it: the real program, real simulators as the units, the
// HTTP requests and replies as bytes on a loopback socket.

#include "ChildProcess.h"
#include "HttpClient.h"
#include "StatusSiteSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Fixture with no members of its own: each test gets the scratch directory, the two simulators and
// the site-file helpers of StatusSiteTest, whose destructor releases the simulators and removes
// the directory.
class StatusServerTest : public StatusSiteTest {};

TEST_F(StatusServerTest, ListsTheUnitsWithTheirStateAndAlarms)
{
    RunningSite site = startSite(twoUnitSite(), {});
    // Until a unit has completed a poll cycle its entry has no string "completedAt", so without
    // this wait the list and the state document below could be read before any data exists.
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();

    const HttpReply list = httpRequest(site.port(), "/api/units");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.headers.at("content-type"), "application/json; charset=utf-8");
    const Json::Value units = parseJson(list.body);
    EXPECT_EQ(units["site"].asString(), "web test");
    ASSERT_EQ(units["units"].size(), 2u) << list.body;
    // The entries are checked by position: unit 1 is expected first and unit 2 second, the order
    // in which twoUnitSite writes them into the site file.
    EXPECT_EQ(units["units"][0]["dataId"].asUInt(), 1u);
    EXPECT_EQ(units["units"][0]["name"].asString(), "北 north");
    EXPECT_EQ(units["units"][1]["dataId"].asUInt(), 2u);
    for (const Json::Value& unit : units["units"]) {
        EXPECT_TRUE(unit["online"].asBool()) << list.body;
        EXPECT_TRUE(unit["completedAt"].isString()) << list.body;
        // Both units are being polled live in this run, so neither entry is expected to carry a
        // true "fromHistory".
        EXPECT_FALSE(unit["fromHistory"].asBool()) << list.body;
    }

    const HttpReply state = httpRequest(site.port(), "/api/units/2");
    ASSERT_EQ(state.status, 200) << state.body;
    const Json::Value document = parseJson(state.body);
    EXPECT_EQ(document["dataId"].asUInt(), 2u);
    EXPECT_TRUE(document["online"].asBool());
    EXPECT_TRUE(document["completedAt"].isString());
    // The device's own document: its signals under their Chinese names, in UTF-8.
    EXPECT_TRUE(document["回风温度"].isNumeric()) << state.body;
    EXPECT_TRUE(document["AlertArray"].isObject()) << state.body;
    EXPECT_NE(state.body.find("回风温度"), std::string::npos);

    // Every unit alarm the document shows raised is listed as active.
    const HttpReply alarms = httpRequest(site.port(), "/api/units/2/alarms");
    ASSERT_EQ(alarms.status, 200) << alarms.body;
    const Json::Value active = parseJson(alarms.body);
    EXPECT_EQ(active["dataId"].asUInt(), 2u);
    std::set<std::string> activeNames;
    for (const Json::Value& alarm : active["alarms"]) {
        activeNames.insert(alarm["name"].asString());
        // Each alarm's "id" is expected to be exactly 10 characters long, the length of the signal
        // IDs the unit's ini file binds.
        EXPECT_EQ(alarm["id"].asString().size(), 10u) << alarms.body;
        EXPECT_TRUE(alarm["since"].isString()) << alarms.body;
    }
    const Json::Value& alertArray = document["AlertArray"];
    std::size_t raised = 0;
    // Every entry of AlertArray that is true must appear by name in the active list; entries that
    // are false are not checked against it.
    for (const std::string& name : alertArray.getMemberNames()) {
        if (alertArray[name].asBool()) {
            ++raised;
            EXPECT_EQ(activeNames.count(name), 1u) << name << " in " << alarms.body;
        }
    }
    // Without this count the loop above would pass with nothing raised; twoUnitSite gives unit 2's
    // simulator a register file with "heater_fault" set to 1, so at least one alarm must be
    // raised.
    EXPECT_GT(raised, 0u) << "unit 2's simulator has its heater fault raised: " << state.body;
    EXPECT_EQ(activeNames.count("电加热故障"), 1u) << alarms.body;
    const Json::Value quiet = parseJson(httpRequest(site.port(), "/api/units/1/alarms").body);
    // Unit 1's simulator runs the static scenario with no register file, so its active list is
    // expected to be empty.
    EXPECT_EQ(quiet["alarms"].size(), 0u) << "unit 1 raises none";
}

TEST_F(StatusServerTest, StatusPageIsServedFromTheProgram)
{
    RunningSite site = startSite(twoUnitSite(), {});
    const HttpReply page = httpRequest(site.port(), "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    // rfind with position 0 only matches at the start, so this is a prefix test: the page must
    // begin with the doctype.
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u) << page.body.substr(0, 80);
    EXPECT_NE(page.body.find("api/units"), std::string::npos);
    const HttpReply head = httpRequest(site.port(), "/", "HEAD");
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the same Content-Length as the GET body while sending no body bytes.
    EXPECT_EQ(head.headers.at("content-length"), std::to_string(page.body.size()));
    EXPECT_TRUE(head.body.empty());
}

// One malformed request for the parameterised test: `name` becomes the test-name suffix, `status`
// the expected code, and `mentions` a piece of text the JSON error message must contain.
struct BadRequest {
    const char* name;
    const char* method;
    std::string target;
    int status;
    const char* mentions;
};

class StatusServerBadRequestTest : public StatusSiteTest,
                                   public ::testing::WithParamInterface<BadRequest> {};

TEST_P(StatusServerBadRequestTest, GetsAJsonErrorWithItsStatus)
{
    RunningSite site = startSite(twoUnitSite(), {});
    const BadRequest& c = GetParam();
    const HttpReply reply = httpRequest(site.port(), c.target, c.method);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    // When the reply has no content-type header the empty string makes the expectation fail, where
    // at() alone would throw out_of_range.
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "", "application/json; charset=utf-8");
    const Json::Value error = parseJson(reply.body);
    EXPECT_EQ(error["error"]["status"].asInt(), c.status) << reply.body;
    EXPECT_NE(error["error"]["message"].asString().find(c.mentions), std::string::npos)
        << reply.body;
}

// Parse failures give 400 and unknown resources 404; e.g. 99999999999 exceeds the 32-bit unsigned
// maximum of 4294967295, so it is a bad dataId rather than an unknown unit, and for an unknown
// route under a unit the message is expected to name "alarms".
const BadRequest kBadRequests[] = {
    {"UnknownPath", "GET", "/nothing/here", 404, "/api/units"},
    {"UnknownUnit", "GET", "/api/units/77", 404, "77"},
    {"UnknownUnitHistory", "GET", "/api/units/77/history", 404, "77"},
    {"DataIdNotANumber", "GET", "/api/units/north", 400, "north"},
    {"DataIdTooLarge", "GET", "/api/units/99999999999", 400, "99999999999"},
    {"UnknownUnitRoute", "GET", "/api/units/1/settings", 404, "alarms"},
    {"BadTime", "GET", "/api/units/1/history?from=yesterday", 400, "\"from\""},
    {"FromAfterTo", "GET", "/api/units/1/history?from=2000&to=1000", 400, "after"},
    {"BrokenEscape", "GET", "/api/units/1/history?from=%G1", 400, "escape"},
    {"HugeQuery", "GET", "/api/units/1/history?signals=" + std::string(5000, 'a'), 414, "5"},
    {"Post", "POST", "/api/units", 405, "GET"},
    {"Delete", "DELETE", "/api/units/1", 405, "DELETE"},
};

INSTANTIATE_TEST_SUITE_P(Requests, StatusServerBadRequestTest, ::testing::ValuesIn(kBadRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests as raw bytes: each gets an answer whose status line carries the
// reason phrase of its status, and none is served as another path.
TEST_F(StatusServerTest, OddRequestsAreAnsweredWithTheirOwnStatusAndReason)
{
    RunningSite site = startSite(twoUnitSite(), {});
    const std::string port = std::to_string(site.port());
    const struct {
        const char* name;
        std::string request;
        int status;
        const char* reason;
    } cases[] = {
        {"EncodedNulInThePath", "GET /api/units%00/1 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"EncodedNulAtTheEnd", "GET /api/units%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"BrokenEscapeInThePath", "GET /api/units/%3 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"EscapedDataId", "GET /api/units/%31/alarms HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
        {"HttpTwo", "GET /api/units HTTP/2.0\r\nHost: x\r\n\r\n", 505,
         "HTTP Version Not Supported"},
        {"LengthNotANumber",
         "POST /api/units HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 411,
         "Length Required"},
        {"BodyInChunks",
         "POST /api/units HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 411,
         "Length Required"},
        {"AbsoluteFormOfThisServer",
         "GET http://127.0.0.1:" + port + "/api/units/1/alarms HTTP/1.1\r\nHost: x\r\n\r\n",
         200, "OK"},
        {"AbsoluteFormAsLocalhost",
         "GET http://localhost:" + port + "/api/units HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
        {"AbsoluteFormWithAnEscapedNul",
         "GET http://127.0.0.1:" + port + "/api/units%00/1 HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"AbsoluteFormOfAnotherHost",
         "GET http://example.org/api/units HTTP/1.1\r\nHost: example.org\r\n\r\n", 421,
         "Misdirected Request"},
        {"AbsoluteFormOfAnotherPort",
         "GET http://127.0.0.1:1/api/units HTTP/1.1\r\nHost: x\r\n\r\n", 421,
         "Misdirected Request"},
        {"AbsoluteFormWithAFragmentAfterTheAuthority",
         "GET http://127.0.0.1:" + port + "#x/api/units HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"AbsoluteFormOfAnotherScheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n",
         400, "Bad Request"},
        {"OptionsOfTheServer", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "OK"},
        {"AsteriskForAnotherMethod", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "Bad Request"},
        {"FoldedHeader", "GET /api/units HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400,
         "Bad Request"},
    };
    for (const auto& c : cases) {
        // httpExchange writes the bytes exactly as given, so the status line and reason phrase are
        // checked as the server produced them.
        const HttpReply reply = httpExchange(site.port(), c.request, std::chrono::seconds(30));
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.reason, c.reason) << c.name;
        // Only error replies are required to carry the JSON error object; a 200 such as the
        // OPTIONS answer need not have a JSON body.
        if (c.status != 200) {
            EXPECT_EQ(parseJson(reply.body)["error"]["status"].asInt(), c.status)
                << c.name << ": " << reply.body;
        }
    }
    const HttpReply options = httpExchange(site.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    // The Allow header of the server-wide OPTIONS must list exactly these methods in this order.
    EXPECT_EQ(options.headers.count("allow") ? options.headers.at("allow") : "", "GET, HEAD, POST, OPTIONS");
    const HttpReply absolute = httpExchange(
        site.port(), "GET http://127.0.0.1:" + port + "/api/units HTTP/1.1\r\nHost: x\r\n\r\n");
    // A 200 alone would not show which path was served; the body must be the unit list of this
    // site.
    EXPECT_EQ(parseJson(absolute.body)["site"].asString(), "web test") << absolute.body;
    EXPECT_EQ(parseJson(absolute.body)["units"].size(), 2u) << absolute.body;
    // After all the malformed requests the listener must still answer ordinary ones.
    EXPECT_EQ(httpRequest(site.port(), "/api/units").status, 200) << "the server goes on";
}

TEST_F(StatusServerTest, RequestHeadBeyondTheBoundIsRefusedAndTheServerGoesOn)
{
    RunningSite site = startSite(twoUnitSite(), {});
    // A 40000-byte header line makes the request head far larger than a normal one; the reply must
    // be a client error, not a 5xx or a dropped connection.
    const std::string huge = "GET /api/units HTTP/1.1\r\nHost: x\r\nX-Filler: " +
                             std::string(40000, 'x') + "\r\n\r\n";
    const HttpReply refused = httpExchange(site.port(), huge);
    EXPECT_GE(refused.status, 400) << refused.body;
    EXPECT_LT(refused.status, 500) << refused.body;
    // Bytes that are not an HTTP request line must also get an error reply rather than silence.
    const HttpReply garbage = httpExchange(site.port(), "\x16\x03\x01 not http at all\r\n\r\n");
    EXPECT_GE(garbage.status, 400) << garbage.body;
    EXPECT_EQ(httpRequest(site.port(), "/api/units").status, 200);
}

TEST_F(StatusServerTest, StoppedSimulatorShowsOffline)
{
    RunningSite site = startSite(twoUnitSite(), {});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    // Index 1 is the second simulator, the one serving unit 2, so only the second entry of the
    // list should turn offline.
    stopSimulator(1);
    const bool offline = waitUntil([&] {
        const Json::Value units = parseJson(httpRequest(site.port(), "/api/units").body);
        // The size check keeps a failed or empty reply, whose missing entries read as not online,
        // from counting as unit 2 going offline.
        return units["units"].size() == 2 && !units["units"][1]["online"].asBool();
    }, 30s);
    EXPECT_TRUE(offline) << site.output();
    const Json::Value units = parseJson(httpRequest(site.port(), "/api/units").body);
    EXPECT_TRUE(units["units"][0]["online"].asBool());
    const Json::Value state = parseJson(httpRequest(site.port(), "/api/units/2").body);
    EXPECT_FALSE(state["online"].asBool());
    // The state document keeps the last values polled before the simulator stopped.
    EXPECT_TRUE(state["回风温度"].isNumeric()) << "the last document stays";
}

TEST_F(StatusServerTest, HttpOptionOverridesTheSiteFileAndABusyPortIsRefused)
{
    RunningSite first = startSite(twoUnitSite(), {});
    const std::string busy = "127.0.0.1:" + std::to_string(first.port());
    // A store of its own: a second controller on the first one's is refused first.
    const ProgramResult refused =
        runProgram({QUORLAX_HOST_PROGRAM, "--site", twoUnitSite(), "--http", busy, "--history",
                    directory() + "/second.sqlite"},
                   30s);
    // Exit status 2 and an error naming both the address and the option are expected for a listen
    // address that cannot be bound.
    EXPECT_EQ(refused.exitStatus, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(busy), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--http"), std::string::npos) << refused.err;

    const ProgramResult wrong =
        runProgram({QUORLAX_HOST_PROGRAM, "--site", twoUnitSite(), "--http", "10.0.0.1:99999"});
    EXPECT_EQ(wrong.exitStatus, 2);
    EXPECT_NE(wrong.err.find("--http"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("65535"), std::string::npos) << wrong.err;
}

TEST_F(StatusServerTest, SiteFileWithABadHttpMemberIsRefusedWithItsPlace)
{
    const std::string file = writeFile("bad.json",
                                       "{\"site\": \"x\",\n \"http\": {\"listen\": \"nowhere\"},\n"
                                       " \"lines\": []}\n");
    const ProgramResult result = runProgram({QUORLAX_HOST_PROGRAM, "--site", file});
    EXPECT_EQ(result.exitStatus, 2);
    // The "http" member sits on the second line of the file, so the error must point at
    // bad.json:2.
    EXPECT_NE(result.err.find("bad.json:2"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\"http\""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nowhere"), std::string::npos) << result.err;
}

}  // namespace

namespace {

TEST_F(StatusServerTest, ChangedAddressOnSighupIsTakenAtTheNextStartAndTheServerGoesOn)
{
    const std::string file = twoUnitSite();
    RunningSite site = startSite(file, {});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find("127.0.0.1:0"), 11, "127.0.0.1:1");
    // twoUnitSite wrote the file under this same name in the scratch directory, so this overwrites
    // the file the host was started with.
    writeFile("site.json", text);
    site.program().sendSignal(SIGHUP);
    std::string seen;
    while (seen.find("site file read again") == std::string::npos) {
        // The lines are read straight from the program, so they don't reach RunningSite's output;
        // an empty line means readLine gave up after 10 s without the reload message.
        const std::string line = site.program().readLine(10s);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line + "\n";
    }
    // The port read at start must still answer: the changed address is not applied while the host
    // runs.
    EXPECT_EQ(httpRequest(site.port(), "/api/units").status, 200);
    const ProgramResult result = site.stop();
    EXPECT_NE(result.err.find("quorlax-host: http: the site file's \"http\" member changed; it "
                              "is taken at the next start"),
              std::string::npos)
        << result.err;
}

}  // namespace
