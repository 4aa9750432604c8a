// What outlets build on: the unit's snapshot after a cycle, the site's
// events on the subscriber's own thread, and register writes queued to a
// unit's line thread with their result.

#include "SiteTestSupport.h"
#include "site/Site.h"
#include "sim/RegisterNames.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every write in these tests carries this same origin, naming the command-line outlet.
const WriteOrigin kTestOrigin{WriteOutlet::CommandLine, "test"};


// Port 0 lets the simulator pick a free loopback port, read back with port(); passing a port lets
// a simulator start later on an address the site already polls. The WrongEcho case sets badEcho to
// get kWriteWrongEcho.
std::unique_ptr<Simulator> staticSimulator(int slave, bool badEcho = false, int port = 0)
{
    SimulatorOptions options;
    options.slave = slave;
    options.scenario = "static";
    options.badEcho = badEcho;
    auto simulator = std::make_unique<Simulator>(options);
    simulator->startTcp("127.0.0.1", port);
    return simulator;
}

// Collects events on the subscriber's thread.
struct EventLog {
    // Guards events, because add runs on each subscriber's delivery thread while of is called from
    // the test thread inside waitFor.
    std::mutex mutex;
    std::vector<SiteEvent> events;

    void add(const SiteEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    // Returns a filtered copy, so the caller can inspect it after the lock is released while more
    // events keep arriving.
    std::vector<SiteEvent> of(SiteEventKind kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SiteEvent> found;
        for (const SiteEvent& event : events) {
            if (event.kind == kind) {
                found.push_back(event);
            }
        }
        return found;
    }
};

}  // namespace

TEST(SiteSeam, CompletedCycleGivesSnapshotAndEvent)
{
    auto simulator = staticSimulator(4);
    // The raw value 231 must come back as 23.1 in the unit's JSON document under the field checked
    // below.
    simulator->unit().set(registerOfField("return_air_temp"), 231);
    // exampleUnit(7, 4) polls the simulator's slave 4 and reports as data id 7, the id later used
    // for events, snapshot and statistics; data id 8 names no unit.
    Site site(oneUnitSite(tcpLine(simulator->port()), exampleUnit(7, 4)), testPlugin());
    EventLog log;
    Subscription subscription =
        site.events().subscribe([&log](const SiteEvent& event) { log.add(event); });
    // Recorded so the second subscriber can tell whether it was called on the test thread.
    const std::thread::id testThread = std::this_thread::get_id();
    // Each subscriber has its own delivery thread: the second may run after
    // the first, so the test waits for both.
    enum Delivery { NotYet, Elsewhere, OnTestThread };
    // Atomic because it is written on the second subscriber's delivery thread and read on the test
    // thread.
    std::atomic<int> secondDelivery{NotYet};
    Subscription second = site.events().subscribe([&](const SiteEvent&) {
        secondDelivery = std::this_thread::get_id() != testThread ? Elsewhere : OnTestThread;
    });
    // Both subscriptions are made before start, so the first completed cycle's event reaches them.
    site.start();
    ASSERT_TRUE(waitFor([&] { return !log.of(SiteEventKind::CycleCompleted).empty(); }));
    ASSERT_TRUE(waitFor([&] { return secondDelivery != NotYet; }));
    site.stop();

    const SiteEvent event = log.of(SiteEventKind::CycleCompleted).front();
    EXPECT_EQ(event.dataId, 7u);
    EXPECT_EQ(event.unitName, "unit 7");
    ASSERT_TRUE(event.snapshot);
    EXPECT_EQ(event.snapshot->record.size(), 93u);
    EXPECT_TRUE(event.snapshot->online);
    EXPECT_GT(event.snapshot->completedAt.time_since_epoch().count(), 0);
    EXPECT_FLOAT_EQ(parseJson(event.snapshot->document)["回风温度"].asFloat(), 23.1f);
    // Shows the second subscriber ran on a delivery thread, not on the test thread.
    EXPECT_EQ(secondDelivery, Elsewhere);

    const UnitSnapshotPtr latest = site.snapshot(7);
    ASSERT_TRUE(latest);
    // The unit keeps cycling until stop, so the latest snapshot can be later than the first
    // event's, never earlier.
    EXPECT_GE(latest->completedCycles, event.snapshot->completedCycles);
    EXPECT_EQ(site.snapshot(8), nullptr);
    EXPECT_GE(site.statistics(7).completedCycles, 1u);
}

