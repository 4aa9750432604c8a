// What the web outlet makes of what a user or a browser writes: the listen
// address of --http and the site file, a query string, a history window.

#include "http/HistoryApi.h"
#include "http/QueryString.h"
#include "http/SignalIds.h"
#include "site/ListenAddress.h"
#include "site/TimeText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <json/reader.h>
#include <stdexcept>

namespace {

// A listen-address case: the text typed, and what bindText() must print. When bound is null,
// parseListenAddress must throw std::invalid_argument.
struct AddressCase {
    const char* name;
    const char* text;
    const char* bound;  // nullptr: refused
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, AcceptsTheFormsAndRefusesTheRest)
{
    const AddressCase& c = GetParam();
    if (c.bound == nullptr) {
        EXPECT_THROW(parseListenAddress(c.text), std::invalid_argument) << c.text;
        return;
    }
    EXPECT_EQ(parseListenAddress(c.text).bindText(), c.bound);
}

// Host names other than localhost are refused, as are IPv6 without brackets or without a port,
// ports above 65535, and empty or negative text.
const AddressCase kAddresses[] = {
    {"PortAloneIsLoopback", "8080", "127.0.0.1:8080"},
    {"PortZero", "127.0.0.1:0", "127.0.0.1:0"},
    {"EveryAddress", "0.0.0.0:80", "0.0.0.0:80"},
    {"StarIsEveryAddress", "*:80", "0.0.0.0:80"},
    {"Localhost", "localhost:9000", "127.0.0.1:9000"},
    {"Ipv6", "[::1]:8080", "[::1]:8080"},
    {"PortTooHigh", "127.0.0.1:65536", nullptr},
    {"PortNotANumber", "127.0.0.1:http", nullptr},
    {"NoPort", "127.0.0.1:", nullptr},
    {"HostName", "example.org:80", nullptr},
    {"Ipv6WithoutBrackets", "::1:8080", nullptr},
    {"Ipv6WithoutPort", "[::1]", nullptr},
    {"Empty", "", nullptr},
    {"NegativePort", "-1", nullptr},
};

// Each case's name becomes the test name, so names must stay unique and use only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Forms, ListenAddressTest, ::testing::ValuesIn(kAddresses),
                         [](const auto& info) { return std::string(info.param.name); });

// The message must both show the accepted form and echo the refused text.
TEST(ListenAddressTest, ErrorSaysWhichFormsAreAccepted)
{
    try {
        parseListenAddress("127.0.0.1:99999");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("ADDRESS:PORT"), std::string::npos) << message;
        EXPECT_NE(message.find("127.0.0.1:99999"), std::string::npos) << message;
    }
}

// Percent escapes are decoded byte by byte, so multi-byte UTF-8 comes out whole. '+' becomes a
// space, a key without '=' maps to "", and the comma stays in the value for the caller to split.
TEST(QueryStringTest, DecodesEscapesPlusAndUtf8)
{
    const auto query = parseQuery("signals=%E5%9B%9E%E9%A3%8E%E6%B8%A9%E5%BA%A6,b&to=a+b&flag&"
                                  "from=2026-12-15T06%3A00%3A00Z");
    EXPECT_EQ(query.at("signals"), "回风温度,b");
    EXPECT_EQ(query.at("to"), "a b");
    EXPECT_EQ(query.at("flag"), "");
    EXPECT_EQ(query.at("from"), "2026-12-15T06:00:00Z");
}

// An escape with one hex digit, or with non-hex characters, throws rather than passing through.
TEST(QueryStringTest, BrokenEscapeIsRefused)
{
    EXPECT_THROW(parseQuery("from=%E"), std::invalid_argument);
    EXPECT_THROW(parseQuery("from=%zz"), std::invalid_argument);
}

// With no query, the window ends at now, to the millisecond (here .250), and starts 3,600,000 ms
// earlier, with no signals and everyMs 0.
TEST(HistoryQueryTest, DefaultsToTheLastHour)
{
    const auto now = *parseTimeText("2026-12-15T07:30:00.250Z");
    const HistoryQuery window = parseHistoryQuery("", now);
    EXPECT_EQ(window.toMs - window.fromMs, 3600 * 1000);
    EXPECT_EQ(isoTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(window.toMs))),
              "2026-12-15T07:30:00.250Z");
    EXPECT_TRUE(window.signals.empty());
    EXPECT_EQ(window.everyMs, 0);
}

