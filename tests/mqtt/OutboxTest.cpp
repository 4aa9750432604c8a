#include "E2eSupport.h"
#include "mqtt/Outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

std::string numbered(std::int64_t sequence) { return "event " + std::to_string(sequence); }

TEST(Outbox, SequencesArePerUnitAndSurviveReopening)
{
    ScratchDir scratch;
    const std::string path = scratch.file("site.sqlite");
    {
        SqliteHandle store(path);
        Outbox outbox(store, 100);
        EXPECT_EQ(outbox.add(1, "t/1", numbered), 1);
        EXPECT_EQ(outbox.add(1, "t/1", numbered), 2);
        EXPECT_EQ(outbox.add(2, "t/2", numbered), 1);
        // Taken out again: the numbers already given are not given again.
        for (const auto& entry : outbox.after(0, 10)) {
            outbox.remove(entry.id);
        }
        EXPECT_EQ(outbox.depth(), 0);
    }
    SqliteHandle store(path);
    Outbox outbox(store, 100);
    EXPECT_EQ(outbox.add(1, "t/1", numbered), 3);
    EXPECT_EQ(outbox.add(2, "t/2", numbered), 2);
}

TEST(Outbox, EntriesWaitInOrderAcrossReopening)
{
    ScratchDir scratch;
    const std::string path = scratch.file("site.sqlite");
    {
        SqliteHandle store(path);
        Outbox outbox(store, 100);
        for (int i = 0; i < 5; ++i) {
            outbox.add(3, "t/3", numbered);
        }
        outbox.remove(outbox.after(0, 1).front().id);
    }
    SqliteHandle store(path);
    Outbox outbox(store, 100);
    EXPECT_EQ(outbox.depth(), 4);
    const auto first = outbox.after(0, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].payload, "event 2");
    EXPECT_EQ(first[1].payload, "event 3");
    EXPECT_EQ(first[0].topic, "t/3");
    const auto rest = outbox.after(first[1].id, 10);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].payload, "event 4");
    EXPECT_EQ(rest[1].payload, "event 5");
}

TEST(Outbox, WhenFullTheOldestAreDroppedCountedAndReportedOnce)
{
    ScratchDir scratch;
    SqliteHandle store(scratch.file("site.sqlite"));
    Outbox outbox(store, 3);
    int notices = 0;
    for (int i = 0; i < 7; ++i) {
        outbox.add(1, "t", numbered);
        notices += outbox.takeDropNotice() ? 1 : 0;
    }
    EXPECT_EQ(outbox.depth(), 3);
    EXPECT_EQ(outbox.dropped(), 4);
    EXPECT_EQ(notices, 1);
    const auto kept = outbox.after(0, 10);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].payload, "event 5");
    EXPECT_EQ(kept[2].payload, "event 7");

    // Emptied, and full again: a new episode is reported again.
    for (const auto& entry : kept) {
        outbox.remove(entry.id);
    }
    for (int i = 0; i < 5; ++i) {
        outbox.add(1, "t", numbered);
        notices += outbox.takeDropNotice() ? 1 : 0;
    }
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(outbox.dropped(), 6);
}

TEST(Outbox, EventsWithTheConnectionAreNeitherDroppedNorCountedWhenFull)
{
    ScratchDir scratch;
    SqliteHandle store(scratch.file("site.sqlite"));
    Outbox outbox(store, 3);
    for (int i = 0; i < 3; ++i) {
        outbox.add(1, "t", numbered);
    }
    // Events 1 and 2 are with the connection, which delivers them anyway.
    outbox.handedOver(outbox.after(0, 2).back().id);
    for (int i = 0; i < 3; ++i) {
        outbox.add(1, "t", numbered);
    }
    // Each new event pushed out the one before it: 3, 4 and 5 were lost.
    EXPECT_EQ(outbox.dropped(), 3);
    EXPECT_EQ(outbox.depth(), 3);
    std::vector<std::string> kept;
    for (const auto& entry : outbox.after(0, 10)) {
        kept.push_back(entry.payload);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"event 1", "event 2", "event 6"}));
}

TEST(Outbox, EventsLostBeforeTheyWereStoredLeaveAGapInTheirUnitsNumbers)
{
    ScratchDir scratch;
    SqliteHandle store(scratch.file("site.sqlite"));
    Outbox outbox(store, 100);
    EXPECT_EQ(outbox.add(1, "t/1", numbered), 1);
    EXPECT_EQ(outbox.add(1, "t/1", numbered, 2), 4);
    EXPECT_EQ(outbox.add(1, "t/1", numbered), 5);
    EXPECT_EQ(outbox.add(2, "t/2", numbered, 1), 2);
}

TEST(Outbox, AStoreLockedByAnotherProgramChangesNothingAndIsSaidAsSuch)
{
    ScratchDir scratch;
    const std::string path = scratch.file("site.sqlite");
    SqliteHandle store(path);
    Outbox outbox(store, 100);
    EXPECT_EQ(outbox.add(1, "t/1", numbered), 1);
    sqlite3_busy_timeout(store.raw(), 50);
    {
        SqliteHandle other(path);
        other.execute("BEGIN EXCLUSIVE");
        try {
            outbox.add(1, "t/1", numbered);
            FAIL() << "stored in a locked store";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.reason(), "database is locked");
        }
        try {
            outbox.remove(outbox.after(0, 1).front().id);
            FAIL() << "removed from a locked store";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.reason(), "database is locked");
        }
        EXPECT_EQ(outbox.depth(), 1);
        other.execute("COMMIT");
    }
    // The number that failed was not used up.
    EXPECT_EQ(outbox.add(1, "t/1", numbered), 2);
    EXPECT_EQ(outbox.depth(), 2);
}

TEST(Outbox, AStoreThatCannotBeOpenedSaysWhereAndWhatToDo)
{
    try {
        SqliteHandle store("/nonexistent-directory/site.sqlite");
        FAIL() << "opened";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open the store "
                                                 "\"/nonexistent-directory/site.sqlite\""),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("check the directory exists"), std::string::npos);
    }
}

}  // namespace