TEST(SiteSeam, AlarmRaisedThenClearedWithSince)
{
    auto simulator = staticSimulator(1);
    Site site(oneUnitSite(tcpLine(simulator->port()), exampleUnit(3, 1)), testPlugin());
    EventLog log;
    Subscription subscription =
        site.events().subscribe([&log](const SiteEvent& event) { log.add(event); });
    // The fault is set before start, so the first cycle already sees it and raises the alarm.
    simulator->unit().set(registerOfField("unit_fault"), 1);
    site.start();
    ASSERT_TRUE(waitFor([&] { return !log.of(SiteEventKind::AlarmRaised).empty(); }));
    const SiteEvent raised = log.of(SiteEventKind::AlarmRaised).front();
    EXPECT_EQ(raised.alarmId, "0153015001");
    EXPECT_EQ(raised.alarmName, "整机故障");
    const UnitSnapshotPtr during = site.snapshot(3);
    ASSERT_EQ(during->alarms.size(), 1u);
    EXPECT_EQ(during->alarms[0].id, "0153015001");
    // The alarm dates from the cycle that first saw it: its since equals that snapshot's
    // completion time.
    EXPECT_EQ(during->alarms[0].since, raised.snapshot->completedAt);

    // Clearing the register while the site still runs lets a later cycle publish AlarmCleared.
    simulator->unit().set(registerOfField("unit_fault"), 0);
    ASSERT_TRUE(waitFor([&] { return !log.of(SiteEventKind::AlarmCleared).empty(); }));
    site.stop();
    EXPECT_EQ(log.of(SiteEventKind::AlarmCleared).front().alarmId, "0153015001");
    EXPECT_TRUE(site.snapshot(3)->alarms.empty());
}

// One row per outcome: whether a simulator listens, whether it echoes writes wrongly, the values
// written from register 13, and the result code the callback must receive.
struct WriteCase {
    const char* name;
    bool simulatorRunning;
    bool badEcho;
    std::vector<std::uint16_t> values;
    int expected;
};

// Lets gtest name a failing case by its name rather than its bytes.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class QueuedWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(QueuedWrite, ResultReachesTheCallback)
{
    const WriteCase& c = GetParam();
    std::unique_ptr<Simulator> simulator;
    // With no simulator, the line's connections fail, so the write ends as kWriteNoAnswer.
    int port = unusedPort();
    if (c.simulatorRunning) {
        simulator = staticSimulator(1, c.badEcho);
        port = simulator->port();
    }
    Site site(oneUnitSite(tcpLine(port, 100), exampleUnit(5, 1, 0.2)), testPlugin());
    site.start();
    std::promise<int> result;
    // Atomic because the callback sets it on the line thread.
    std::atomic<bool> onLineThread{false};
    const std::thread::id testThread = std::this_thread::get_id();
    // queueWrite is truthy when the write is accepted; the callback later receives the result
    // code.
    ASSERT_TRUE(site.queueWrite(5, RegisterWrite{13, c.values}, kTestOrigin, [&](int value) {
        onLineThread = std::this_thread::get_id() != testThread;
        result.set_value(value);
    }));
    auto future = result.get_future();
    // Bounded wait, so a callback that never comes fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expected);
    EXPECT_TRUE(onLineThread);
    if (c.simulatorRunning && !c.badEcho) {
        // Only register 13 is checked; for the multiple write {85, 1} that is its first value, 85.
        EXPECT_EQ(simulator->unit().get(13), c.values.front());
    }
    // Data id 99 names no unit, so the write is refused at once.
    EXPECT_FALSE(site.queueWrite(99, RegisterWrite{13, {1}}, kTestOrigin, [](int) {}));
}

