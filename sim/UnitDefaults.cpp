#include "sim/UnitDefaults.h"

#include "wire/InMemoryUnit.h"

#include <array>
#include <utility>

namespace {

// Register, value. Registers not listed (outside the record, alarms) hold 0.
constexpr std::array<std::pair<int, unsigned short>, 24> kDefaults = {{
    {1, 240},     // set-point 24.0 degC
    {2, 50},      // set-point 50 %
    {3, 10},      // control band 1.0 degC
    {4, 5},       // humidity band 5 %
    {7, 30},      // return-air temperature fluctuation limits
    {8, 30},
    {9, 10},      // return-air humidity fluctuation limits
    {10, 10},
    {13, 170},    // unit switched on
    {14, 0},      // touch screen not locked
    {22, 243},    // return air 24.3 degC
    {23, 48},     // return air 48 %
    {24, 171},    // supply air 17.1 degC
    {25, 58},     // supply air 58 %
    {27, 1},      // running
    {28, 1},      // cooling
    {29, 0},      // automatic
    {33, 1},      // indoor fan on
    {34, 1},      // compressor on
    {45, 1},      // heartbeat
    {62, 12840},  // run times
    {63, 9562},
    {64, 1310},
    {65, 422},
}};

}  // namespace

void loadUnitDefaults(InMemoryUnit& unit)
{
    for (int address = InMemoryUnit::kFirstRegister; address <= InMemoryUnit::kLastRegister;
         ++address) {
        unit.set(address, 0);
    }
    for (const auto& entry : kDefaults) {
        unit.set(entry.first, entry.second);
    }
}
