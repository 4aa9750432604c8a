#pragma once
// The unit's own fifteen alarms as the site knows them: the key of each in
// the document (and in its "AlertArray"), an ASCII name for topics and
// metrics, and the ID it is reported under when the unit's signal-definition
// mode binds none (every mode but 1). Those IDs are the ones the mode-1
// example binds, so a unit keeps its alarm IDs when its mode changes.

#include <string>
#include <vector>

struct UnitAlarmEntry {
    const char* key;     // the document's name, e.g. "整机故障"
    const char* object;  // e.g. "unit_fault"
    const char* id;      // e.g. "0153015001"
};

const std::vector<UnitAlarmEntry>& unitAlarmList();
