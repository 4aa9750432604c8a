// What one poll cycle costs, and which part of it: the fourteen exchanges
// with their completion in each signal-definition mode, the rendering of
// the document and its serialisation. Compare the rows of one run with
// each other; absolute times depend on the machine.

#include "device/quorlax.h"
#include "host/InMemoryUnit.h"
#include "host/QueuedController.h"

#include <benchmark/benchmark.h>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Swallows what is written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// Counts calls instead of keeping them, so a long run stays small.
class CountingController : public QueuedController {
public:
    std::size_t calls = 0;

protected:
    void onCall(SMDVDevice&, const std::string&) override { ++calls; }
};

struct BenchUnit {
    explicit BenchUnit(int mode)
    {
        for (int address = 1; address <= 65; ++address) {
            unit.set(address, static_cast<unsigned short>(200 + address));
        }
        device.Init(controller, 1, Json::Value());
        device.b_mode_ = mode;
        // Every numeric signal bound in mode 1; a limit per air signal in mode 5.
        const char* signals[] = {"回风温度", "回风湿度", "送风温度", "送风湿度", "设定温度"};
        int number = 0;
        for (const char* signal : signals) {
            const std::string id = "01" + std::to_string(3010001 + number++) + "0";
            device.aiSignalIdMap_[signal] = {id, signal};
            device.upThresholdMap_[signal] = ThresholdTuple{id + "001", 30.0f, 28.0f, false, 2};
            device.lowThresholdMap_[signal] = ThresholdTuple{id + "003", 10.0f, 12.0f, false, 2};
            SMDVDevice::BAOSetting setting;
            setting.absEnabled = true;
            setting.absDelta = 0.5f;
            device.baoSettings_[id] = setting;
        }
        device.alarmSignalIdMap_["整机故障"] = "0130010010";
        device.alarmSignalIdMap_["电源故障"] = "0130010020";
    }

    void cycle()
    {
        device.RefreshStatus();
        controller->runUntilIdle(unit);
    }

    quorlax device;
    std::shared_ptr<CountingController> controller = std::make_shared<CountingController>();
    InMemoryUnit unit;
};

void PollCycle(benchmark::State& state)
{
    BenchUnit bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bench.cycle();
    }
    state.counters["host calls/cycle"] =
        static_cast<double>(bench.controller->calls) / static_cast<double>(state.iterations());
}
BENCHMARK(PollCycle)->ArgName("mode")->Arg(2)->Arg(1)->Arg(5);

void RenderDocument(benchmark::State& state)
{
    BenchUnit bench(2);
    bench.cycle();
    for (auto _ : state) {
        ++bench.device.completionCount_;  // a new completion to render
        bench.device.GenJsonData();
        benchmark::DoNotOptimize(bench.device.jsonData_);
    }
}
BENCHMARK(RenderDocument);

void SerialiseDocument(benchmark::State& state)
{
    BenchUnit bench(2);
    bench.cycle();
    std::vector<char> buffer(8192);
    for (auto _ : state) {
        int length = 0;
        bench.device.DeviceIoControl(801, nullptr, 0, buffer.data(),
                                     static_cast<int>(buffer.size()), length);
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(SerialiseDocument);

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
