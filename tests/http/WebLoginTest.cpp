// Login and control on the web outlet, as programs and forged requests
// meet them: quorlax-host over HTTPS with a users file written by
// quorlax-host --add-user, one simulated unit, and libcurl as the client.
// Every refusal says why and writes nothing (the simulator's registers are
// read over Modbus), and polling goes on throughout.

#include "E2eSupport.h"
#include "HttpsClient.h"
#include "StatusSiteSupport.h"
#include "TargetCommand.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Exercises the controller's web outlet end to end against a simulator whose registers are read
// straight over Modbus. The fixture's constructor starts the simulator and writes two users into
// users.json. start() then writes a site file, launches the host and keeps its port in port_, so
// start() must run before any request helper. The helpers build on one another: send() checks the
// server against the scratch CA, logIn() posts the credentials, and tokenOf() and cookieOf() turn
// a login into a bearer token or into a session cookie with its CSRF token. pollsOn() waits for a
// later completed cycle of unit 1, which shows that polling goes on after refusals, lockouts or
// writes.
const std::string kOperatorPhrase = "the operator's phrase";
// Both phrases are used twice: the constructor stores them in the users file, and the logins send
// them, so each is defined only here.
const std::string kViewerPhrase = "the viewer's phrase";

// quorlax-host --add-user, the pass phrase on standard input.
ProgramResult addWebUser(const std::string& file, const std::string& name,
                         const std::string& role, const std::string& passphrase)
{
    // The program through the emulator of a cross build.
    std::vector<std::string> command{"/bin/sh", "-c", "printf '%s\\n' \"$0\" | \"$@\"", passphrase};
    // sh -c takes the pass phrase as $0 and the appended words as "$@", so printf sends the phrase
    // and a newline to the standard input of the program those words run.
    for (const std::string& word : targetCommand({kHostProgram, "--add-user", file, name, role})) {
        command.push_back(word);
    }
    // Only the exit status is checked by callers; the SIGHUP test also re-adds an existing name
    // with a new role and expects 0.
    return runProgram(command);
}

