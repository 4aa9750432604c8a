// The site's numbering of its events: per unit, never repeated across runs
// (the store holds a reservation ahead of the numbers given), taken over
// from stores that numbered MQTT's events alone, and never waiting for a
// store another program holds locked.

#include "site/EventNumbers.h"
#include "site/SqliteHandle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Diagnostics written on the numbering's own thread, read by the test's.
class GuardedText : public std::streambuf {
public:
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class EventNumbersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-event-numbers-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
        path_ = (directory_ / "history.sqlite").string();
    }
    void TearDown() override { fs::remove_all(directory_); }

    // What the store holds for the unit, read by another connection.
    std::int64_t stored(unsigned dataId)
    {
        SqliteHandle other(path_);
        Statement row(other, "SELECT last FROM event_numbers WHERE data_id = ?1");
        row.bind(1, static_cast<std::int64_t>(dataId));
        return row.step() ? row.integer(0) : -1;
    }

    fs::path directory_;
    std::string path_;
};

TEST_F(EventNumbersTest, EachUnitCountsOnAcrossACleanRestartWithoutAGap)
{
    std::ostringstream said;
    {
        EventNumbers numbers(path_, {1, 2}, said);
        EXPECT_EQ(numbers.next(1), 1);
        EXPECT_EQ(numbers.next(1), 2);
        EXPECT_EQ(numbers.next(2), 1);
        EXPECT_EQ(numbers.next(7), 1) << "a unit the site got later";
        EXPECT_EQ(numbers.last(1), 2);
        EXPECT_EQ(numbers.last(3), 0);
    }
    EXPECT_EQ(stored(1), 2);
    EventNumbers numbers(path_, {1, 2}, said);
    EXPECT_EQ(numbers.next(1), 3);
    EXPECT_EQ(numbers.next(2), 2);
    EXPECT_EQ(numbers.next(7), 2);
    EXPECT_EQ(said.str(), "");
}

TEST_F(EventNumbersTest, TheStoreIsAlwaysAheadOfTheNumbersGiven)
{
    // What a crash would leave: the store as it is while numbers are given.
    std::ostringstream said;
    EventNumbers numbers(path_, {5}, said);
    EXPECT_GE(stored(5), EventNumbers::kReserveAhead) << "reserved before the first event";
    std::int64_t given = 0;
    for (int i = 0; i < 3 * EventNumbers::kReserveAhead; ++i) {
        given = numbers.next(5);
        if (i % 250 == 0) {
            // The reservation is renewed behind the numbering, well before
            // the numbers reach it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (stored(5) - given < EventNumbers::kReserveAhead / 2 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GE(stored(5) - given, EventNumbers::kReserveAhead / 2) << "at " << given;
        }
    }
    EXPECT_EQ(given, 3 * EventNumbers::kReserveAhead);
}

TEST_F(EventNumbersTest, NumbersAnOlderStoreKeptForMqttGoOn)
{
    {
        SqliteHandle older(path_);
        older.execute(
            "CREATE TABLE mqtt_sequence (data_id INTEGER PRIMARY KEY, last INTEGER "
            "NOT NULL);"
            "INSERT INTO mqtt_sequence VALUES (4, 41), (9, 3);"
            "CREATE TABLE event_numbers (data_id INTEGER PRIMARY KEY, last INTEGER "
            "NOT NULL);"
            "INSERT INTO event_numbers VALUES (9, 12)");
    }
    std::ostringstream said;
    {
        EventNumbers numbers(path_, {4}, said);
        EXPECT_EQ(numbers.next(4), 42);
        EXPECT_EQ(numbers.next(9), 13) << "the higher of the two is kept";
    }
    SqliteHandle check(path_);
    Statement tables(check, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mqtt_sequence'");
    tables.step();
    EXPECT_EQ(tables.integer(0), 0) << "taken over once, not twice";
    EXPECT_EQ(stored(4), 42);
}

TEST_F(EventNumbersTest, AStoreLockedByAnotherProgramDelaysNoNumberAndIsSaidOnce)
{
    GuardedText text;
    std::ostream said(&text);
    EventNumbers numbers(path_, {1}, said);
    {
        SqliteHandle other(path_);
        other.execute("BEGIN EXCLUSIVE");
        // Beyond half the reservation: a renewal is wanted and cannot be
        // stored; the numbers go on all the same.
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < EventNumbers::kReserveAhead; ++i) {
            numbers.next(1);
        }
        // Loose: the store's busy time-out is 5 s, the numbering waits for none.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.text().find("cannot be stored") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        other.execute("COMMIT");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored(1) < 2 * EventNumbers::kReserveAhead &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(stored(1), 2 * EventNumbers::kReserveAhead) << "reserved again once free";
    EXPECT_EQ(numbers.next(1), EventNumbers::kReserveAhead + 1);
    const std::string told = text.text();
    EXPECT_EQ(told.find("cannot be stored"), told.rfind("cannot be stored")) << told;
    EXPECT_NE(
        told.find("the event numbers cannot be stored in \"" + path_ + "\" (database is locked)"),
        std::string::npos)
        << told;
    EXPECT_NE(told.find("are stored in \"" + path_ + "\" again"), std::string::npos) << told;
}

}  // namespace
