// A controller that does not want call lines gets none, and still sees
// every answer, replies and failures alike.

#include "DeviceHarness.h"

#include "wire/QueuedController.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Counts call lines in onCall, answers describesCalls from the public describe flag, and records
// each answer as "reply" or "error " followed by its error text.
class CountingController : public QueuedController {
public:
    bool describe = false;
    std::size_t lines = 0;
    std::vector<std::string> answers;

protected:
    void onCall(SMDVDevice&, const std::string&) override { ++lines; }
    bool describesCalls() const override { return describe; }
    void onAnswer(SMDVDevice&, const ModbusAnswer& answer) override
    {
        answers.push_back(answer.ok ? "reply" : "error " + answer.error);
    }
};

TEST(UndescribedCalls, NoLinesButEveryAnswer)
{
    for (const bool describe : {false, true}) {
        auto controller = std::make_shared<CountingController>();
        controller->describe = describe;
        quorlax device;
        device.Init(controller, 1, Json::Value());
        device.b_mode_ = 2;
        InMemoryUnit unit;
        // The first request gets no reply, so the first answer is a timeout. Over two cycles the
        // controller sees fifteen answers: that failure and fourteen replies.
        unit.dropNextReplies(1);

        captureStdout([&] {
            for (int cycle = 0; cycle < 2; ++cycle) {
                device.RefreshStatus();
                controller->runUntilIdle(unit);
            }
        });

        std::vector<std::string> expected{"error timeout"};
        expected.insert(expected.end(), 14, "reply");
        EXPECT_EQ(controller->answers, expected) << "described " << describe;
        EXPECT_TRUE(device.dataReady_);
        // Call lines reach onCall only when the controller describes calls; the answers and
        // dataReady_ are the same either way.
        EXPECT_EQ(controller->lines > 0, describe);
    }
}

}  // namespace
