/*
 * Exercises checkWriteCommand, which takes a JSON command text and a set of writable register
 * numbers and returns a WriteCheck. That result holds either a command (a first register and its
 * 16-bit values) or a refusal reason, plus the command's id whenever it could be read. The tests
 * check accepted writes first, then each refusal reason, then the result and refusal payloads
 * built from that id. Refusals are matched by substring, so a reason may carry more text than its
 * case lists.
 */
#include "JsonText.h"
#include "mqtt/WriteCommand.h"

#include <gtest/gtest.h>

namespace {

// Registers the commands may write. 13 and 7 are in the set and 1 and 22 are not; a three-value
// write from 8 covers 8, 9 and 10, and 10 falls outside.
const std::set<int> kWritable = {7, 8, 9, 13, 14};

TEST(WriteCommand, AllowedWritesPass)
{
    const WriteCheck single = checkWriteCommand(R"({"id": "a1", "register": 13, "value": 85})",
                                                kWritable);
    // ASSERT rather than EXPECT, so the optional command is never dereferenced when empty; the
    // refusal is printed to explain why.
    ASSERT_TRUE(single.command) << single.refusal;
    EXPECT_EQ(single.id.asString(), "a1");
    EXPECT_EQ(single.command->firstRegister, 13);
    EXPECT_EQ(single.command->values, (std::vector<std::uint16_t>{85}));

    // The "values" list form, with 65535 as the largest 16-bit value, which must still pass.
    const WriteCheck several =
        checkWriteCommand(R"({"id": "b", "register": 7, "values": [1, 2, 65535]})", kWritable);
    ASSERT_TRUE(several.command) << several.refusal;
    EXPECT_EQ(several.command->firstRegister, 7);
    EXPECT_EQ(several.command->values, (std::vector<std::uint16_t>{1, 2, 65535}));
}

TEST(WriteCommand, EverythingElseIsRefusedWithTheReason)
{
    struct Case {
        std::string payload;
        const char* reason;
    };
    // Each reason only has to appear inside the refusal. A repeated "id" key is refused as not
    // JSON, and 5000 spaces before "{}" exceed the 4096-byte limit before any parsing.
    const Case cases[] = {
        {"not json", "not JSON"},
        {"", "not JSON"},
        {R"({"id": "x", "register": 13, "value": 85} trailing)", "not JSON"},
        {R"([13, 85])", "the command must be a JSON object"},
        {R"({"register": 13, "value": 85})", "\"id\" is missing"},
        {R"({"id": 5, "register": 13, "value": 85})", "\"id\" must be a text"},
        {R"({"id": "x", "register": 13, "value": 85, "force": true})", "unknown member \"force\""},
        {R"({"id": "x", "value": 85})", "\"register\" must be a register number from 0 to 65535"},
        {R"({"id": "x", "register": "13", "value": 85})", "\"register\" must be a register number"},
        {R"({"id": "x", "register": -1, "value": 85})", "\"register\" must be a register number"},
        {R"({"id": "x", "register": 13})", "give either \"value\" or \"values\""},
        {R"({"id": "x", "register": 13, "value": 1, "values": [1]})", "give either \"value\" or \"values\""},
        {R"({"id": "x", "register": 13, "value": 65536})", "a value must be a whole number from 0 to 65535"},
        {R"({"id": "x", "register": 13, "value": -1})", "a value must be a whole number from 0 to 65535"},
        {R"({"id": "x", "register": 13, "value": 8.5})", "a value must be a whole number"},
        {R"({"id": "x", "register": 13, "value": "85"})", "a value must be a whole number"},
        {R"({"id": "x", "register": 13, "value": null})", "a value must be a whole number"},
        {R"({"id": "x", "register": 7, "values": []})", "\"values\" must be a list of 1 to 123 values"},
        {R"({"id": "x", "register": 7, "values": 5})", "\"values\" must be a list"},
        {R"({"id": "x", "register": 22, "value": 1})", "register 22 is not writable for this unit"},
        {R"({"id": "x", "register": 8, "values": [1, 2, 3]})", "register 10 is not writable"},
        {R"({"id": "x", "register": 13, "value": 1, "id": "y"})", "not JSON"},
        {std::string(5000, ' ') + "{}", "longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        const WriteCheck check = checkWriteCommand(c.payload, kWritable);
        EXPECT_FALSE(check.command) << c.payload;
        // npos means the reason text is absent; the payload and the actual refusal are printed for
        // diagnosis.
        EXPECT_NE(check.refusal.find(c.reason), std::string::npos)
            << c.payload << "\n  gave: " << check.refusal;
    }
}

TEST(WriteCommand, ResultsCarryTheCommandsId)
{
    // jsonText parses the built payload back, so the checks look at JSON members rather than at
    // exact text.
    const Json::Value done = jsonText(writeResultPayload(Json::Value("w-17"), 3));
    EXPECT_EQ(done["id"].asString(), "w-17");
    EXPECT_EQ(done["result"].asInt(), 3);

    // Register 1 is not in kWritable, so this is refused, but the id is still read and carried
    // into the refusal payload.
    const WriteCheck refused = checkWriteCommand(R"({"id": "w-18", "register": 1, "value": 2})",
                                                 kWritable);
    const Json::Value answer = jsonText(writeRefusalPayload(refused.id, refused.refusal));
    EXPECT_EQ(answer["id"].asString(), "w-18");
    EXPECT_EQ(answer["result"].asString(), "refused");
    EXPECT_EQ(answer["reason"].asString(), "register 1 is not writable for this unit");

    // With no id, for example when the command was not JSON, the refusal still carries an "id"
    // member, and it is null.
    const Json::Value noId = jsonText(writeRefusalPayload(Json::Value(), "x"));
    EXPECT_TRUE(noId["id"].isNull());
}

}  // namespace
