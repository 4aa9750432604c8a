/*
 * Advances a simulated unit one step at a time. Each step bumps the heartbeat, drifts the air
 * readings, switches the components by thermostat, counts run times, and may raise or clear one
 * alarm. Air moves under the previous step's component states, and the run times count the newly
 * switched ones. The random generator, the alarm countdown and the raised alarm register carry
 * over from step to step.
 */
#include "sim/DemoScenario.h"

#include "wire/InMemoryUnit.h"

#include <algorithm>
#include <array>

namespace {

// Registers of the record used here.
enum : int {
    kSetTemperature = 1,
    kSetHumidity = 2,
    kTemperatureBand = 3,
    kHumidityBand = 4,
    kPowerSetting = 13,
    kReturnTemperature = 22,
    kReturnHumidity = 23,
    kSupplyTemperature = 24,
    kSupplyHumidity = 25,
    kRunState = 27,
    kRunMode = 28,
    kFan = 33,
    kCompressor = 34,
    kHeater = 35,
    kHumidifier = 36,
    kHeartbeat = 45,
    kFanRunTime = 62,
    kCompressorRunTime = 63,
    kHumidifierRunTime = 64,
    kHeaterRunTime = 65,
};

// The fifteen alarm registers of the unit.
constexpr std::array<int, 15> kAlarmRegisters = {
    26, 30, 31, 39, 40, 41, 42, 43, 48, 49, 50, 51, 54, 55, 56};

// Run-mode codes the unit reports.
enum : unsigned short {
    kModeOff = 0,
    kModeCooling = 1,
    kModeHeating = 2,
    kModeHumidifying = 3,
    kModeFanOnly = 5,
    kModeCoolingHumidifying = 6,
};

// Bounds of a room kept by a precision unit, in the registers' own counts.
constexpr int kReturnTemperatureLow = 180;   // 18.0 degC
constexpr int kReturnTemperatureHigh = 300;  // 30.0 degC
constexpr int kHumidityLow = 30;
constexpr int kHumidityHigh = 70;
constexpr int kCoilDrop = 70;                // supply air is 7.0 degC below return air

// The raw word is read as two's complement, so 65535 reads -1.
short signedValue(const InMemoryUnit& unit, int address)
{
    return static_cast<short>(unit.get(address));
}

// A negative value such as -5 is stored as 65531.
void setSigned(InMemoryUnit& unit, int address, int value)
{
    unit.set(address, static_cast<unsigned short>(static_cast<short>(value)));
}

}  // namespace

DemoScenario::DemoScenario(unsigned int randomStart)
    : random_(randomStart), stepsUntilAlarmChange_(0)
{
    // The first alarm change comes after 2 to 4 steps.
    stepsUntilAlarmChange_ = draw(2, 4);
}

int DemoScenario::draw(int lowest, int highest)
{
    // Both bounds are inclusive, and every draw uses the one generator.
    return std::uniform_int_distribution<int>(lowest, highest)(random_);
}

void DemoScenario::step(InMemoryUnit& unit)
{
    // Any power setting other than kPowerOff counts as running.
    const bool running = unit.get(kPowerSetting) != kPowerOff;
    // The heartbeat wraps from 65535 to 0 through the cast.
    unit.set(kHeartbeat, static_cast<unsigned short>(unit.get(kHeartbeat) + 1));
    moveAir(unit, running);
    switchComponents(unit, running);
    countRunTimes(unit);
    moveAlarm(unit);
}

void DemoScenario::moveAir(InMemoryUnit& unit, bool running)
{
    // The compressor pulls the room down, the heater and the room's own
    // load push it up; the random part is the room's unrest.
    int pull = 1;
    // Example: return 250 with the compressor on and a draw of 1 gives 250 - 2 + 1 = 249, kept
    // within 180..300.
    if (running && unit.get(kCompressor) != 0) {
        pull = -2;
    } else if (running && unit.get(kHeater) != 0) {
        pull = 2;
    }
    const int returnTemperature =
        std::clamp(signedValue(unit, kReturnTemperature) + pull + draw(-2, 2),
                   kReturnTemperatureLow, kReturnTemperatureHigh);
    setSigned(unit, kReturnTemperature, returnTemperature);
    // Cooling gives a 7.0 degC drop and otherwise 1.0 degC; return 249 with a draw of -3 gives
    // supply 176, which is not clamped.
    const int drop = running && unit.get(kCompressor) != 0 ? kCoilDrop : 10;
    setSigned(unit, kSupplyTemperature, returnTemperature - drop + draw(-3, 3));

    // Humidity rises by one with the humidifier on and otherwise falls by one, before the random
    // part and the clamp to 30..70.
    const int moisture = running && unit.get(kHumidifier) != 0 ? 1 : -1;
    const int returnHumidity = std::clamp(unit.get(kReturnHumidity) + moisture + draw(-1, 1),
                                          kHumidityLow, kHumidityHigh);
    unit.set(kReturnHumidity, static_cast<unsigned short>(returnHumidity));
    // Supply humidity sits about 10 above return humidity and is capped at 95.
    unit.set(kSupplyHumidity,
             static_cast<unsigned short>(std::min(returnHumidity + 10 + draw(-2, 2), 95)));
}

