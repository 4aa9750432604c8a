// The one-pass member finder: what it finds, and that anything it cannot
// find in one pass is reported missing rather than mistaken.

#include "report/MemberCursor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Lookup {
    std::string key;
    bool found;
};

Json::Value sampleObject()
{
    Json::Value object(Json::objectValue);
    for (const char* key : {"AlertArray", "a", "ab", "b", "回风温度", "回风湿度", "设定温度"}) {
        object[key] = std::string("value of ") + key;
    }
    return object;
}

TEST(MemberCursor, FindsKeysAskedInTheObjectsOrder)
{
    const std::vector<std::vector<Lookup>> sequences = {
        {{"AlertArray", true}, {"a", true}, {"ab", true}, {"b", true}, {"回风温度", true},
         {"回风湿度", true}, {"设定温度", true}},
        // Absent keys before, between and after the members.
        {{"0", false}, {"AlertArray", true}, {"aa", false}, {"ab", true}, {"回风", false},
         {"回风湿度", true}, {"设定温度x", false}},
        // A key that is a prefix of a member, then the member itself.
        {{"回风", false}, {"回风温度", true}},
        // Out of order: the passed key is missing, later ones still found.
        {{"b", true}, {"a", false}, {"回风湿度", true}},
        {{"\xff", false}, {"a", false}},
    };
    for (const auto& sequence : sequences) {
        Json::Value object = sampleObject();
        MemberCursor cursor(object);
        for (const Lookup& lookup : sequence) {
            Json::Value* member = cursor.find(lookup.key);
            EXPECT_EQ(member != nullptr, lookup.found) << lookup.key;
            if (member != nullptr) {
                EXPECT_EQ(member, &object[lookup.key]) << lookup.key;
                EXPECT_EQ(member->asString(), "value of " + lookup.key);
            }
        }
    }
}

TEST(MemberCursor, NothingIsFoundInValuesThatAreNotObjects)
{
    for (Json::Value value : {Json::Value(), Json::Value(Json::arrayValue), Json::Value(1.5),
                              Json::Value("a"), Json::Value(Json::objectValue)}) {
        if (value.isArray()) {
            value.append("a");
        }
        MemberCursor cursor(value);
        EXPECT_EQ(cursor.find("a"), nullptr);
    }
}

}  // namespace
