// The one reader of JSON from outside: what it refuses, where it says the
// problem is, and that its nesting limit is a reason, not an exception.

#include "host/StrictJson.h"

#include <gtest/gtest.h>

namespace {

std::string deep(int levels, const std::string& before = "")
{
    return before + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(StrictJson, RefusesWithTheLineAndColumnOfTheFirstProblem)
{
    struct Case {
        std::string text;
        JsonComments comments;
        std::string error;  // empty: read whole
    };
    const Case cases[] = {
        {R"({"a": [1, 2], "b": {"c": null}})", JsonComments::Refused, ""},
        {"{\"a\": 1,\n \"a\": 2}", JsonComments::Refused, "2:2: Duplicate key: 'a'"},
        {"{\"a\": 1} {\"b\": 2}", JsonComments::Refused, "1:10: Extra non-whitespace after JSON value."},
        {"{\"a\": }", JsonComments::Refused, "1:7: Syntax error: value, object or array expected."},
        {"", JsonComments::Refused, "1:1: Syntax error: value, object or array expected."},
        {"// why\n{\"a\": 1}", JsonComments::Refused,
         "1:1: Syntax error: value, object or array expected."},
        {"// why\n{\"a\": 1 /* one */}\n// done\n", JsonComments::Allowed, ""},
        {"{\"a\": 1} // after\n{}", JsonComments::Allowed,
         "2:1: Extra non-whitespace after JSON value."},
        {deep(1000), JsonComments::Refused, ""},
        {deep(1001), JsonComments::Refused,
         "1:1001: nested too deeply to read (more than 1000 levels)"},
        // The reader stops at any value inside its deepest brackets, or at
        // the end of a text that ends there.
        {std::string(1000, '[') + "1" + std::string(1000, ']'), JsonComments::Refused,
         "1:1001: nested too deeply to read (more than 1000 levels)"},
        {std::string(1000, '['), JsonComments::Refused,
         "1:1001: nested too deeply to read (more than 1000 levels)"},
        {deep(5000, "\n  "), JsonComments::Refused,
         "2:1003: nested too deeply to read (more than 1000 levels)"},
        // Brackets in texts and comments nest nothing.
        {"{\"[[[\\\"{{\": /* [[ */ " + deep(1001) + "}", JsonComments::Allowed,
         "1:1021: nested too deeply to read (more than 1000 levels)"},
        {"{\"x\": \"" + std::string(3000, '[') + "\"}", JsonComments::Refused, ""},
    };
    for (const Case& c : cases) {
        Json::Value value;
        const auto error = readStrictJson(c.text, value, c.comments);
        EXPECT_EQ(error ? error->located() : "", c.error) << c.text.substr(0, 60);
    }
}

TEST(StrictJson, GivesTheValueRead)
{
    Json::Value value;
    ASSERT_FALSE(readStrictJson("/* a site */ {\"lines\": [{\"name\": \"a\"}]}", value,
                                JsonComments::Allowed));
    EXPECT_EQ(value["lines"][0]["name"].asString(), "a");
}

}  // namespace
