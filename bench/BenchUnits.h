#pragma once
// Devices configured as the examples configure them, for the benchmarks.

#include "BenchHost.h"
#include "device/quorlax.h"

#include <json/value.h>
#include <memory>

enum class BenchMode {
    NoTables,  // mode 2: the record, the completion, no checks
    Example1,  // mode 1 with the example's [AI] and [ALARM] bindings and change reports
    AllLimits, // mode 5 with all four limits on every air signal
};

// A configuration of `mode` as the examples have it.
Json::Value benchConfig(BenchMode mode);

// A device bound to `host` and configured with benchConfig(mode). Mode 1
// reads the example's signal-definition file.
std::unique_ptr<quorlax> makeBenchDevice(BenchMode mode, const std::shared_ptr<BenchHost>& host,
                                         unsigned int dataId = 1);

// The simulator's default register values, as a running unit shows them.
void loadBenchRegisters(BenchHost& host);
