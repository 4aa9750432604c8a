// What the plug-in costs per poll cycle, and which part of it: one reply,
// whole cycles by mode, the rendering of the document, its text for the
// host (code 801), the floor every driver pays, and many devices in one
// process. Compare the rows of one run with each other (the floor is in
// the same run); absolute times depend on the machine and its load.

#include "BenchHost.h"
#include "BenchUnits.h"
#include "acquisition/PollChain.h"
#include "report/UnitDocument.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <iostream>
#include <json/value.h>
#include <malloc.h>
#include <memory>
#include <streambuf>
#include <unistd.h>
#include <vector>

namespace {

// Swallows what is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

struct BenchUnit {
    explicit BenchUnit(BenchMode mode) : device(makeBenchDevice(mode, host))
    {
        loadBenchRegisters(*host);
        host->runCycle(*device);  // the first cycle makes the document
    }
    std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
    std::unique_ptr<quorlax> device;
};

// A completion the document has not rendered yet (completions within one
// second are rendered too).
void newCompletion(quorlax& device) { ++device.completionCount_; }

// One reply: copied into the record, the next read issued.
void ProcessPayload(benchmark::State& state)
{
    BenchUnit unit(BenchMode::NoTables);
    const unsigned short reply[4] = {240, 50, 10, 5};
    for (auto _ : state) {
        unit.device->pollState_ = kFirstPollState;
        unit.device->deliverReply(reply, 4);
        unit.host->forgetPending();  // the next read, issued and not answered
    }
}

// The unit's heartbeat counts up every cycle, as a live unit's does.
void beat(BenchHost& host) { ++host.registers[45]; }

void PollCycle(benchmark::State& state, BenchMode mode)
{
    BenchUnit unit(mode);
    const std::size_t before = unit.host->calls;
    for (auto _ : state) {
        beat(*unit.host);
        unit.host->runCycle(*unit.device);
    }
    state.counters["host calls/cycle"] =
        static_cast<double>(unit.host->calls - before) / static_cast<double>(state.iterations());
}

// A rendering after each completion: in the steady state only the heartbeat
// and the time change; in the other, every member has a new value.
void RenderDocument(benchmark::State& state)
{
    const bool everyMember = state.range(0) != 0;
    BenchUnit unit(BenchMode::NoTables);
    quorlax_Data_t records[2];
    records[0] = unit.device->completedRecord_;
    records[1] = records[0];
    auto* changed = reinterpret_cast<unsigned char*>(&records[1]);
    for (std::size_t offset = 4; offset < 86; offset += 2) {
        const auto raised = static_cast<std::uint16_t>(recordWord(records[0], offset) + 1);
        std::memcpy(changed + offset, &raised, sizeof raised);
    }
    ++records[1].update_time.second;
    std::size_t next = 0;
    for (auto _ : state) {
        if (everyMember) {
            unit.device->completedRecord_ = records[next];
            next ^= 1;
        } else {
            ++unit.device->completedRecord_.comm_heartbeat;
            ++unit.device->completedRecord_.update_time.second;
        }
        newCompletion(*unit.device);
        unit.device->GenJsonData();
        benchmark::DoNotOptimize(unit.device->jsonData_);
    }
}

// Code 801 after each new completion: rendering and text together.
void DocumentText(benchmark::State& state)
{
    BenchUnit unit(BenchMode::NoTables);
    std::vector<char> buffer(8192);
    for (auto _ : state) {
        newCompletion(*unit.device);
        int length = 0;
        unit.device->DeviceIoControl(801, nullptr, 0, buffer.data(),
                                     static_cast<int>(buffer.size()), length);
        benchmark::DoNotOptimize(length);
    }
}

// The least work any driver of this unit does per cycle: the fourteen
// replies copied into the record (41 registers), every member of the
// document given its new value in a slot found beforehand, and the record
// handed over.
void Floor(benchmark::State& state)
{
    BenchUnit unit(BenchMode::NoTables);
    const BenchHost& host = *unit.host;
    quorlax_Data_t record{};
    Json::Value document;
    renderUnitDocument(record, document);
    std::vector<Json::Value*> slots;
    for (const std::string& key : document.getMemberNames()) {
        if (key != kAlertArrayKey) {
            slots.push_back(&document[key]);
        }
    }
    for (const std::string& key : document[kAlertArrayKey].getMemberNames()) {
        slots.push_back(&document[kAlertArrayKey][key]);
    }
    unsigned char handedOver[sizeof record];
    for (auto _ : state) {
        auto* bytes = reinterpret_cast<unsigned char*>(&record);
        for (const PollStep& step : kPollChain) {
            std::memcpy(bytes + step.recordOffset, &host.registers[step.startRegister],
                        static_cast<std::size_t>(step.registerCount) * 2);
        }
        // Every member a new value of its kind: numbers, texts, booleans.
        std::size_t word = 0;
        for (Json::Value* slot : slots) {
            const std::uint16_t raw = recordWord(record, 4 + 2 * (word++ % 41));
            if (slot->isDouble()) {
                *slot = Json::Value(static_cast<double>(raw) / 10);
            } else if (slot->isString()) {
                *slot = Json::Value(raw != 0 ? "告警" : "正常");
            } else {
                *slot = Json::Value(raw != 0);
            }
        }
        std::memcpy(handedOver, &record, sizeof record);
        benchmark::DoNotOptimize(handedOver);
        benchmark::DoNotOptimize(document);
    }
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Many devices in one process, each polled once per iteration: CPU per
// device-cycle, and heap per configured device after its first cycle.
void Devices(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    auto host = std::make_shared<BenchHost>();
    loadBenchRegisters(*host);
    const std::size_t heapBefore = heapInUse();
    std::vector<std::unique_ptr<quorlax>> devices;
    devices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        devices.push_back(makeBenchDevice(BenchMode::Example1, host,
                                          static_cast<unsigned int>(i + 1)));
        host->runCycle(*devices.back());
    }
    const std::size_t heapAfter = heapInUse();
    for (auto _ : state) {
        beat(*host);
        for (auto& device : devices) {
            host->runCycle(*device);
        }
    }
    state.counters["device-cycle"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes/device"] =
        static_cast<double>(heapAfter - heapBefore) / static_cast<double>(count);
}

BENCHMARK(Floor);
BENCHMARK(ProcessPayload);
BENCHMARK_CAPTURE(PollCycle, mode2, BenchMode::NoTables);
BENCHMARK_CAPTURE(PollCycle, mode1_example, BenchMode::Example1);
BENCHMARK_CAPTURE(PollCycle, mode5_all_limits, BenchMode::AllLimits);
BENCHMARK(RenderDocument)->ArgName("every_member_new")->Arg(0)->Arg(1);
BENCHMARK(DocumentText);
BENCHMARK(Devices)->ArgName("devices")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv)
{
    // The device writes its diagnostic lines to standard output; keep them
    // out of the table.
    std::ostream table(std::cout.rdbuf());
    NullBuffer discarded;
    std::cout.rdbuf(&discarded);

    benchmark::Initialize(&argc, argv);
    // Colours only on a terminal, so a table kept in a file reads cleanly.
    benchmark::ConsoleReporter reporter(isatty(STDOUT_FILENO) != 0
                                            ? benchmark::ConsoleReporter::OO_Defaults
                                            : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::cout.rdbuf(table.rdbuf());
    return 0;
}
