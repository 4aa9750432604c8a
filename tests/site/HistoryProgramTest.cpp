// quorlax-history as a user runs it on a store: what it refuses (a unit the
// store does not hold, a window that ends before it starts), the times it
// takes (a date, a time with its offset from UTC), and a store in a folder
// the user cannot write.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"
#include "site/HistoryStore.h"
#include "site/TimeText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class HistoryProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-history-program-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        store_ = (directory_ / "history.sqlite").string();
        // Unit 1: one record an hour on 2026-12-15, from 00:00 to 23:00 UTC.
        HistoryStore store(store_);
        const std::vector<unsigned char> record(HistoryStore::kRecordSize, 0);
        const auto midnight = *parseTimeText("2026-12-15T00:00:00Z");
        std::string error;
        for (int hour = 0; hour < 24; ++hour) {
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(midnight + std::chrono::hours(hour)),
                                     record.data(), record.size(), error))
                << error;
        }
    }
    void TearDown() override
    {
        fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(directory_);
    }

    ProgramResult exportOf(std::vector<std::string> options)
    {
        std::vector<std::string> arguments{kHistoryProgram, store_, "export", "--format", "jsonl"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProgram(arguments);
    }

    fs::path directory_;
    std::string store_;
};

TEST_F(HistoryProgramTest, AUnitTheStoreDoesNotHoldIsSaid)
{
    const ProgramResult result = exportOf({"--data-id", "99"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("quorlax-history: " + store_ + " holds no records of unit 99; "
                              "quorlax-history " + store_ + " units lists the units it holds"),
              std::string::npos)
        << result.err;
}

TEST_F(HistoryProgramTest, AWindowEndingBeforeItStartsIsRefused)
{
    const ProgramResult result =
        exportOf({"--data-id", "1", "--from", "2026-12-15T10:00:00Z", "--to", "2026-12-15"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("quorlax-history: --from 2026-12-15T10:00:00Z is after --to "
                              "2026-12-15"),
              std::string::npos)
        << result.err;
}

TEST_F(HistoryProgramTest, TimesAreTakenWithTheirOffsetAndDatesAsMidnightUtc)
{
    // 12:00 at UTC+02:00 is 10:00 UTC: the records of 10:00 to 23:00.
    const ProgramResult offset =
        exportOf({"--data-id", "1", "--from", "2026-12-15T12:00:00+02:00"});
    ASSERT_EQ(offset.exitStatus, 0) << offset.err;
    const auto rows = textLines(offset.out);
    ASSERT_EQ(rows.size(), 14u) << offset.out;
    EXPECT_EQ(parseJson(rows.front())["time"].asString().substr(11, 8), "10:00:00");

    // To the date of the next day: the whole of the 15th.
    const ProgramResult dates =
        exportOf({"--data-id", "1", "--from", "2026-12-15", "--to", "2026-12-16"});
    ASSERT_EQ(dates.exitStatus, 0) << dates.err;
    EXPECT_EQ(textLines(dates.out).size(), 24u);

    // Not a day of its month, and beyond the times a record can have.
    for (const char* wrong : {"2026-02-30", "2300-01-01T00:00:00Z"}) {
        const ProgramResult refused = exportOf({"--data-id", "1", "--from", wrong});
        EXPECT_EQ(refused.exitStatus, 2) << wrong;
        EXPECT_NE(refused.err.find(std::string("--from needs ")), std::string::npos) << refused.err;
    }
}

TEST_F(HistoryProgramTest, AStoreInAFolderTheUserCannotWriteIsRead)
{
    fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The super-user writes anywhere: the reader runs as nobody.
    std::vector<std::string> arguments;
    if (::geteuid() == 0) {
        arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const std::string& word : targetCommand({kHistoryProgram, store_, "units"})) {
        arguments.push_back(word);
    }
    const ProgramResult units = runProgram(arguments);
    ASSERT_EQ(units.exitStatus, 0) << units.err;
    EXPECT_NE(units.out.find("\n1\t24\t2026-12-15T00:00:00.000Z\t2026-12-15T23:00:00.000Z\n"),
              std::string::npos)
        << units.out;
    EXPECT_FALSE(fs::exists(store_ + "-shm"));
}

}  // namespace