class WebLoginTest : public ::testing::Test {
protected:
    // certificates_ can be built from dir_ in the initializer list only because dir_ is declared
    // before it among the members.
    WebLoginTest() : certificates_(makeTestCertificates(dir_.path()))
    {
        // A test may replace simulator_ before calling start(), because start() reads the
        // simulator's address only when it runs.
        simulator_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "static"});
        // EXPECT rather than ASSERT lets construction finish even if adding a user fails; both
        // users go into the same users.json.
        EXPECT_EQ(addWebUser(dir_.file("users.json"), "olga", "operator", kOperatorPhrase)
                      .exitStatus,
                  0);
        EXPECT_EQ(addWebUser(dir_.file("users.json"), "victor", "viewer", kViewerPhrase)
                      .exitStatus,
                  0);
    }

    // A site of unit 1 on the simulator, register 13 and 1 writable from
    // the page, 14 for MQTT only. `http` is added to the "http" member.
    RunningSite start(const std::string& http = "", bool tls = true, double interval = 0.3)
    {
        const std::string& where = simulator_->where();
        // With tls false this member is left out and the outlet serves plain HTTP; only the
        // loopback test does this.
        const std::string tlsMember = tls ? ", \"tls\": {\"certificate\": \"" +
                                                certificates_.serverCert + "\", \"key\": \"" +
                                                certificates_.serverKey + "\"}"
                                          : "";
        // Register 13 gets a list of values, register 1 a range of 180 to 300, and 14 a bare
        // number with neither. interval goes through std::to_string, so 0.3 is written as 0.300000
        // and 32 as 32.000000. Port 0 in listen lets the host choose a free port.
        const std::string site = dir_.write(
            "site.json", "{\"interval\": " + std::to_string(interval) +
                             ", \"history\": \"history.sqlite\",\n"
                         " \"http\": {\"listen\": \"127.0.0.1:0\", \"users\": \"users.json\"" +
                             tlsMember + http + "},\n"
                         " \"lines\": [{\"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                             where.substr(where.rfind(':') + 1) +
                             "}, \"units\": [{\"dataId\": 1, \"config\": \"" + kExampleConfig +
                             "\", \"writable\": [{\"register\": 13, \"name\": \"unit on/off\", "
                             "\"values\": [85, 170]}, {\"register\": 1, \"name\": \"set-point\", "
                             "\"min\": 180, \"max\": 300}, 14]}]}]}\n");
        RunningSite site_(std::vector<std::string>{kHostProgram, "--site", site, "--events"});
        // A port of 0 means the host never reported listening, and its output is printed to show
        // why.
        EXPECT_NE(site_.port(), 0) << site_.output();
        // url() depends on this, so every request helper fails to reach the site until start() has
        // run.
        port_ = site_.port();
        return site_;
    }

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    HttpsReply send(const std::string& method, const std::string& path,
                    std::vector<std::string> headers = {}, const std::string& body = "") const
    {
        // Each exchange verifies the server against the scratch CA, which matches the certificate
        // and key that start() put in the tls member.
        return httpsExchange({method, url(path), std::move(headers), body}, certificates_.caFile);
    }
    HttpsReply logIn(const std::string& route, const std::string& user,
                     const std::string& passphrase) const
    {
        // The user and phrase are spliced in unescaped, so they must hold no quote or backslash;
        // the fixture's values have none.
        return send("POST", route, {"Content-Type: application/json"},
                    "{\"user\": \"" + user + "\", \"password\": \"" + passphrase + "\"}");
    }
    std::string tokenOf(const std::string& user, const std::string& passphrase) const
    {
        const HttpsReply reply = logIn("/api/token", user, passphrase);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A failed login still yields a string, an empty token read from the missing member, and
        // the EXPECT above records the failure.
        return parseJson(reply.body)["token"].asString();
    }
    // The session cookie ("quorlax_session=...") and the CSRF token.
    std::pair<std::string, std::string> cookieOf(const std::string& user,
                                                 const std::string& passphrase) const
    {
        const HttpsReply reply = logIn("/api/login", user, passphrase);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A login must set exactly one cookie, the session.
        EXPECT_EQ(reply.cookies.size(), 1u);
        const std::string cookie = reply.cookies.empty() ? "" : reply.cookies[0];
        // Everything from the first ';' on is dropped, leaving name=value for a Cookie header:
        // "quorlax_session=ab; Path=/" gives "quorlax_session=ab". With no cookie the first member
        // of the pair is empty.
        return {cookie.substr(0, cookie.find(';')), parseJson(reply.body)["csrfToken"].asString()};
    }
    std::vector<unsigned short> registers() const
    {
        // Reads from the simulator and not through the host, so a refused write can be shown
        // absent. Index i is register i+1: at(12) is register 13 and at(0) is register 1.
        return readUnitRegisters(simulator_->where());
    }
    std::string completedAt(const std::string& token) const
    {
        // The value is empty when the unit has not completed a cycle yet, or when the request
        // fails, because a missing member reads as an empty string.
        return parseJson(send("GET", "/api/units/1", {"Authorization: Bearer " + token}).body)
            ["completedAt"].asString();
    }
    // Until unit 1 completes another cycle than the one at `after`.
    bool pollsOn(const std::string& token, const std::string& after) const
    {
        // A non-empty time that differs from `after` proves that a new cycle completed after
        // `after` was read.
        return waitUntil([&] {
            const std::string now = completedAt(token);
            return !now.empty() && now != after;
        }, 20s);
    }

    // Declared first, so it is built before certificates_ and destroyed after the simulator that
    // uses it.
    ScratchDir dir_;
    TestCertificates certificates_;
    std::unique_ptr<SimulatorProcess> simulator_;
    // Stays 0 until start() runs.
    int port_ = 0;
};

