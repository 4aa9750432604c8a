/*
 * Keeps events in a SQLite table until acknowledged. add inserts a row and trims to the limit in
 * one transaction, after pages rows out in id order, and remove deletes an acknowledged row.
 * handedOver marks the rows that trimming must skip, and depth_ is counted once at construction
 * and then tracked through change counts.
 */
#include "mqtt/Outbox.h"

namespace {

SqliteHandle& withTables(SqliteHandle& store)
{
    store.execute(
        "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, topic TEXT NOT NULL, payload TEXT NOT NULL)");
    return store;
}

}  // namespace

// store_ is declared first, so withTables creates the table before the statements below are
// prepared against it.
Outbox::Outbox(SqliteHandle& store, long limit)
    : store_(withTables(store)),
      limit_(limit),
      insert_(store_, "INSERT INTO mqtt_outbox (topic, payload) VALUES (?1, ?2)"),
      dropOldest_(store_,
                  "DELETE FROM mqtt_outbox WHERE id IN "
                  "(SELECT id FROM mqtt_outbox WHERE id > ?2 ORDER BY id LIMIT ?1)"),
      select_(store_,
              "SELECT id, topic, payload FROM mqtt_outbox WHERE id > ?1 ORDER BY id LIMIT ?2"),
      delete_(store_, "DELETE FROM mqtt_outbox WHERE id = ?1")
{
    Statement count(store_, "SELECT COUNT(*) FROM mqtt_outbox");
    count.step();
    depth_ = static_cast<long>(count.integer(0));
}

void Outbox::add(const std::string& topic, const std::string& payload)
{
    Transaction transaction(store_);
    insert_.bind(1, topic).bind(2, payload).run();
    long excess = 0;
    // E.g. with limit 100 and depth 100, one row is asked for, the lowest id after handedOver_.
    // When fewer such rows exist, changes() reports fewer, and depth may stay above the limit.
    if (depth_ + 1 > limit_) {
        dropOldest_.bind(1, static_cast<std::int64_t>(depth_ + 1 - limit_)).bind(2, handedOver_);
        dropOldest_.run();
        excess = store_.changes();
    }
    transaction.commit();
    // Counters change only after the commit, so a throw leaves them as they were.
    depth_ += 1 - excess;
    if (excess > 0) {
        dropped_ += excess;
        dropPending_ = true;
    }
}

std::vector<OutboxEntry> Outbox::after(std::int64_t id, int count)
{
    std::vector<OutboxEntry> entries;
    ResetOnExit resetting(select_);
    select_.bind(1, id).bind(2, static_cast<std::int64_t>(count));
    while (select_.step()) {
        entries.push_back({select_.integer(0), select_.text(1), select_.text(2)});
    }
    return entries;
}

void Outbox::remove(std::int64_t id)
{
    delete_.bind(1, id).run();
    const long removed = store_.changes();
    // A missing id deletes nothing and leaves depth unchanged. Reaching zero lets the next
    // overflow be reported again.
    depth_ -= removed;
    if (depth_ == 0) {
        dropReported_ = false;
    }
}

bool Outbox::takeDropNotice()
{
    if (!dropPending_) {
        return false;
    }
    dropPending_ = false;
    if (dropReported_) {
        return false;
    }
    dropReported_ = true;
    return true;
}
