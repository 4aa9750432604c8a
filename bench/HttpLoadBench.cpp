// The web outlet under load, against the units' polling: quorlax-host runs
// four simulated units (a line each, TCP), first with nobody asking, then
// with client threads fetching "/" and "/metrics" back to back. It prints,
// per phase, the units' mean cycle time (from the cycle-time histogram of
// /metrics) and what the clients got. Not a test: the figures go to
// BENCHMARKS.md as ratios measured in one run.
//
//   quorlax_http_load_bench [SECONDS_PER_PHASE [CLIENTS]]

#include "ChildProcess.h"
#include "HttpClient.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One simulator, one line and one unit per index.
constexpr int kUnits = 4;
const std::string kPageLine = "quorlax-host: status page on ";

// Adds the values of every labelled sample named exactly `name`: the pattern "\nNAME{" separates
// _count from _sum, and the value is the text after the last space. Samples ending in 40 and 38
// give 78.
double sampleSum(const std::string& metrics, const std::string& name)
{
    double sum = 0;
    std::size_t at = 0;
    while ((at = metrics.find("\n" + name + "{", at)) != std::string::npos) {
        const std::size_t end = metrics.find('\n', at + 1);
        const std::string line = metrics.substr(at + 1, end - at - 1);
        sum += std::stod(line.substr(line.rfind(' ') + 1));
        at = end;
    }
    return sum;
}

// Totals over all units at one moment; a phase is the difference between two of them.
struct Cycles {
    double count = 0;
    double seconds = 0;
};

Cycles cyclesNow(int port)
{
    // The leading newline lets a sample on the body's first line match too.
    const std::string metrics = "\n" + httpRequest(port, "/metrics").body;
    return {sampleSum(metrics, "quorlax_unit_cycle_seconds_count"),
            sampleSum(metrics, "quorlax_unit_cycle_seconds_sum")};
}

}  // namespace

int main(int argc, char* argv[])
{
    const int phaseSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    // The process ID in the folder name keeps concurrent runs apart.
    const std::string directory =
        (std::filesystem::temp_directory_path() / ("quorlax-http-bench-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(directory);

    std::vector<std::unique_ptr<BackgroundProgram>> simulators;
    std::string lines;
    for (int i = 0; i < kUnits; ++i) {
        // A little reply delay, as a real line has: cycles worth measuring.
        simulators.push_back(std::make_unique<BackgroundProgram>(std::vector<std::string>{
            QUORLAX_SIM_PROGRAM, "--tcp", "0", "--scenario", "static", "--delay-ms", "2"}));
        // The simulator's first output line ends with its TCP port after the last ':'.
        const std::string where = simulators.back()->readLine();
        lines += std::string(i > 0 ? ",\n" : "") + "{\"name\": \"line" + std::to_string(i + 1) +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " +
                 where.substr(where.rfind(':') + 1) + "}, \"units\": [{\"dataId\": " +
                 std::to_string(i + 1) + ", \"config\": \"" QUORLAX_SOURCE_DIR
                 "/examples/mode1/config.json\"}]}";
    }
    const std::string site = directory + "/site.json";
    // Listening on port 0 lets the host choose a free port, which it then prints in its
    // status-page line.
    std::ofstream(site) << "{\"site\": \"bench\", \"interval\": 0.1, \"history\": \"history.sqlite\","
                        << " \"http\": {\"listen\": \"127.0.0.1:0\"}, \"lines\": [" << lines << "]}";
    BackgroundProgram host({QUORLAX_HOST_PROGRAM, "--site", site});
    int port = 0;
    // Reads the host's lines until the status-page line; an empty line means it timed out or
    // exited.
    while (port == 0) {
        const std::string line = host.readLine(std::chrono::seconds(20));
        if (line.empty()) {
            std::cerr << "quorlax-host did not start\n";
            return 1;
        }
        if (line.rfind(kPageLine, 0) == 0) {
            port = portOfUrl(line);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every unit polling

    // One measured phase, returning the mean cycle time in milliseconds; with load, clients at
    // even indices fetch "/" and those at odd indices fetch "/metrics".
    const auto phase = [&](bool loaded) {
        std::atomic<bool> stop{false};
        std::atomic<long> answered{0};
        std::atomic<long> failed{0};
        std::vector<std::thread> threads;
        for (int c = 0; loaded && c < clients; ++c) {
            threads.emplace_back([&, c] {
                // Any answer other than 200, on either page, counts as failed.
                const char* target = c % 2 == 0 ? "/" : "/metrics";
                while (!stop) {
                    (httpRequest(port, target).status == 200 ? answered : failed)++;
                }
            });
        }
        // The clients start before the first sample and stop after the second, so the load covers
        // the whole measured window.
        const Cycles before = cyclesNow(port);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
        const Cycles after = cyclesNow(port);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        const double cycles = after.count - before.count;
        // The mean is the added cycle seconds divided by the added cycles: 0.5 s over 200 cycles
        // gives 2.5 ms. Zero cycles give 0 rather than a division by zero.
        const double meanMs = cycles > 0 ? 1000 * (after.seconds - before.seconds) / cycles : 0;
        std::printf("%-22s cycles %6.0f (%.1f/s)  mean cycle %.3f ms  requests %ld (%.0f/s), "
                    "failed %ld\n",
                    loaded ? "with HTTP load" : "without HTTP load", cycles, cycles / elapsed,
                    meanMs, answered.load(), answered.load() / elapsed, failed.load());
        return meanMs;
    };
    std::printf("%d units, a line each, interval 0.1 s, replies delayed 2 ms; %d clients; %d s "
                "per phase\n", kUnits, clients, phaseSeconds);
    // The quiet phase runs before and after the load; the second printed ratio, near 1, shows the
    // baseline held.
    const double quiet = phase(false);
    const double loaded = phase(true);
    const double quietAgain = phase(false);
    // The loaded mean is compared with the average of the two quiet means.
    std::printf("mean cycle time under load / without: %.2f (without, before and after: %.2f)\n",
                loaded / ((quiet + quietAgain) / 2), quietAgain / quiet);

    host.sendSignal(SIGTERM);
    host.wait();
    simulators.clear();
    std::filesystem::remove_all(directory);
    return 0;
}