TEST_F(WebLoginTest, WithoutLoginOnlyThePageAndTheLoginAnswer)
{
    RunningSite site = start();
    // Every data route, including a write's status, is closed without a login, and none may leak
    // the units list in its error body.
    for (const char* path : {"/api/units", "/api/units/1", "/api/alarms", "/metrics",
                             "/api/units/1/history", "/api/units/1/alarms",
                             "/api/units/1/writable", "/api/writes/w-1"}) {
        const HttpsReply reply = send("GET", path);
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(parseJson(reply.body)["error"]["message"].asString(),
                  "log in first: POST /api/login (the page) or /api/token (programs)")
            << path;
        EXPECT_EQ(reply.body.find("\"units\""), std::string::npos) << path;
    }
    // The page stays open, so a browser can show the login form from it.
    const HttpsReply page = send("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"login\""), std::string::npos);
    const HttpsReply control = send("POST", "/api/units/1/control",
                                    {"Content-Type: application/json"},
                                    "{\"register\": 13, \"value\": 85}");
    EXPECT_EQ(control.status, 401);
    // Register 13 still holds 170, its value before the refused request.
    EXPECT_EQ(registers().at(12), 170);
    // The cookie a login sets: secure, not for scripts, not sent cross-site,
    // with its expiry.
    const HttpsReply login = logIn("/api/login", "olga", kOperatorPhrase);
    ASSERT_EQ(login.cookies.size(), 1u);
    // Max-Age=28800 applies when the site file gives no sessionSeconds; the expiry test shortens
    // it.
    EXPECT_NE(login.cookies[0].find("; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict; Secure"),
              std::string::npos)
        << login.cookies[0];
}

TEST_F(WebLoginTest, WrongPassPhrasesAreSlowedDownAndPollingGoesOn)
{
    RunningSite site = start();
    const std::string token = tokenOf("victor", kViewerPhrase);
    const std::string before = completedAt(token);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Odd attempts name a real user and even attempts an unknown one. Both count toward the
        // same lockout and get the same message.
        const HttpsReply wrong = logIn("/api/login", attempt % 2 ? "olga" : "nobody", "guess");
        EXPECT_EQ(wrong.status, 401) << attempt;
        EXPECT_EQ(parseJson(wrong.body)["error"]["message"].asString(),
                  "wrong user name or pass phrase");
        EXPECT_TRUE(wrong.cookies.empty());
    }
    // Now even the right pass phrase is not heard for a while.
    const HttpsReply refused = logIn("/api/login", "olga", kOperatorPhrase);
    // After five failures even the correct phrase is refused, with 429 rather than 401.
    EXPECT_EQ(refused.status, 429) << refused.body;
    ASSERT_EQ(refused.headers.count("retry-after"), 1u);
    // Retry-After is in seconds, and any value from 1 to 16 is accepted.
    const int wait = std::stoi(refused.headers.at("retry-after"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 16);
    EXPECT_NE(parseJson(refused.body)["error"]["message"].asString().find(
                  "too many failed logins; try again in "),
              std::string::npos);
    EXPECT_TRUE(refused.cookies.empty());
    // The token route is held back by the same lockout.
    EXPECT_EQ(logIn("/api/token", "olga", kOperatorPhrase).status, 429);
    // The session made before goes on, and so does polling.
    EXPECT_EQ(send("GET", "/api/units", {"Authorization: Bearer " + token}).status, 200);
    EXPECT_TRUE(pollsOn(token, before));
}

// One refused credential: a label for the failure output, the single header sent, and the exact
// message expected.
struct BadCredential {
    const char* name;
    std::string header;
    std::string message;
};

