// The demo scenario: bounded, repeatable, and lively enough that a few
// poll cycles show alarms rising and clearing.

#include "sim/DemoScenario.h"
#include "sim/UnitDefaults.h"
#include "wire/InMemoryUnit.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

// Reads registers 1 to 65 into a 0-based vector, so element i holds register i + 1.
std::vector<unsigned short> snapshot(const InMemoryUnit& unit)
{
    std::vector<unsigned short> values;
    for (int address = 1; address <= 65; ++address) {
        values.push_back(unit.get(address));
    }
    return values;
}

// The defaults are loaded into the unit before any step, so every run starts from the same
// register values and differs only in its random start.
struct DemoRun {
    explicit DemoRun(unsigned int randomStart) : scenario(randomStart) { loadUnitDefaults(unit); }
    InMemoryUnit unit;
    DemoScenario scenario;
};

TEST(DemoScenario, TheSameRandomStartGivesTheSameRun)
{
    DemoRun first(42);
    DemoRun second(42);
    DemoRun other(43);
    bool differs = false;
    // Runs seeded 42 must match at every step, while seed 43 only has to differ from them at least
    // once in 200 steps.
    for (int step = 0; step < 200; ++step) {
        first.scenario.step(first.unit);
        second.scenario.step(second.unit);
        other.scenario.step(other.unit);
        ASSERT_EQ(snapshot(first.unit), snapshot(second.unit)) << "step " << step;
        differs = differs || snapshot(first.unit) != snapshot(other.unit);
    }
    EXPECT_TRUE(differs);
}

TEST(DemoScenario, AirStaysWithinRealisticBounds)
{
    DemoRun run(7);
    std::set<int> returnTemperatures;
    for (int step = 0; step < 20000; ++step) {
        run.scenario.step(run.unit);
        // Registers 22 and 24 are cast to short so that a value above 32767 reads as negative
        // instead of passing the lower bound.
        const int returnTemperature = static_cast<short>(run.unit.get(22));
        const int supplyTemperature = static_cast<short>(run.unit.get(24));
        ASSERT_GE(returnTemperature, 180);
        ASSERT_LE(returnTemperature, 300);
        ASSERT_GE(supplyTemperature, 100);
        ASSERT_LT(supplyTemperature, returnTemperature);
        ASSERT_GE(run.unit.get(23), 30);
        ASSERT_LE(run.unit.get(23), 70);
        ASSERT_LE(run.unit.get(25), 95);
        ASSERT_LE(run.unit.get(28), 9) << "run mode";
        returnTemperatures.insert(returnTemperature);
    }
    // More than 10 distinct return temperatures over 20000 steps show the value really moves.
    EXPECT_GT(returnTemperatures.size(), 10u) << "the temperature hardly moved";
}

TEST(DemoScenario, HeartbeatAndRunTimesCount)
{
    DemoRun run(1);
    const auto before = snapshot(run.unit);
    for (int step = 0; step < 50; ++step) {
        run.scenario.step(run.unit);
    }
    // before is 0-based, so before[44] is register 45 and before[61] is register 62.
    EXPECT_EQ(run.unit.get(45), before[44] + 50);  // heartbeat, one per step
    EXPECT_EQ(run.unit.get(62), before[61] + 50);  // the fan runs all the time
    EXPECT_GT(run.unit.get(63), before[62]);       // the compressor part of it
}

TEST(DemoScenario, AnAlarmRisesWithinAFewStepsAndClearsAgain)
{
    DemoRun run(3);
    // The alarm registers; at most one may be non-zero after any step.
    const std::set<int> alarms = {26, 30, 31, 39, 40, 41, 42, 43, 48, 49, 50, 51, 54, 55, 56};
    int firstRaised = -1;
    int cleared = 0;
    int raisedBefore = 0;
    std::set<int> seen;
    for (int step = 0; step < 400; ++step) {
        run.scenario.step(run.unit);
        int active = 0;
        for (int address : alarms) {
            active += run.unit.get(address) != 0 ? 1 : 0;
        }
        ASSERT_LE(active, 1) << "one alarm at a time";
        // raisedAlarm gives the raised register or 0. A clear is counted on the step where it
        // falls back to 0, and that register must then read 0.
        const int raised = run.scenario.raisedAlarm();
        if (raised != 0) {
            EXPECT_EQ(alarms.count(raised), 1u);
            EXPECT_EQ(run.unit.get(raised), 1);
            seen.insert(raised);
            if (firstRaised < 0) {
                firstRaised = step;
            }
        } else if (raisedBefore != 0) {
            EXPECT_EQ(run.unit.get(raisedBefore), 0);
            ++cleared;
        }
        raisedBefore = raised;
    }
    EXPECT_GE(firstRaised, 0);
    // The first alarm must appear within steps 0 to 4.
    EXPECT_LE(firstRaised, 4);
    EXPECT_GT(cleared, 10);
    EXPECT_GT(seen.size(), 5u) << "always the same alarm";
}

TEST(DemoScenario, TheThermostatSwitchesTheCompressor)
{
    DemoRun run(11);
    int switches = 0;
    // Register 34 is tracked as the compressor, and each change counts as one switch.
    unsigned short compressor = run.unit.get(34);
    for (int step = 0; step < 500; ++step) {
        run.scenario.step(run.unit);
        if (run.unit.get(34) != compressor) {
            ++switches;
            compressor = run.unit.get(34);
        }
        // Run mode follows the components: cooling (1 or 6) exactly while the compressor runs.
        const unsigned short mode = run.unit.get(28);
        EXPECT_EQ(compressor != 0, mode == 1 || mode == 6) << "step " << step << " mode " << mode;
    }
    EXPECT_GT(switches, 4);
}

TEST(DemoScenario, AUnitSwitchedOffStopsEverything)
{
    DemoRun run(5);
    // Register 13 set to kPowerOff switches the unit off. Setting 170 later, the default value for
    // register 13, switches it back on.
    run.unit.set(13, DemoScenario::kPowerOff);
    const unsigned short compressorTime = run.unit.get(63);
    for (int step = 0; step < 20; ++step) {
        run.scenario.step(run.unit);
    }
    for (int address : {27, 28, 33, 34, 35, 36}) {
        EXPECT_EQ(run.unit.get(address), 0) << address;
    }
    // Register 63, the compressor run time, must not advance while the unit is off.
    EXPECT_EQ(run.unit.get(63), compressorTime);
    run.unit.set(13, 170);
    run.scenario.step(run.unit);
    // One step after power returns, registers 27 and 33 are already back at 1.
    EXPECT_EQ(run.unit.get(27), 1);
    EXPECT_EQ(run.unit.get(33), 1);
}

}  // namespace
