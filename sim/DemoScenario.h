#pragma once
// The demo: a unit that keeps a room near its set-point. Temperatures and
// humidities wander within realistic bounds, the compressor, heater and
// humidifier switch as a thermostat would, the heartbeat and the run times
// count, and now and then one alarm rises and later clears. Every step
// draws from one random generator whose start value is fixed, so a run can
// be repeated.

#include <random>

class InMemoryUnit;

class DemoScenario {
public:
    static constexpr unsigned short kPowerOff = 85;

    explicit DemoScenario(unsigned int randomStart);

    // One move of the unit; the serving thread calls it every step period.
    void step(InMemoryUnit& unit);

    // The alarm register now raised by the demo, 0 for none.
    int raisedAlarm() const { return raisedAlarm_; }

private:
    int draw(int lowest, int highest);
    void moveAir(InMemoryUnit& unit, bool running);
    void switchComponents(InMemoryUnit& unit, bool running);
    void countRunTimes(InMemoryUnit& unit);
    void moveAlarm(InMemoryUnit& unit);

    std::mt19937 random_;
    int raisedAlarm_ = 0;
    int stepsUntilAlarmChange_;
};