INSTANTIATE_TEST_SUITE_P(
    Results, QueuedWrite,
    ::testing::Values(WriteCase{"SingleAcknowledged", true, false, {170}, kWriteAcknowledged},
                      WriteCase{"MultipleAcknowledged", true, false, {85, 1}, kWriteAcknowledged},
                      WriteCase{"WrongEcho", true, true, {170}, kWriteWrongEcho},
                      WriteCase{"NoUnit", false, false, {170}, kWriteNoAnswer}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(SiteSeam, WriteQueuedAtStopStillGetsAnAnswer)
{
    Site site(oneUnitSite(tcpLine(unusedPort(), 100), exampleUnit(5, 1)), testPlugin());
    std::promise<int> result;
    ASSERT_TRUE(site.queueWrite(5, RegisterWrite{13, {170}}, kTestOrigin,
                                [&](int value) { result.set_value(value); }));
    site.stop();  // never started: the write is answered as not carried out
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), kWriteNoAnswer);
    // After stop no write is accepted, even for a unit the site knows.
    EXPECT_FALSE(site.queueWrite(5, RegisterWrite{13, {170}}, kTestOrigin, [](int) {}));
}

// A range the site file declares for a register holds for every outlet:
// the site refuses a value outside it before the line hears of it, in a
// multiple write too, and lets the rest through.
TEST(SiteSeam, WritesOutsideADeclaredRangeAreRefusedWithTheReason)
{
    const std::unique_ptr<Simulator> simulator = staticSimulator(1, false);
    UnitLayout unit = exampleUnit(5, 1, 0.2);
    unit.writable = {1, 13};
    WritableRange power;
    power.address = 13;
    power.name = "unit on/off";
    power.values = {85, 170};
    unit.ranges = {power};
    Site site(oneUnitSite(tcpLine(simulator->port(), 100), unit), testPlugin());
    site.start();
    // The second case starts at 12, so its second value 0 lands on register 13; the whole write is
    // refused on that value, and the reason names register 13.
    const struct {
        RegisterWrite write;
        std::string refusal;
    } refused[] = {
        {RegisterWrite{13, {100}}, "register 13 (unit on/off) takes only 85, 170, not 100"},
        {RegisterWrite{12, {0, 0}}, "register 13 (unit on/off) takes only 85, 170, not 0"},
    };
    for (const auto& each : refused) {
        // A refused write must never reach its callback; ADD_FAILURE reports one that does.
        const WriteQueueing queued = site.queueWrite(5, each.write, kTestOrigin, [](int) {
            ADD_FAILURE() << "a refused write is never answered";
        });
        EXPECT_FALSE(queued);
        // A refused WriteQueueing tests false and carries the reason as text.
        EXPECT_EQ(queued.refusal, each.refusal);
    }
    std::promise<int> result;
    ASSERT_TRUE(site.queueWrite(5, RegisterWrite{13, {85}}, kTestOrigin,
                                [&](int value) { result.set_value(value); }));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), kWriteAcknowledged);
    site.stop();
    EXPECT_EQ(simulator->unit().get(13), 85);
    EXPECT_EQ(simulator->unit().get(12), 0) << "nothing of the refused writes reached the unit";
}

