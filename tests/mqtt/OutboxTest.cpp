/*
 * Checks the SQLite-backed event outbox in five cases, each opening its own store in a scratch
 * directory. Entries must keep their order when the store is reopened. When the limit is reached
 * the oldest entries go, they are counted, and one notice is given per episode. Entries handed to
 * the connection are never dropped. A locked store raises StoreError and changes nothing, and a
 * store that cannot be opened gets a message that names the path.
 */
#include "E2eSupport.h"
#include "mqtt/Outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// Events numbered as the site numbers them: 1, 2, 3, ... per test.
struct Numbered {
    // The count starts at 0 and is raised before use, so the first call yields "event 1" and each
    // payload number matches the order of its add.
    std::int64_t last = 0;
    std::string operator()() { return "event " + std::to_string(++last); }
};

TEST(Outbox, EntriesWaitInOrderAcrossReopening)
{
    ScratchDir scratch;
    Numbered numbered;
    const std::string path = scratch.file("site.sqlite");
    {
        // The inner scope closes this handle and outbox before the file is opened again, so
        // everything checked below must have come from disk.
        SqliteHandle store(path);
        Outbox outbox(store, 100);
        for (int i = 0; i < 5; ++i) {
            outbox.add("t/3", numbered());
        }
        // after(0, 1) returns the single oldest entry, so removing it takes "event 1" away and
        // leaves events 2 to 5.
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
    // The last id of the first page serves as the cursor, so the call continues with the entries
    // stored after it.
    const auto rest = outbox.after(first[1].id, 10);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].payload, "event 4");
    EXPECT_EQ(rest[1].payload, "event 5");
}

TEST(Outbox, WhenFullTheOldestAreDroppedCountedAndReportedOnce)
{
    ScratchDir scratch;
    Numbered numbered;
    SqliteHandle store(scratch.file("site.sqlite"));
    Outbox outbox(store, 3);
    int notices = 0;
    for (int i = 0; i < 7; ++i) {
        outbox.add("t", numbered());
        // With a limit of 3, adds 4 to 7 each drop one entry, four in all, but the notice is taken
        // only once for the whole run.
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
        // Removing all three entries empties the outbox, which ends the drop episode.
        outbox.remove(entry.id);
    }
    // Starting empty with a limit of 3, adds 4 and 5 drop two more (4 becomes 6), and this new
    // episode raises a second notice.
    for (int i = 0; i < 5; ++i) {
        outbox.add("t", numbered());
        notices += outbox.takeDropNotice() ? 1 : 0;
    }
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(outbox.dropped(), 6);
}

TEST(Outbox, EventsWithTheConnectionAreNeitherDroppedNorCountedWhenFull)
{
    ScratchDir scratch;
    Numbered numbered;
    SqliteHandle store(scratch.file("site.sqlite"));
    Outbox outbox(store, 3);
    for (int i = 0; i < 3; ++i) {
        outbox.add("t", numbered());
    }
    // Events 1 and 2 are with the connection, which delivers them anyway.
    outbox.handedOver(outbox.after(0, 2).back().id);
    for (int i = 0; i < 3; ++i) {
        outbox.add("t", numbered());
    }
    // Each new event pushed out the one before it: 3, 4 and 5 were lost.
    EXPECT_EQ(outbox.dropped(), 3);
    // Depth counts the handed-over entries as well: events 1, 2 and 6 make 3.
    EXPECT_EQ(outbox.depth(), 3);
    std::vector<std::string> kept;
    for (const auto& entry : outbox.after(0, 10)) {
        kept.push_back(entry.payload);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"event 1", "event 2", "event 6"}));
}

TEST(Outbox, AStoreLockedByAnotherProgramChangesNothingAndIsSaidAsSuch)
{
    ScratchDir scratch;
    const std::string path = scratch.file("site.sqlite");
    SqliteHandle store(path);
    Outbox outbox(store, 100);
    outbox.add("t/1", "event 1");
    // The busy handler waits at most 50 ms, so the locked calls fail quickly with SQLITE_BUSY
    // instead of waiting longer.
    sqlite3_busy_timeout(store.raw(), 50);
    {
        SqliteHandle other(path);
        // An exclusive transaction on a second connection keeps this outbox from writing until the
        // COMMIT below.
        other.execute("BEGIN EXCLUSIVE");
        try {
            outbox.add("t/1", "event 2");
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
        // A depth of 1 shows that neither the failed add nor the failed remove changed the store.
        EXPECT_EQ(outbox.depth(), 1);
        other.execute("COMMIT");
    }
    // Stored once the store is free, after the one before it.
    outbox.add("t/1", "event 2");
    EXPECT_EQ(outbox.depth(), 2);
    const auto entries = outbox.after(0, 10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].payload, "event 2");
}

TEST(Outbox, AStoreThatCannotBeOpenedSaysWhereAndWhatToDo)
{
    try {
        // The directory does not exist, so SQLite cannot create the file.
        SqliteHandle store("/nonexistent-directory/site.sqlite");
        FAIL() << "opened";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open the store "
                                                 "\"/nonexistent-directory/site.sqlite\""),
                  std::string::npos)
            << error.what();
        // The message must give both the quoted path and advice on what to check.
        EXPECT_NE(std::string(error.what()).find("check the directory exists"), std::string::npos);
    }
}

}  // namespace
