// The informs' queue in a real SQLite store: order, the bound per receiver
// (the oldest dropped and counted, never the one on its way), the receivers
// no longer configured, and that it all survives the store being opened again.

#include "E2eSupport.h"
#include "snmp/InformQueue.h"

#include <gtest/gtest.h>

namespace {

// Only the sequence changes between calls, so it is what shows the order in which informs come
// back.
SnmpNotification raised(std::int64_t sequence)
{
    SnmpNotification notification;
    notification.dataId = 4;
    notification.alarmId = "0153019001";
    notification.alarmName = "过滤器堵塞";
    notification.sequence = sequence;
    notification.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766000000123));
    return notification;
}

// The loop takes the oldest inform and removes it by its id until none is left. It returns the
// receiver's sequences in queue order and leaves that receiver's queue empty.
std::vector<std::int64_t> drain(InformQueue& queue, const std::string& receiver)
{
    std::vector<std::int64_t> sequences;
    while (auto next = queue.oldest(receiver)) {
        sequences.push_back(next->notification.sequence);
        queue.remove(receiver, next->id);
    }
    return sequences;
}

TEST(InformQueue, KeepsEachReceiversInformsInOrderAcrossAReopenedStore)
{
    ScratchDir scratch;
    const std::string path = scratch.file("history.sqlite");
    {
        SqliteHandle store(path);
        InformQueue queue(store, 100);
        for (std::int64_t sequence = 1; sequence <= 3; ++sequence) {
            // The third argument is the id of an inform to spare from dropping; these adds pass 0.
            queue.add("a", raised(sequence), 0);
        }
        queue.add("b", raised(9), 0);
        EXPECT_EQ(queue.depth(), 4);
    }
    SqliteHandle store(path);
    InformQueue queue(store, 100);
    EXPECT_EQ(queue.depth(), 4);
    EXPECT_EQ(queue.depth("a"), 3);
    EXPECT_EQ(queue.depth("b"), 1);
    const auto first = queue.oldest("a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->notification.alarmName, "过滤器堵塞");
    EXPECT_EQ(first->notification.time, raised(1).time);
    EXPECT_EQ(drain(queue, "a"), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(drain(queue, "b"), (std::vector<std::int64_t>{9}));
    EXPECT_EQ(queue.depth(), 0);
}

TEST(InformQueue, BeyondItsLimitDropsTheOldestButNotTheOneOnItsWay)
{
    ScratchDir scratch;
    SqliteHandle store(scratch.file("history.sqlite"));
    InformQueue queue(store, 3);
    queue.add("a", raised(1), 0);
    // With a bound of 3 and inform 1 in flight, adding 2 to 6 drops 2, then 3, then 4, always the
    // oldest except 1. That leaves 1, 5 and 6, with three dropped.
    const std::int64_t inFlight = queue.oldest("a")->id;
    for (std::int64_t sequence = 2; sequence <= 6; ++sequence) {
        queue.add("a", raised(sequence), inFlight);
    }
    // Receiver b's add drops nothing from a, which brings the total depth to 4.
    queue.add("b", raised(7), 0);  // another receiver's bound is its own
    EXPECT_EQ(queue.dropped(), 3);
    EXPECT_EQ(queue.dropped("a"), 3);
    EXPECT_EQ(queue.dropped("b"), 0);
    EXPECT_EQ(queue.depth(), 4);
    EXPECT_EQ(queue.depth("a"), 3);
    EXPECT_EQ(drain(queue, "a"), (std::vector<std::int64_t>{1, 5, 6}));
    EXPECT_EQ(drain(queue, "b"), (std::vector<std::int64_t>{7}));
}

TEST(InformQueue, ForgetsReceiversNoLongerConfigured)
{
    ScratchDir scratch;
    SqliteHandle store(scratch.file("history.sqlite"));
    InformQueue queue(store, 10);
    queue.add("kept", raised(1), 0);
    queue.add("gone", raised(2), 0);
    queue.add("gone", raised(3), 0);
    // keepOnly returns how many informs it removed, here the two queued for "gone".
    EXPECT_EQ(queue.keepOnly({"kept"}), 2);
    EXPECT_EQ(queue.depth(), 1);
    EXPECT_FALSE(queue.oldest("gone"));
    EXPECT_EQ(drain(queue, "kept"), (std::vector<std::int64_t>{1}));
}

}  // namespace