TEST(HistoryQueryTest, TakesTimesSignalsAndStep)
{
    const auto now = std::chrono::system_clock::now();
    // A bare number for from is seconds since the epoch, giving 1700000000 × 1000 ms. The empty
    // item in "a,,b" is dropped, and every is in seconds: 1.5 gives 1500 ms.
    const HistoryQuery window =
        parseHistoryQuery("from=1700000000&to=2026-12-15T07:30:00Z&signals=a,,b&every=1.5", now);
    EXPECT_EQ(window.fromMs, 1700000000LL * 1000);
    EXPECT_EQ(window.signals, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(window.everyMs, 1500);
}

struct TimeForm {
    const char* text;
    const char* utc;  // as the site prints it
};

// Each form a user may give, and the instant it means.
TEST(TimeTextTest, EachAcceptedFormIsTheInstantItSays)
{
    // No zone means UTC. Fractions are cut to milliseconds (.123456 gives .123), an offset is
    // subtracted (09:30+02:00 gives 07:30Z), and a date alone means midnight. The last day of 2261
    // is still accepted, while later instants are refused in kBadQueries.
    const TimeForm forms[] = {
        {"2026-12-15T07:30:00Z", "2026-12-15T07:30:00.000Z"},
        {"2026-12-15T07:30:00", "2026-12-15T07:30:00.000Z"},
        {"2026-12-15T07:30:00.250Z", "2026-12-15T07:30:00.250Z"},
        {"2026-12-15T07:30:00.5Z", "2026-12-15T07:30:00.500Z"},
        {"2026-12-15T07:30:00.123456Z", "2026-12-15T07:30:00.123Z"},
        {"2026-12-15T07:30Z", "2026-12-15T07:30:00.000Z"},
        {"2026-12-15T09:30:00+02:00", "2026-12-15T07:30:00.000Z"},
        {"2026-12-14T23:30:00-08:00", "2026-12-15T07:30:00.000Z"},
        {"2026-12-15", "2026-12-15T00:00:00.000Z"},
        {"2028-02-29", "2028-02-29T00:00:00.000Z"},
        {"1700000000", "2023-11-14T22:13:20.000Z"},
        {"0", "1970-01-01T00:00:00.000Z"},
        {"2261-12-31T23:59:59Z", "2261-12-31T23:59:59.000Z"},
    };
    for (const TimeForm& form : forms) {
        const auto time = parseTimeText(form.text);
        ASSERT_TRUE(time.has_value()) << form.text;
        EXPECT_EQ(isoTimeText(*time), form.utc) << form.text;
    }
}

// mentions is text the error must contain, usually the quoted parameter name, so a user learns
// which parameter was wrong.
struct BadQuery {
    const char* name;
    const char* query;
    const char* mentions;
};

class BadHistoryQueryTest : public ::testing::TestWithParam<BadQuery> {};

TEST_P(BadHistoryQueryTest, IsRefusedNamingTheParameter)
{
    try {
        parseHistoryQuery(GetParam().query, std::chrono::system_clock::now());
        FAIL() << "accepted " << GetParam().query;
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().mentions), std::string::npos)
            << error.what();
    }
}

// Refused: impossible calendar dates, hour 24, trailing text, offsets beyond the accepted range,
// instants past 2261, from after to, steps that are negative or not numbers, and parameters the
// history API does not know.
const BadQuery kBadQueries[] = {
    {"FromNotATime", "from=yesterday", "\"from\""},
    {"ToNotATime", "to=2026-13-45", "\"to\""},
    {"FromAfterTo", "from=2000&to=1000", "after"},
    {"NegativeStep", "every=-1", "\"every\""},
    {"StepNotANumber", "every=often", "\"every\""},
    {"UnknownParameter", "limit=5", "\"limit\""},
    {"FromAfter2261", "from=2263-01-01T00:00:00Z", "\"from\""},
    {"SecondsAfter2261", "from=99999999999", "\"from\""},
    {"ToNotADayOfItsMonth", "to=2026-02-30T00:00:00Z", "\"to\""},
    {"ToNotALeapYear", "to=2026-02-29", "\"to\""},
    {"FromHour24", "from=2026-12-15T24:00:00Z", "\"from\""},
    {"FromTextAfterTheTime", "from=2026-12-15T07:30:00Zjunk", "\"from\""},
    {"FromOffsetOutOfRange", "from=2026-12-15T07:30:00+15:00", "\"from\""},
};

INSTANTIATE_TEST_SUITE_P(Queries, BadHistoryQueryTest, ::testing::ValuesIn(kBadQueries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Builds a unit with data ID 1 whose work directory is the example for mode. Parse errors are
// ignored, so a missing config.json leaves config null.
UnitLayout exampleUnit(const std::string& mode)
{
    UnitLayout unit;
    unit.dataId = 1;
    unit.workDir = std::string(QUORLAX_SOURCE_DIR) + "/examples/" + mode;
    std::ifstream in(unit.workDir + "/config.json");
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &unit.config, &errors);
    return unit;
}

TEST(SignalIdsTest, ComeFromTheDefinitionFileOrTheThresholdTablesByMode)
{
    const auto mode1 = signalIdsOf(exampleUnit("mode1"), "quorlax");
    EXPECT_EQ(mode1.at("回风温度"), "0151011001");
    EXPECT_EQ(mode1.at("通讯心跳"), "0151030001");
    const auto mode5 = signalIdsOf(exampleUnit("mode5"), "quorlax");
    EXPECT_EQ(mode5.at("回风湿度"), "0151012001");
    UnitLayout listing = exampleUnit("mode1");
    // Setting b_mode to 3 yields no signal IDs, and an unreadable work directory yields an empty
    // map rather than an exception.
    listing.config["appSetting"]["b_mode"] = 3;
    EXPECT_TRUE(signalIdsOf(listing, "quorlax").empty());
    UnitLayout elsewhere = exampleUnit("mode1");
    elsewhere.workDir = "/nonexistent";
    EXPECT_TRUE(signalIdsOf(elsewhere, "quorlax").empty());
}

}  // namespace