void DemoScenario::switchComponents(InMemoryUnit& unit, bool running)
{
    // When off, every component and the run state are cleared and the mode is off.
    if (!running) {
        for (int address : {kRunState, kFan, kCompressor, kHeater, kHumidifier}) {
            unit.set(address, 0);
        }
        unit.set(kRunMode, kModeOff);
        return;
    }
    // A thermostat with hysteresis: half the control band either side of the set-point.
    const int temperature = signedValue(unit, kReturnTemperature);
    const int setTemperature = unit.get(kSetTemperature);
    // Example: set-point 240 and band 20 give a half band of 10, so the compressor starts above
    // 250 and stops below 230, and between those it keeps its state.
    const int halfBand = std::max(1, unit.get(kTemperatureBand) / 2);
    if (temperature > setTemperature + halfBand) {
        unit.set(kCompressor, 1);
    } else if (temperature < setTemperature - halfBand) {
        unit.set(kCompressor, 0);
    }
    // The heater has no hysteresis: it runs only below 220 in that example.
    unit.set(kHeater, temperature < setTemperature - 2 * halfBand ? 1 : 0);

    const int humidity = unit.get(kReturnHumidity);
    const int setHumidity = unit.get(kSetHumidity);
    // The humidifier starts below set-point minus band and stops above the set-point, and between
    // those it keeps its state.
    const int humidityBand = std::max(1, static_cast<int>(unit.get(kHumidityBand)));
    if (humidity < setHumidity - humidityBand) {
        unit.set(kHumidifier, 1);
    } else if (humidity > setHumidity) {
        unit.set(kHumidifier, 0);
    }

    unit.set(kRunState, 1);
    unit.set(kFan, 1);
    const bool cooling = unit.get(kCompressor) != 0;
    const bool humidifying = unit.get(kHumidifier) != 0;
    // Cooling comes first, then heating, then humidifying, so a heater running with the humidifier
    // reports plain heating.
    unsigned short mode = kModeFanOnly;
    if (cooling) {
        mode = humidifying ? kModeCoolingHumidifying : kModeCooling;
    } else if (unit.get(kHeater) != 0) {
        mode = kModeHeating;
    } else if (humidifying) {
        mode = kModeHumidifying;
    }
    unit.set(kRunMode, mode);
}

void DemoScenario::countRunTimes(InMemoryUnit& unit)
{
    // Each running component adds one to its run time per step, wrapping at 65535.
    const std::array<std::pair<int, int>, 4> componentClock = {{
        {kFan, kFanRunTime},
        {kCompressor, kCompressorRunTime},
        {kHumidifier, kHumidifierRunTime},
        {kHeater, kHeaterRunTime},
    }};
    for (const auto& entry : componentClock) {
        if (unit.get(entry.first) != 0) {
            unit.set(entry.second, static_cast<unsigned short>(unit.get(entry.second) + 1));
        }
    }
}

void DemoScenario::moveAlarm(InMemoryUnit& unit)
{
    // Nothing changes until the countdown reaches zero.
    if (--stepsUntilAlarmChange_ > 0) {
        return;
    }
    // Only one alarm is raised at a time, and 0 means none because no alarm register is 0;
    // clearing it starts a quiet spell of 3 to 8 steps.
    if (raisedAlarm_ != 0) {
        unit.set(raisedAlarm_, 0);
        raisedAlarm_ = 0;
        stepsUntilAlarmChange_ = draw(3, 8);
        return;
    }
    // A random one of the fifteen alarms is raised and held for 2 to 5 steps.
    raisedAlarm_ = kAlarmRegisters[static_cast<std::size_t>(
        draw(0, static_cast<int>(kAlarmRegisters.size()) - 1))];
    unit.set(raisedAlarm_, 1);
    stepsUntilAlarmChange_ = draw(2, 5);
}
