// quorlax-ingest: the central sink. Subscribes to the brokers of many sites
// and writes their readings and events into PostgreSQL, each once, and
// acknowledges a message to its broker only after the database committed it.

#include "apps/ExitStatus.h"
#include "host/WholeText.h"
#include "ingest/BrokerIngest.h"
#include "ingest/CentralStore.h"
#include "ingest/IngestSettings.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kUsage = R"(Usage: quorlax-ingest --config FILE
Takes the readings and events of many sites from their MQTT brokers and writes
them into PostgreSQL, each once by (site, unit, sequence); a message is
acknowledged to its broker only once the database committed it.

  --config FILE  the configuration: the database (a libpq connection string),
                 and per broker its URL and the sites it carries (see
                 quorlax-ingest(1))
  --help         print this help and exit
  --version      print the version and exit

Runs until SIGTERM or SIGINT; then the batch in hand is written and
acknowledged. Exit status: 0 when stopped, 2 for wrong arguments or a wrong
configuration.
)";

// Set by the signal handler and read by the database retry loop and by every broker worker it is
// handed to; it is atomic so a write from the handler is seen across threads.
std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested = true; }

void logLine(const std::string& line) { writeWhole(std::cerr, "quorlax-ingest: " + line + "\n"); }

// Accepts "--config FILE" and "--config=FILE", and a later one overrides an earlier one; any other
// argument, "--help" in a later position included, throws UsageError.
std::string configPath(int argc, char* argv[])
{
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--config") {
            if (i + 1 >= argc) throw UsageError("--config needs a value");
            path = argv[++i];
        } else if (argument.rfind("--config=", 0) == 0) {
            // Skips the 9 characters of "--config=", so "--config=a.json" gives "a.json" and a
            // bare "--config=" gives an empty path, which is rejected below.
            path = argument.substr(9);
        } else if (argument.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + argument);
        } else {
            throw UsageError("unexpected argument \"" + argument + "\"");
        }
    }
    if (path.empty()) {
        throw UsageError("--config FILE is needed");
    }
    return path;
}

// The tables, made once before the brokers' threads start; while the
// database is away at the start, tried again.
void prepareDatabase(const IngestSettings& settings)
{
    // Each attempt opens its own store, and the connection goes away with it before the workers
    // start; only the first failure and the recovery are logged.
    int delay = 1;
    bool said = false;
    // If a stop arrives while the database is still away, this returns without the tables and with
    // the flag already set for the workers.
    while (!stopRequested) {
        try {
            CentralStore store(settings.database);
            store.createSchema();
            if (said) logLine("the database is reachable again");
            return;
        } catch (const DatabaseError& error) {
            // Only a lost connection is retried; any other database error ends the program as bad
            // input.
            if (!error.connectionLost()) {
                throw InputError(std::string("the database: ") + error.what());
            }
            if (!said) logLine(std::string(error.what()) + "; trying again");
            said = true;
        }
        // Waits `delay` seconds in 50 ms steps (delay × 20 steps), so a stop ends the wait within
        // 50 ms.
        for (int waited = 0; waited < delay * 20 && !stopRequested; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The delay doubles from 1 s up to a cap of 30 s: 1, 2, 4, 8, 16, 30, 30.
        delay = std::min(delay * 2, 30);
    }
}

int run(int argc, char* argv[])
{
    // "--help", "-h" and "--version" count only as the first argument.
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (argc >= 2 && std::string(argv[1]) == "--version") {
        std::cout << "quorlax-ingest " QUORLAX_VERSION << std::endl;
        return kExitOk;
    }
    const IngestSettings settings = readIngestSettings(configPath(argc, argv));
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    // Ignoring SIGPIPE makes a write to a closed socket return an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    prepareDatabase(settings);

    IngestTotals totals;
    std::vector<std::thread> workers;
    for (const IngestBroker& broker : settings.brokers) {
        // The worker captures settings, broker and totals by reference; this holds because every
        // thread is joined before run returns.
        workers.emplace_back([&settings, &broker, &totals] {
            BrokerIngest(settings, broker, logLine, stopRequested, totals).run();
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The totals are read only after every worker has been joined.
    logLine("stored " + std::to_string(totals.readings) + " readings and " +
            std::to_string(totals.events) + " events; " + std::to_string(totals.duplicates) +
            " were stored already, " + std::to_string(totals.refused) +
            " refused (kept in refused_messages); " + std::to_string(totals.acknowledged) +
            " messages acknowledged");
    return kExitOk;
}

}  // namespace

int main(int argc, char* argv[])
{
    // UsageError exits with the bad-input status and a hint to run --help, HostError exits with
    // its own status, and any other exception exits with the run-failure status.
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "quorlax-ingest: " << error.what() << "\n"
                  << "Try 'quorlax-ingest --help'." << std::endl;
        return kExitBadInput;
    } catch (const HostError& error) {
        std::cerr << "quorlax-ingest: " << error.what() << std::endl;
        return exitStatusOf(error);
    } catch (const std::exception& error) {
        std::cerr << "quorlax-ingest: " << error.what() << std::endl;
        return kExitRunFailure;
    }
}