TEST_F(WebLoginTest, MalformedAndUnknownCookiesAndTokensAreRefusedWithTheirReason)
{
    RunningSite site = start();
    const std::string token = tokenOf("olga", kOperatorPhrase);
    const auto cookie = cookieOf("olga", kOperatorPhrase);
    // 64 'a' characters pass the format check that "abc" and 64 'Z' fail, so this value is refused
    // only as unknown.
    const std::string unknown(64, 'a');
    // The value after '=' of the session cookie, used to show that a session's value does not work
    // as a bearer token.
    const std::string cookieToken = cookie.first.substr(cookie.first.find('=') + 1);
    // The last case in each group sends the other kind's valid value. Each is reported as unknown,
    // so sessions and tokens do not accept each other's values.
    const std::vector<BadCredential> cases = {
        {"cookie too short", "Cookie: quorlax_session=abc",
         "the session cookie is malformed; log in again"},
        {"cookie not hexadecimal", "Cookie: quorlax_session=" + std::string(64, 'Z'),
         "the session cookie is malformed; log in again"},
        {"cookie unknown", "Cookie: other=1; quorlax_session=" + unknown,
         "the session is not known (it ended, or the controller restarted); log in again"},
        {"a token as the cookie", "Cookie: quorlax_session=" + token,
         "the session is not known (it ended, or the controller restarted); log in again"},
        {"not Bearer", "Authorization: Basic b2xnYTp4",
         "the Authorization header must be \"Bearer TOKEN\" with a token from /api/token"},
        {"Bearer without token", "Authorization: Bearer ",
         "the Authorization header must be \"Bearer TOKEN\" with a token from /api/token"},
        {"token unknown", "Authorization: Bearer " + unknown,
         "the token is not known (it ended, or the controller restarted); ask /api/token for a "
         "new one"},
        {"the cookie's token as Bearer", "Authorization: Bearer " + cookieToken,
         "the token is not known (it ended, or the controller restarted); ask /api/token for a "
         "new one"},
    };
    for (const BadCredential& bad : cases) {
        // Each case sends only its own header, so no valid credential can hide the refusal.
        const HttpsReply reply = send("GET", "/api/units", {bad.header});
        EXPECT_EQ(reply.status, 401) << bad.name;
        EXPECT_EQ(parseJson(reply.body)["error"]["message"].asString(), bad.message) << bad.name;
    }
    EXPECT_EQ(send("GET", "/api/units", {"Cookie: " + cookie.first}).status, 200);
    EXPECT_EQ(send("GET", "/api/units", {"Authorization: Bearer " + token}).status, 200);
    // Logged out, the cookie is not known any more.
    EXPECT_EQ(send("POST", "/api/logout",
                   {"Cookie: " + cookie.first, "X-CSRF-Token: " + cookie.second,
                    "Origin: https://127.0.0.1:" + std::to_string(port_)})
                  .status,
              200);
    // The cookie that worked a moment ago is now unknown.
    EXPECT_EQ(send("GET", "/api/units", {"Cookie: " + cookie.first}).status, 401);
}

TEST_F(WebLoginTest, SessionsAndTokensExpire)
{
    // sessionSeconds shortens both cookies and tokens to 2 s, and the 2500 ms sleep below leaves
    // half a second of margin.
    RunningSite site = start(", \"sessionSeconds\": 2");
    const std::string token = tokenOf("olga", kOperatorPhrase);
    const auto cookie = cookieOf("olga", kOperatorPhrase);
    EXPECT_EQ(send("GET", "/api/units", {"Authorization: Bearer " + token}).status, 200);
    EXPECT_EQ(send("GET", "/api/units", {"Cookie: " + cookie.first}).status, 200);
    std::this_thread::sleep_for(2500ms);
    const HttpsReply expiredToken = send("GET", "/api/units", {"Authorization: Bearer " + token});
    EXPECT_EQ(expiredToken.status, 401);
    EXPECT_EQ(parseJson(expiredToken.body)["error"]["message"].asString(),
              "the token has expired; ask /api/token for a new one");
    const HttpsReply expiredCookie = send("GET", "/api/units", {"Cookie: " + cookie.first});
    EXPECT_EQ(expiredCookie.status, 401);
    EXPECT_EQ(parseJson(expiredCookie.body)["error"]["message"].asString(),
              "the session has expired; log in again");
    // The browser is told to drop it.
    ASSERT_EQ(expiredCookie.cookies.size(), 1u);
    // rfind at position 0 tests that the header starts with this text; an empty value with
    // Max-Age=0 is the reply's way to clear the cookie.
    EXPECT_EQ(expiredCookie.cookies[0].rfind("quorlax_session=; Path=/; Max-Age=0;", 0), 0u);
}

