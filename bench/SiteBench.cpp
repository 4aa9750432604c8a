// The site controller's cost: CPU per unit-cycle and memory per unit with
// 1, 10 and 100 units on simulated lines (ten units a line), and the cost
// of storing one record in the history. Run under nice -n 19; compare the
// ratios of one run.

#include "site/HistoryStore.h"
#include "site/PluginLoader.h"
#include "site/Site.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Process CPU time so far in seconds, user plus system; the two microsecond fields are summed
// before scaling, so fractions of 0.6 s and 0.7 s carry correctly into the total.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident set size in KiB, taken from the VmRSS line of /proc/self/status; 0 when no such line is
// found.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // substr(6) leaves text such as "   5120 kB"; stol skips the leading spaces and stops
            // at the unit, giving 5120.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

SiteLayout simulatedSite(int units)
{
    SiteLayout layout;
    layout.name = "bench";
    for (int u = 0; u < units; ++u) {
        if (u % 10 == 0) {
            LineLayout line;
            line.name = "simulated " + std::to_string(u / 10);
            line.kind = LineKind::Simulated;
            layout.lines.push_back(line);
        }
        UnitLayout unit;
        unit.dataId = static_cast<unsigned int>(u + 1);
        unit.slave = u % 10 + 1;
        unit.config["appSetting"]["b_mode"] = 3;
        unit.intervalSeconds = 0.01;
        layout.lines.back().units.push_back(unit);
    }
    return layout;
}

// Each iteration runs the site until every unit has completed 20 more cycles.
void SiteCpuPerUnitCycle(benchmark::State& state)
{
    const int units = static_cast<int>(state.range(0));
    const LoadedPlugin plugin = LoadedPlugin::load(QUORLAX_PLUGIN_PATH);
    // Memory is sampled only around construction, before start(), so rss_kib_per_unit is the setup
    // cost divided by the unit count.
    const long before = residentKiB();
    Site site(simulatedSite(units), plugin, SiteOptions{});
    const long after = residentKiB();
    site.start();
    double cpu = 0;
    std::size_t cycles = 0;
    for (auto _ : state) {
        std::size_t start = 0;
        // Statistics are looked up by data IDs 1..units, which match the IDs simulatedSite
        // assigns.
        for (int u = 1; u <= units; ++u) {
            start += site.statistics(static_cast<unsigned>(u)).completedCycles;
        }
        const double cpuStart = cpuSeconds();
        std::size_t done = start;
        // With 100 units the target is 2000 completions summed over all units, checked every 20
        // ms. The whole process's CPU time over that span is charged to the cycles actually
        // counted, and that count can exceed the target.
        while (done < start + static_cast<std::size_t>(units) * 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done = 0;
            for (int u = 1; u <= units; ++u) {
                done += site.statistics(static_cast<unsigned>(u)).completedCycles;
            }
        }
        cpu += cpuSeconds() - cpuStart;
        cycles += done - start;
    }
    site.stop();
    // Reports 0 instead of dividing by zero when no cycles were counted.
    state.counters["cpu_us_per_unit_cycle"] = cycles > 0 ? cpu * 1e6 / cycles : 0;
    state.counters["rss_kib_per_unit"] = static_cast<double>(after - before) / units;
}
BENCHMARK(SiteCpuPerUnitCycle)->Arg(1)->Arg(10)->Arg(100)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void HistoryInsert(benchmark::State& state)
{
    // The process ID keeps concurrent runs from sharing one database file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quorlax-bench-history-" + std::to_string(::getpid()) + ".sqlite"))
                                 .string();
    {
        // Lives in its own scope so the store is closed before the cleanup below deletes its
        // files.
        HistoryStore store(path);
        const std::vector<unsigned char> record(93, 0x5a);
        std::string error;
        std::int64_t time = 0;
        for (auto _ : state) {
            // Strictly increasing time stamps give each appended record a distinct time.
            store.append(1, ++time, record.data(), record.size(), error);
        }
    }
    // Also removes the SQLite write-ahead-log and shared-memory side files, if present.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix);
    }
}
BENCHMARK(HistoryInsert)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
