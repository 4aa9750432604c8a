#pragma once
// Rendering of the unit record into the JSON document of named signals.

#include "acquisition/UnitRecord.h"

#include <json/value.h>

// The key of the sub-object that repeats every alarm as a boolean.
constexpr const char* kAlertArrayKey = "AlertArray";

// Writes the 42 signal members and "AlertArray" of `record` into `document`,
// replacing the values of members already there and removing nothing.
void renderUnitDocument(const quorlax_Data_t& record, Json::Value& document);