// The expected refusal: a label for the failure output, the HTTP status, and the start of the
// error message.
struct RefusedWrite {
    const char* name;
    int status;
    std::string message;
};

TEST_F(WebLoginTest, WritesOutsideTheRulesAreRefusedWithTheirReasonAndNothingIsWritten)
{
    RunningSite site = start();
    const std::string operatorToken = tokenOf("olga", kOperatorPhrase);
    const std::string viewerToken = tokenOf("victor", kViewerPhrase);
    const auto cookie = cookieOf("olga", kOperatorPhrase);
    // The page's own origin, which cookie requests must name; it depends on the port_ set by
    // start().
    const std::string own = "Origin: https://127.0.0.1:" + std::to_string(port_);
    // A snapshot of all registers, compared after the refusals to show that none changed.
    const std::vector<unsigned short> before = registers();
    const std::string started = completedAt(operatorToken);
    struct Case {
        RefusedWrite expected;
        std::vector<std::string> headers;
        std::string body;
    };
    const std::string asOperator = "Authorization: Bearer " + operatorToken;
    // A bearer request needs neither Origin nor CSRF token, while a cookie needs both.
    // Sec-Fetch-Site cross-site refuses even a token request.
    const std::vector<Case> cases = {
        {{"unlisted register", 403,
          "register 22 is not on unit 1's writable list; nothing was written"},
         {asOperator}, R"({"register": 22, "value": 1})"},
        {{"listed without a range", 403,
          "register 14 of unit 1 has no range in the site file, so the page may not write it; "
          "nothing was written"},
         {asOperator}, R"({"register": 14, "value": 1})"},
        {{"above the range", 422,
          "register 1 (set-point) takes 180 to 300, not 301; nothing was written"},
         {asOperator}, R"({"register": 1, "value": 301})"},
        {{"not one of the values", 422,
          "register 13 (unit on/off) takes only 85, 170, not 0; nothing was written"},
         {asOperator}, R"({"register": 13, "value": 0})"},
        {{"not a whole number", 422, "the value must be a whole number, not 250.5"},
         {asOperator}, R"({"register": 1, "value": 250.5})"},
        {{"not JSON", 400, "the control request is not valid JSON: 1:14: "},
         {asOperator}, R"({"register": )"},
        {{"another shape", 400, "a control request is {\"register\": 13, \"value\": 85}"},
         {asOperator}, R"({"register": 13, "values": [85]})"},
        {{"a viewer", 403, "user victor is a viewer; only operators control units"},
         {"Authorization: Bearer " + viewerToken}, R"({"register": 13, "value": 85})"},
        {{"no login", 401, "log in first: POST /api/login (the page) or /api/token (programs)"},
         {}, R"({"register": 13, "value": 85})"},
        {{"cookie without CSRF token", 403,
          "refused: the request lacks this session's CSRF token (X-CSRF-Token, from "
          "/api/session)"},
         {"Cookie: " + cookie.first, own}, R"({"register": 13, "value": 85})"},
        {{"cookie with a wrong CSRF token", 403,
          "refused: the request lacks this session's CSRF token (X-CSRF-Token, from "
          "/api/session)"},
         {"Cookie: " + cookie.first, own, "X-CSRF-Token: " + std::string(64, '0')},
         R"({"register": 13, "value": 85})"},
        {{"cookie from another origin", 403,
          "refused: the request comes from https://evil.example, not from this controller's "
          "page"},
         {"Cookie: " + cookie.first, "Origin: https://evil.example",
          "X-CSRF-Token: " + cookie.second},
         R"({"register": 13, "value": 85})"},
        {{"cookie without Origin", 403, "refused: a request of the page must name its Origin"},
         {"Cookie: " + cookie.first, "X-CSRF-Token: " + cookie.second},
         R"({"register": 13, "value": 85})"},
        {{"a token from another site's page", 403,
          "refused: the request comes from another site"},
         {asOperator, "Sec-Fetch-Site: cross-site"}, R"({"register": 13, "value": 85})"},
    };
    for (const Case& each : cases) {
        std::vector<std::string> headers = each.headers;
        // Every case carries the JSON content type, so only the listed difference decides the
        // refusal.
        headers.push_back("Content-Type: application/json");
        const HttpsReply reply = send("POST", "/api/units/1/control", headers, each.body);
        EXPECT_EQ(reply.status, each.expected.status) << each.expected.name << ": " << reply.body;
        // Only the start of the message is compared, because the "not JSON" message goes on with
        // the parser's own text after the position.
        EXPECT_EQ(parseJson(reply.body)["error"]["message"].asString().rfind(
                      each.expected.message, 0),
                  0u)
            << each.expected.name << ": " << reply.body;
    }
    // The control route takes only POST.
    EXPECT_EQ(send("GET", "/api/units/1/control", {asOperator}).status, 405);
    // Waiting for a full new cycle gives any stray write time to reach the simulator before the
    // registers are compared.
    EXPECT_TRUE(pollsOn(operatorToken, started));
    EXPECT_EQ(registers(), before) << "nothing was written";

    // The same write from the page's own session goes through, and ends
    // confirmed once read back.
    const HttpsReply accepted =
        send("POST", "/api/units/1/control",
             {"Cookie: " + cookie.first, own, "X-CSRF-Token: " + cookie.second,
              "Content-Type: application/json"},
             R"({"register": 1, "value": 215})");
    // 202 means the write was accepted, not done. Its id is then polled until its state is
    // confirmed once the unit has been read back.
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string id = parseJson(accepted.body)["write"]["id"].asString();
    Json::Value write;
    EXPECT_TRUE(waitUntil([&] {
        write = parseJson(send("GET", "/api/writes/" + id, {asOperator}).body)["write"];
        return write["state"].asString() == "confirmed";
    }, 20s)) << write.toStyledString();
    EXPECT_EQ(write["user"].asString(), "olga");
    // 215 lies within the 180 to 300 range of register 1, and at(0) is register 1.
    EXPECT_EQ(registers().at(0), 215);
}

