// The site's event numbers given on many line threads at once while the
// reservation is renewed on the numbering's own thread: every unit gets each
// of its numbers once, none skipped, and the store stays ahead of them.
// Built with ThreadSanitizer by `scripts/test.sh --tsan`.

#include "site/EventNumbers.h"
#include "site/SqliteHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// With 8 threads each asking 600 times per unit, every unit hands out 4800 numbers, and sorted
// they must be exactly 1 to 4800.
TEST(EventNumbersThreads, EachUnitGetsEveryNumberOnceFromManyThreads)
{
    // The process id in the name keeps concurrent test processes from sharing one store.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("quorlax-event-numbers-threads-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string path = (directory / "history.sqlite").string();
    constexpr int kThreads = 8;
    constexpr int kUnits = 4;
    constexpr int kPerThreadAndUnit = 600;
    std::map<unsigned, std::vector<std::int64_t>> given;
    {
        // The scope destroys `numbers` before the store is opened below, so the check reads the
        // store only after it is gone.
        std::ostringstream said;
        // Anything EventNumbers writes to `said` fails the test at the end of this scope.
        EventNumbers numbers(path, {1, 2, 3, 4}, said);
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Each thread collects into its own map and locks the shared one once at the end;
                // the calls to next run unlocked, so they race only inside EventNumbers.
                std::map<unsigned, std::vector<std::int64_t>> own;
                for (int i = 0; i < kPerThreadAndUnit; ++i) {
                    for (unsigned unit = 1; unit <= kUnits; ++unit) {
                        own[unit].push_back(numbers.next(unit));
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& [unit, list] : own) {
                    given[unit].insert(given[unit].end(), list.begin(), list.end());
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(said.str(), "");
    }
    for (unsigned unit = 1; unit <= kUnits; ++unit) {
        // The copy is sorted because threads interleave, so their merged numbers arrive in no set
        // order.
        std::vector<std::int64_t> numbers = given[unit];
        std::sort(numbers.begin(), numbers.end());
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kPerThreadAndUnit));
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            // Position i holding i+1 rules out gaps and repeats: a duplicate 7 would shift every
            // later number and leave 4800 missing from the last place.
            ASSERT_EQ(numbers[i], static_cast<std::int64_t>(i + 1)) << "unit " << unit;
        }
    }
    SqliteHandle store(path);
    // MIN over all rows: every unit's stored last is at least 4800, and the smallest equals it
    // exactly.
    Statement last(store, "SELECT MIN(last) FROM event_numbers");
    last.step();
    EXPECT_EQ(last.integer(0), kThreads * kPerThreadAndUnit) << "the exact last numbers, stored";
    std::filesystem::remove_all(directory);
}

}  // namespace