// Writes to a unit that never answers: those queued before it was
// announced disconnected are answered (not sent once it is); after, each
// is refused at once with the reason.
TEST(SiteSeam, WritesToAUnitAnnouncedDisconnectedAreRefused)
{
    // No unit answers on the unused port, and the 0.05 interval makes the failing cycles come
    // quickly.
    Site site(oneUnitSite(tcpLine(unusedPort(), 100), exampleUnit(5, 1, 0.05)), testPlugin());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> results;
    bool disconnected = false;
    Subscription subscription = site.events().subscribe([&](const SiteEvent& event) {
        if (event.kind == SiteEventKind::UnitDisconnected) {
            std::lock_guard<std::mutex> lock(mutex);
            disconnected = true;
            changed.notify_all();
        }
    });
    // Queued before start, these writes wait on the line while it first fails to reach the unit.
    constexpr std::size_t kBefore = 3;
    for (std::size_t i = 0; i < kBefore; ++i) {
        ASSERT_TRUE(site.queueWrite(5, RegisterWrite{13, {170}}, kTestOrigin, [&](int result) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(result);
            changed.notify_all();
        }));
    }
    site.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for both the disconnect event and an answer to each of the three writes.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return disconnected && results.size() == kBefore;
        }));
        for (int result : results) {
            // Depending on when each write was taken, it ends either as no answer or as not sent.
            EXPECT_TRUE(result == kWriteNoAnswer || result == kWriteNotSent) << result;
        }
    }
    const WriteQueueing refused = site.queueWrite(5, RegisterWrite{13, {170}}, kTestOrigin, [](int) {});
    EXPECT_FALSE(refused);
    // rfind at position 0 checks only the prefix, since the detail in parentheses varies.
    EXPECT_EQ(refused.refusal.rfind("unit 5 is disconnected (", 0), 0u) << refused.refusal;
    EXPECT_NE(refused.refusal.find("; the write is not sent"), std::string::npos)
        << refused.refusal;
}

TEST(SiteSeam, UnitAnnouncedDisconnectedThenConnected)
{
    // The port is reserved so that a simulator can be started on it later, letting the same unit
    // come back.
    const int port = unusedPort();
    Site site(oneUnitSite(tcpLine(port, 100), exampleUnit(9, 1, 0.05)), testPlugin());
    EventLog log;
    Subscription subscription =
        site.events().subscribe([&log](const SiteEvent& event) { log.add(event); });
    site.start();
    ASSERT_TRUE(waitFor([&] { return !log.of(SiteEventKind::UnitDisconnected).empty(); }));
    EXPECT_FALSE(site.snapshot(9)->online);
    EXPECT_FALSE(log.of(SiteEventKind::UnitDisconnected).front().detail.empty());
    // The test expects at least three failed cycles by the time the disconnection is announced.
    EXPECT_GE(site.statistics(9).failedCycles, 3u);

    // Once the simulator answers on the same port, a later cycle succeeds and UnitConnected is
    // published.
    auto simulator = staticSimulator(1, false, port);
    ASSERT_TRUE(waitFor([&] { return !log.of(SiteEventKind::UnitConnected).empty(); }));
    site.stop();
    EXPECT_TRUE(site.snapshot(9)->online);
    // The several failed cycles count as one disconnection.
    EXPECT_EQ(site.statistics(9).disconnections, 1u);
}

TEST(SiteEventsQueue, SlowSubscriberNeitherBlocksPublisherNorOthers)
{
    SiteEvents events;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fastCount{0};
    // The slow subscriber blocks in its callback until released, with a queue of 4.
    Subscription slow = events.subscribe([released](const SiteEvent&) { released.wait(); }, 4);
    Subscription fast = events.subscribe([&](const SiteEvent&) { ++fastCount; });
    // Publish must return without waiting on the slow subscriber; otherwise this loop would stall.
    for (int i = 0; i < 100; ++i) {
        events.publish(SiteEvent{});
    }
    EXPECT_TRUE(waitFor([&] { return fastCount == 100; }));
    // The slow one holds one event in hand and four queued: the rest are lost to it alone.
    EXPECT_GE(slow.dropped(), 95u - 1u);
    EXPECT_EQ(fast.dropped(), 0u);
    // Lets the slow callback return, so its delivery thread is not left waiting when the
    // subscriptions go out of scope.
    release.set_value();
}
