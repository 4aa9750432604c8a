// History in SQLite: every completed cycle is stored, the newest record of
// each unit comes back at the next start (and is not stored again), a
// record of the wrong length is skipped, old rows are pruned in batches,
// and a store that cannot be used is a clear error.

#include "SiteTestSupport.h"
#include "apps/ExitStatus.h"
#include "sim/RegisterNames.h"
#include "sim/Simulator.h"
#include "site/HistoryPruner.h"
#include "site/HistoryStore.h"
#include "site/Site.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fixture giving each test an empty directory of its own, with the history store's path inside it;
// the site built by siteOn and the rows helper both use that path, so what one site writes is what
// the next one or the checks read.
class SiteHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process ID and the running test's name go into the directory name, so two test
        // processes at once, or two tests in one process, do not open the same SQLite file.
        directory_ = fs::temp_directory_path() /
                     ("quorlax-site-history-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
        // Only the path is set here; tests that need the file to hold something before the store
        // opens it (an older layout, plain text) write it themselves first.
        storePath_ = (directory_ / "history.sqlite").string();
    }
    // remove_all also takes away whatever a parameterised case put at the store's path, such as a
    // directory.
    void TearDown() override { fs::remove_all(directory_); }

    // One line to the given TCP port with one unit of data ID 21, its history at the fixture's
    // store; given unusedPort(), nothing answers, so whatever the site shows for unit 21 can only
    // have come from the store.
    SiteLayout siteOn(int port)
    {
        SiteLayout layout;
        layout.name = "history";
        layout.historyPath = storePath_;
        LineLayout line = tcpLine(port, 100);
        line.units.push_back(exampleUnit(21, 1, 0.05));
        layout.lines.push_back(line);
        return layout;
    }

    // Opens a new HistoryStore on each call, so the count reflects what has been committed to the
    // file by then, and takes the row count of the unit from units(); a unit with no rows at all
    // gives 0.
    std::int64_t rows(unsigned int dataId)
    {
        HistoryStore store(storePath_, true);
        for (const StoredUnit& unit : store.units()) {
            if (unit.dataId == dataId) {
                return unit.count;
            }
        }
        return 0;
    }

    fs::path directory_;
    std::string storePath_;
};

// A static-scenario simulator serving Modbus over loopback; port 0 lets the system choose a free
// port, read back through port(). It is returned by pointer so a test can reset it and take the
// unit away mid-test.
std::unique_ptr<Simulator> simulator()
{
    SimulatorOptions options;
    options.scenario = "static";
    auto made = std::make_unique<Simulator>(options);
    made->startTcp("127.0.0.1", 0);
    return made;
}

}  // namespace

