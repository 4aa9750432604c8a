#pragma once
// The one instantiation of the generic device layer this plug-in has.

#include "acquisition/UnitRecord.h"
#include "device/UniDataDevice.h"
#include "host/SPModbus.h"

constexpr int kUnitRecordKind = 5156;

using QuorlaxBase = UniDataDevice<quorlax_Data_t, SPModbus, kUnitRecordKind>;
