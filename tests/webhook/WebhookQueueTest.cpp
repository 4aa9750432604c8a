// A receiver's durable queue in a real SQLite file: in order across
// reopening, each receiver's own, bounded by dropping the oldest (never the
// one being delivered), and unchanged when the store is locked.

#include "E2eSupport.h"
#include "webhook/WebhookQueue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

std::vector<std::string> payloads(WebhookQueue& queue)
{
    std::vector<std::string> seen;
    // front() only reads the head of the queue. Removing by id is what advances it, so this loop
    // empties the queue.
    while (const auto next = queue.front()) {
        seen.push_back(next->payload);
        queue.remove(next->id);
    }
    return seen;
}

// Two receivers share one store, each queue keyed by its URL. The removal of "a1" must still hold
// after the store is closed and reopened.
TEST(WebhookQueue, EachReceiverHasItsOwnEventsInOrderAcrossReopening)
{
    ScratchDir scratch;
    const std::string path = scratch.file("history.sqlite");
    {
        SqliteHandle store(path);
        WebhookQueue first(store, "https://a/", 100);
        WebhookQueue second(store, "https://b/", 100);
        first.add("a1");
        second.add("b1");
        first.add("a2");
        first.add("a3");
        const auto taken = first.front();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->payload, "a1");
        first.remove(taken->id);
        EXPECT_EQ(first.depth(), 2);
        EXPECT_EQ(second.depth(), 1);
    }
    SqliteHandle store(path);
    WebhookQueue first(store, "https://a/", 100);
    WebhookQueue second(store, "https://b/", 100);
    EXPECT_EQ(first.depth(), 2);
    EXPECT_EQ(payloads(first), (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(payloads(second), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(first.depth(), 0);
}

TEST(WebhookQueue, AFullQueueDropsItsOldestButNeverTheOneBeingDelivered)
{
    struct Case {
        const char* name;
        // With a limit of 3, six events are added and three must be dropped. With nothing handed
        // out, the oldest go: e1 to e3, keeping e4 to e6. When e1 has been handed out by front(),
        // it is skipped, so e2 to e4 go and e1, e5, e6 remain.
        bool delivering;  // the front was handed out before the queue filled
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"nothing handed out", false, {"e4", "e5", "e6"}},
        {"the front handed out", true, {"e1", "e5", "e6"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ScratchDir scratch;
        SqliteHandle store(scratch.file("history.sqlite"));
        WebhookQueue queue(store, "https://a/", 3);
        queue.add("e1");
        if (each.delivering) {
            ASSERT_EQ(queue.front()->payload, "e1");
        }
        for (const char* payload : {"e2", "e3", "e4", "e5", "e6"}) {
            queue.add(payload);
        }
        EXPECT_EQ(queue.depth(), 3);
        EXPECT_EQ(queue.dropped(), 3);
        EXPECT_EQ(payloads(queue), each.kept);
    }
}

TEST(WebhookQueue, AStoreLockedByAnotherProgramChangesNothing)
{
    ScratchDir scratch;
    const std::string path = scratch.file("history.sqlite");
    SqliteHandle store(path);
    WebhookQueue queue(store, "https://a/", 100);
    queue.add("e1");
    // A 50 ms busy time-out makes the add under the lock fail quickly instead of waiting.
    sqlite3_busy_timeout(store.raw(), 50);
    {
        SqliteHandle other(path);
        other.execute("BEGIN EXCLUSIVE");
        // A failed add throws StoreError and leaves the depth at 1. The same queue works again
        // after the COMMIT.
        try {
            queue.add("e2");
            FAIL() << "stored in a locked store";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.reason(), "database is locked");
        }
        EXPECT_EQ(queue.depth(), 1);
        other.execute("COMMIT");
    }
    queue.add("e2");
    EXPECT_EQ(payloads(queue), (std::vector<std::string>{"e1", "e2"}));
}

}  // namespace