TEST_F(SiteHistoryTest, EveryCompletedCycleIsStoredAndComesBackAtStart)
{
    auto unit = simulator();
    // A fixed register value, so the record compared after the restart is one this unit actually
    // produced.
    unit->unit().set(registerOfField("return_air_temp"), 245);
    UnitSnapshotPtr last;
    {
        Site site(siteOn(unit->port()), testPlugin());
        site.start();
        // Five cycles or more, so several rows exist and newest() has to pick the last of them.
        ASSERT_TRUE(waitFor([&] { return site.statistics(21).completedCycles >= 5; }));
        // Stopped before the snapshot and the counts are read, so no cycle completes in between
        // and both describe the same last cycle.
        site.stop();
        last = site.snapshot(21);
        const UnitStatistics counts = site.statistics(21);
        // Written equals completed and none failed, and the store's row count matches too: each
        // completed cycle left exactly one row.
        EXPECT_EQ(counts.historyWritten, counts.completedCycles);
        EXPECT_EQ(counts.historyFailed, 0u);
        EXPECT_EQ(rows(21), static_cast<std::int64_t>(counts.completedCycles));
    }
    HistoryStore store(storePath_, true);
    // Asked for a count of 1, newest() gives a single entry out of five or more rows, and it must
    // be the snapshot's last record.
    const auto newest = store.newest(21, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].record, last->record);
    // Compared at millisecond precision, since the store keeps completion times in milliseconds.
    EXPECT_EQ(HistoryStore::fromMs(newest[0].completedMs),
              std::chrono::time_point_cast<std::chrono::milliseconds>(last->completedAt));
    const std::int64_t stored = rows(21);

    // Restarted with its unit gone: what it shows can only come from the store.
    // A second later, so the time of the restart differs from the stored one.
    unit.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The snapshot is taken right after start, before any poll of the absent port could end, so
    // the restored record must already be in place once start() returns.
    Site restarted(siteOn(unusedPort()), testPlugin());
    restarted.start();
    const UnitSnapshotPtr first = restarted.snapshot(21);
    restarted.stop();
    ASSERT_TRUE(first->hasData());
    EXPECT_TRUE(first->fromHistory);
    // The values and the time they were stored with, not the time of the restart.
    EXPECT_EQ(first->record, last->record);
    EXPECT_EQ(first->document, last->document);
    // The restored time goes back to exactly the stored milliseconds, not to a time near the
    // restart.
    EXPECT_EQ(HistoryStore::toMs(first->completedAt), newest[0].completedMs);
    EXPECT_EQ(rows(21), stored);  // not stored a second time
}

TEST_F(SiteHistoryTest, FirstReplyAfterARestartIsNotTakenForTheStoredValues)
{
    auto unit = simulator();
    {
        Site site(siteOn(unit->port()), testPlugin());
        site.start();
        // The first site stores at least two cycles and is destroyed at the end of this block,
        // before the second one opens the same store.
        ASSERT_TRUE(waitFor([&] { return site.statistics(21).completedCycles >= 2; }));
    }
    Site restarted(siteOn(unit->port()), testPlugin());
    std::mutex mutex;
    std::vector<UnitSnapshotPtr> completions;
    // Subscribed before start(), so the event for the restored snapshot, the first one delivered,
    // is not missed.
    Subscription subscription = restarted.events().subscribe([&](const SiteEvent& event) {
        if (event.kind == SiteEventKind::CycleCompleted) {
            // The callback runs on the site's threads while the test thread reads the vector,
            // hence the mutex on both sides.
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back(event.snapshot);
        }
    });
    restarted.start();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // Three events: the restored one and two live cycles.
        return completions.size() >= 3;
    }));
    restarted.stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(completions[0]->fromHistory);
    // The restored snapshot counts as cycle 0, so it does not shift the numbering of the live
    // cycles that follow.
    EXPECT_EQ(completions[0]->completedCycles, 0);
    // The first polled cycle is a live one, numbered 1.
    EXPECT_FALSE(completions[1]->fromHistory);
    EXPECT_EQ(completions[1]->completedCycles, 1);
    EXPECT_FALSE(completions[2]->fromHistory);
    EXPECT_EQ(completions[2]->completedCycles, 2);
}