TEST_F(WebLoginTest, PlainLoopbackReadsWithoutLoginWhenConfiguredAndNothingMore)
{
    // loopbackReadOnly with plain HTTP: reads need no login, but control still does.
    RunningSite site = start(", \"loopbackReadOnly\": true", false);
    EXPECT_EQ(httpRequest(site.port(), "/api/units").status, 200);
    // The session route reports the session as open with no login at all.
    EXPECT_EQ(parseJson(httpRequest(site.port(), "/api/session").body)["open"].asBool(), true);
    // A raw request; Content-Length 29 is the byte count of the JSON body.
    const HttpReply control = httpExchange(
        site.port(), "POST /api/units/1/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "application/json\r\nContent-Length: 29\r\n\r\n{\"register\": 13, \"value\": 85}");
    EXPECT_EQ(control.status, 401) << control.body;
    EXPECT_EQ(parseJson(control.body)["error"]["message"].asString(),
              "log in as an operator to control units");
    EXPECT_EQ(registers().at(12), 170);
}

TEST_F(WebLoginTest, UsersAddedOrRemovedAreTakenOnSighup)
{
    RunningSite site = start();
    const std::string token = tokenOf("victor", kViewerPhrase);
    // Before the change this user is unknown.
    EXPECT_EQ(logIn("/api/token", "nina", "a later phrase").status, 401);
    ASSERT_EQ(addWebUser(dir_.file("users.json"), "nina", "viewer", "a later phrase").exitStatus, 0);
    // victor becomes an operator: his viewer session ends.
    ASSERT_EQ(addWebUser(dir_.file("users.json"), "victor", "operator", kViewerPhrase).exitStatus,
              0);
    // The new users.json is used only after SIGHUP. The wait below ends once the added user can
    // log in, which shows the reload took place.
    site.program().sendSignal(SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return logIn("/api/token", "nina", "a later phrase").status == 200; },
                          20s));
    // The token of the user whose role changed stops working after the reload.
    EXPECT_EQ(send("GET", "/api/units", {"Authorization: Bearer " + token}).status, 401);
}

}  // namespace

