#pragma once
// What a healthy unit in a cooled equipment room holds: the starting point
// of both scenarios before the registers file is applied.

class InMemoryUnit;

void loadUnitDefaults(InMemoryUnit& unit);