TEST_F(SiteHistoryTest, AStoreMadeBeforeActiveAlarmsWereKeptIsReadAndThenKeepsThem)
{
    // A store as made before it kept active alarms: the records alone.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storePath_.c_str(), &db), SQLITE_OK);
        // Raw SQL builds only the records table, with one row for unit 21 holding a one-byte
        // record; there is no table of active alarms.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE records (data_id INTEGER NOT NULL, completed_ms "
                               "INTEGER NOT NULL, record BLOB NOT NULL);"
                               "INSERT INTO records VALUES (21, 1000, x'00');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // Opened on the older file, the store still lists the unit and gives an empty alarm list
        // instead of an error.
        HistoryStore reader(storePath_, true);
        ASSERT_EQ(reader.units().size(), 1u);
        EXPECT_TRUE(reader.activeAlarms(21).empty());
    }
    // A fixed time in milliseconds, taken through fromMs so the value read back can be compared
    // exactly.
    const auto since = HistoryStore::fromMs(1765781333120);
    {
        HistoryStore writer(storePath_);
        std::string error;
        // Each alarm is given as id, name, since, value, limit, the order checked below; the
        // second alarm, for unit 22, leaves value and limit out. On failure, error carries the
        // reason, printed with the assertion.
        ASSERT_TRUE(writer.keepActiveAlarms(
            21, {{"0151011001001", "回风温度 above 28 (level 3)", since, "30.5", "28"}}, error))
            << error;
        ASSERT_TRUE(writer.keepActiveAlarms(
            22, {{"0153015001", "整机故障", since}}, error)) << error;
    }
    // A new store object on the same file, so the alarms read come from the file and not from the
    // writer.
    HistoryStore again(storePath_);
    const auto kept = again.activeAlarms(21);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, "0151011001001");
    EXPECT_EQ(kept[0].name, "回风温度 above 28 (level 3)");
    EXPECT_EQ(kept[0].since, since);
    EXPECT_EQ(kept[0].value, "30.5");
    EXPECT_EQ(kept[0].limit, "28");
    // Replaced as a whole: a cleared alarm is gone, another unit's stay.
    std::string error;
    // An empty list for unit 21 replaces its alarms with none, while unit 22's row is left alone.
    ASSERT_TRUE(again.keepActiveAlarms(21, {}, error)) << error;
    EXPECT_TRUE(again.activeAlarms(21).empty());
    EXPECT_EQ(again.activeAlarms(22).size(), 1u);
}

TEST_F(SiteHistoryTest, StoredRecordOfWrongLengthIsSkipped)
{
    std::vector<unsigned char> good;
    {
        auto unit = simulator();
        Site site(siteOn(unit->port()), testPlugin());
        site.start();
        ASSERT_TRUE(waitFor([&] { return site.statistics(21).completedCycles >= 1; }));
        site.stop();
        // A record from a real cycle, of the length the site expects.
        good = site.snapshot(21)->record;
    }
    {
        HistoryStore store(storePath_);
        std::string error;
        // One byte short: a record of 93 bytes becomes 92, the numbers in the message checked
        // below.
        const std::vector<unsigned char> cut(good.begin(), good.end() - 1);
        // Stamped a second in the future, so the short row is unit 21's newest and the first one
        // the restarted site would try.
        ASSERT_TRUE(store.append(21, HistoryStore::toMs(std::chrono::system_clock::now()) + 1000,
                                 cut.data(), cut.size(), error));
    }
    std::ostringstream diagnostics;
    SiteOptions options;
    // Diagnostics go to a string stream so the skip message can be searched.
    options.diagnostics = &diagnostics;
    Site restarted(siteOn(unusedPort()), testPlugin(), options);
    restarted.start();
    const UnitSnapshotPtr first = restarted.snapshot(21);
    restarted.stop();
    EXPECT_NE(diagnostics.str().find("has 92 bytes, not 93; it is skipped"), std::string::npos)
        << diagnostics.str();
    ASSERT_TRUE(first->hasData());
    // After skipping the short row the site falls back to the newest row of the right length, the
    // one the first site stored last.
    EXPECT_EQ(first->record, good);
}

TEST_F(SiteHistoryTest, PruneDeletesOnlyOldRowsInBatches)
{
    const auto now = std::chrono::system_clock::now();
    // The content of the record does not matter to pruning; only its time does.
    const std::vector<unsigned char> record(93, 7);
    // Two full batches and 17 rows more, so the pruning needs three batches, the last a partial
    // one; a count that stops after the first batch would come out short.
    const int old = HistoryPruner::kBatch * 2 + 17;
    {
        HistoryStore store(storePath_);
        std::string error;
        for (int i = 0; i < old; ++i) {
            // Forty days old; adding i keeps each row's time distinct.
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(now - std::chrono::hours(24 * 40)) + i,
                                     record.data(), record.size(), error));
        }
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(now) + i, record.data(),
                                     record.size(), error));
        }
    }
    // With the cut-off at thirty days, every 40-day-old row goes and the five recent ones stay;
    // prune returns how many rows it deleted.
    EXPECT_EQ(HistoryPruner::prune(storePath_, now - std::chrono::hours(24 * 30)), old);
    EXPECT_EQ(rows(1), 5);
}