namespace {

// Assigning a new SimulatorProcess destroys the fixture's first one. start() then points the site
// at this one.
TEST_F(WebLoginTest, AWriteTheUnitEchoesWronglyEndsNotConfirmedWithTheReason)
{
    // This unit stores writes but echoes them wrongly.
    simulator_ = std::make_unique<SimulatorProcess>(
        std::vector<std::string>{"--scenario", "static", "--bad-echo"});
    RunningSite site = start();
    const std::string token = "Authorization: Bearer " + tokenOf("olga", kOperatorPhrase);
    const HttpsReply accepted = send("POST", "/api/units/1/control",
                                     {token, "Content-Type: application/json"},
                                     R"({"register": 13, "value": 85})");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string id = parseJson(accepted.body)["write"]["id"].asString();
    Json::Value write;
    EXPECT_TRUE(waitUntil([&] {
        write = parseJson(send("GET", "/api/writes/" + id, {token}).body)["write"];
        // The wait ends as soon as the state leaves waiting, whatever the verdict. A wrong verdict
        // then fails the expectation below instead of timing out.
        return write["state"].asString() != "waiting";
    }, 20s));
    EXPECT_EQ(write["state"].asString(), "not confirmed") << write.toStyledString();
    EXPECT_EQ(write["reason"].asString(), "the unit echoed something else");
    // It stays so, whatever the unit holds now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(parseJson(send("GET", "/api/writes/" + id, {token}).body)["write"]["state"],
              "not confirmed");
    // An id no write was given gets 404.
    EXPECT_EQ(send("GET", "/api/writes/w-999", {token}).status, 404);
}

}  // namespace

namespace {

// A unit polled seldom: the write waits for its next cycle however long,
// and the page ends with the site's own verdict, the audit's.
TEST_F(WebLoginTest, AWriteToASeldomPolledUnitWaitsForItsNextCycle)
{
    // A 32 s interval: the write must wait for the next cycle to be read back.
    RunningSite site = start("", true, 32);
    const std::string token = "Authorization: Bearer " + tokenOf("olga", kOperatorPhrase);
    // Waits for the first completed cycle, so the write is sent between cycles. Each try logs in
    // again for a fresh token.
    ASSERT_TRUE(waitUntil([&] { return !completedAt(tokenOf("olga", kOperatorPhrase)).empty(); },
                          20s));
    const HttpsReply accepted = send("POST", "/api/units/1/control",
                                     {token, "Content-Type: application/json"},
                                     R"({"register": 13, "value": 85})");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string id = parseJson(accepted.body)["write"]["id"].asString();
    Json::Value write;
    // Either verdict ends the wait; 60 s covers a 32 s cycle with room to spare.
    EXPECT_TRUE(waitUntil([&] {
        write = parseJson(send("GET", "/api/writes/" + id, {token}).body)["write"];
        const std::string state = write["state"].asString();
        return state == "confirmed" || state == "not confirmed";
    }, 60s));
    EXPECT_EQ(write["state"].asString(), "confirmed") << write.toStyledString();
    // Register 13 sits at index 12.
    EXPECT_EQ(registers().at(12), 85);
}

}  // namespace
