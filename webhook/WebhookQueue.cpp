/*
 * Keeps every receiver's pending events as rows of one shared table, told apart by the receiver
 * text and ordered by the autoincrement id, so oldest first means id order. depth_ is the row
 * count, loaded at construction and then kept in step by add and remove through the store's change
 * count. delivering_ holds the id that front last handed out, so that add's trimming never deletes
 * it.
 */
#include "webhook/WebhookQueue.h"

namespace {

SqliteHandle& withQueueTable(SqliteHandle& store)
{
    // It runs from the initialiser list, before the Statement members below are prepared against
    // the table and index it creates.
    store.execute(
        "CREATE TABLE IF NOT EXISTS webhook_queue ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, receiver TEXT NOT NULL,"
        " payload TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS webhook_queue_receiver ON webhook_queue (receiver, id)");
    return store;
}

}  // namespace

WebhookQueue::WebhookQueue(SqliteHandle& store, std::string receiver, long limit)
    : store_(withQueueTable(store)),
      receiver_(std::move(receiver)),
      limit_(limit),
      insert_(store_, "INSERT INTO webhook_queue (receiver, payload) VALUES (?1, ?2)"),
      dropOldest_(store_,
                  "DELETE FROM webhook_queue WHERE id IN (SELECT id FROM webhook_queue "
                  "WHERE receiver = ?1 AND id != ?3 ORDER BY id LIMIT ?2)"),
      front_(store_,
             "SELECT id, payload FROM webhook_queue WHERE receiver = ?1 ORDER BY id LIMIT 1"),
      delete_(store_, "DELETE FROM webhook_queue WHERE id = ?1")
{
    Statement count(store_, "SELECT COUNT(*) FROM webhook_queue WHERE receiver = ?1");
    count.bind(1, receiver_);
    count.step();
    depth_ = static_cast<long>(count.integer(0));
}

void WebhookQueue::add(const std::string& payload)
{
    Transaction transaction(store_);
    insert_.bind(1, receiver_).bind(2, payload).run();
    long excess = 0;
    // Example: with limit 3 and depth 3, the insert makes 4 rows, so 1 oldest row is deleted. ?3
    // spares the front being delivered; when there is none it is 0, which no autoincrement id
    // equals.
    if (depth_ + 1 > limit_) {
        dropOldest_.bind(1, receiver_)
            .bind(2, static_cast<std::int64_t>(depth_ + 1 - limit_))
            .bind(3, delivering_);
        dropOldest_.run();
        // Only rows from the delete are counted here, because changes() reports the last
        // statement.
        excess = store_.changes();
    }
    transaction.commit();
    // The counters change only after the commit, so an add that throws leaves them as they were.
    depth_ += 1 - excess;
    dropped_ += excess;
}

std::optional<QueuedEvent> WebhookQueue::front()
{
    ResetOnExit resetting(front_);
    front_.bind(1, receiver_);
    if (!front_.step()) {
        // An empty queue means nothing is being delivered, so trimming may take any row.
        delivering_ = 0;
        return std::nullopt;
    }
    QueuedEvent event{front_.integer(0), front_.text(1)};
    delivering_ = event.id;
    return event;
}

void WebhookQueue::remove(std::int64_t id)
{
    delete_.bind(1, id).run();
    // changes() is 0 when the id was already gone, so depth_ is not lowered twice.
    depth_ -= store_.changes();
    if (id == delivering_) {
        delivering_ = 0;
    }
}