// keepDays counts days: with 2, a record of yesterday stays and one of
// three days ago goes, at the pruner's first pass.
TEST_F(SiteHistoryTest, RetentionKeepsTheDaysItIsGiven)
{
    const auto now = std::chrono::system_clock::now();
    const std::vector<unsigned char> record(93, 7);
    {
        HistoryStore store(storePath_);
        std::string error;
        for (int i = 0; i < 3; ++i) {
            // Three rows each at 72, 30 and 2 hours old, nine in all; with two days kept (48
            // hours) only the three at 72 hours are older, so 3 go and 6 stay.
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(now - std::chrono::hours(72)) + i,
                                     record.data(), record.size(), error));
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(now - std::chrono::hours(30)) + i,
                                     record.data(), record.size(), error));
            ASSERT_TRUE(store.append(1, HistoryStore::toMs(now - std::chrono::hours(2)) + i,
                                     record.data(), record.size(), error));
        }
    }
    // The pruner runs its pass on its own, and deleted() reports how many rows it has removed so
    // far.
    HistoryPruner pruner(storePath_, 2);
    ASSERT_TRUE(waitFor([&] { return pruner.deleted() >= 3; }, std::chrono::seconds(30)));
    // A short wait more, so a pass that went on to delete recent rows would show up as a count
    // above 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pruner.deleted(), 3);
    EXPECT_EQ(rows(1), 6);
}

// name picks the setup in the test and names the case; what is a text the error must contain.
struct BadStore {
    const char* name;
    const char* what;  // what the message must say
};

// Lets googletest print a case by its name instead of the struct's bytes.
void PrintTo(const BadStore& bad, std::ostream* out) { *out << bad.name; }

class UnusableStore : public SiteHistoryTest, public ::testing::WithParamInterface<BadStore> {};

TEST_P(UnusableStore, IsAnErrorAtStart)
{
    // The cases either change the path or put something unusable at the fixture's path.
    std::string path = storePath_;
    const std::string name = GetParam().name;
    if (name == "DirectoryMissing") {
        // The directory holding the store is never created.
        path = (directory_ / "missing" / "history.sqlite").string();
    } else if (name == "IsADirectory") {
        // A directory sits where the store file should be.
        fs::create_directories(path);
    } else if (name == "NotADatabase") {
        // An ordinary text file at the store's path.
        std::ofstream(path) << "these are not the rows you are looking for\n";
    }
    SiteLayout layout = siteOn(unusedPort());
    layout.historyPath = path;
    // The error must come out of the Site constructor: FAIL() runs only if construction succeeds.
    try {
        Site site(layout, testPlugin());
        FAIL() << "accepted";
    } catch (const InputError& error) {
        // An input error maps to the exit status for bad input, so the program ends with that
        // status.
        EXPECT_EQ(exitStatusOf(error), kExitBadInput);
        const std::string message = error.what();
        // The message names both the store path and the cause given in the case.
        EXPECT_NE(message.find("history store " + path), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().what), std::string::npos) << message;
    }
}

// The fourth argument names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Stores, UnusableStore,
                         ::testing::Values(BadStore{"DirectoryMissing", "cannot open"},
                                           BadStore{"IsADirectory", "cannot open"},
                                           BadStore{"NotADatabase", "not a database"}),
                         [](const ::testing::TestParamInfo<BadStore>& info) {
                             return std::string(info.param.name);
                         });
