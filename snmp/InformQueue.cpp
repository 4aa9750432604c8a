/*
 * Keeps SNMP informs per receiver in a SQLite table, reusing prepared statements across calls and
 * keeping in-memory counts alongside. The constructor creates the table if needed and seeds each
 * receiver's depth from the rows already there; dropped counts start at zero on each run. add
 * inserts a row and trims any excess over the limit in one transaction. oldest gives the next
 * inform to send, and remove deletes it by id. The depth counters follow the rows each statement
 * changed, as reported by changes().
 */
#include "snmp/InformQueue.h"


namespace {

SqliteHandle& withInformTables(SqliteHandle& store)
{
    // The index on (receiver, id) serves the per-receiver count, the oldest-first lookup and the
    // drop query.
    store.execute("CREATE TABLE IF NOT EXISTS snmp_informs ("
                  " id INTEGER PRIMARY KEY AUTOINCREMENT, receiver TEXT NOT NULL,"
                  " kind INTEGER NOT NULL, data_id INTEGER NOT NULL, alarm_id TEXT NOT NULL,"
                  " alarm_name TEXT NOT NULL, value TEXT NOT NULL, sequence INTEGER NOT NULL,"
                  " time_ms INTEGER NOT NULL);"
                  "CREATE INDEX IF NOT EXISTS snmp_informs_receiver ON snmp_informs (receiver, id)");
    return store;
}

// Times are stored as whole milliseconds since the epoch; oldest turns them back, so any finer
// part is lost.
std::int64_t millisecondsOf(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

InformQueue::InformQueue(SqliteHandle& store, long limitPerReceiver)
    : store_(withInformTables(store)),
      limit_(limitPerReceiver),
      insert_(store_, "INSERT INTO snmp_informs (receiver, kind, data_id, alarm_id, alarm_name,"
                      " value, sequence, time_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
      countOf_(store_, "SELECT COUNT(*) FROM snmp_informs WHERE receiver = ?1"),
      dropOldest_(store_, "DELETE FROM snmp_informs WHERE id IN (SELECT id FROM snmp_informs"
                          " WHERE receiver = ?1 AND id <> ?3 ORDER BY id LIMIT ?2)"),
      oldest_(store_, "SELECT id, kind, data_id, alarm_id, alarm_name, value, sequence, time_ms"
                      " FROM snmp_informs WHERE receiver = ?1 ORDER BY id LIMIT 1"),
      delete_(store_, "DELETE FROM snmp_informs WHERE id = ?1")
{
    Statement counts(store_, "SELECT receiver, COUNT(*) FROM snmp_informs GROUP BY receiver");
    while (counts.step()) {
        depthOf_[counts.text(0)] = static_cast<long>(counts.integer(1));
        depth_ += static_cast<long>(counts.integer(1));
    }
}

long InformQueue::depth(const std::string& receiver) const
{
    const auto found = depthOf_.find(receiver);
    return found == depthOf_.end() ? 0 : found->second;
}

long InformQueue::dropped(const std::string& receiver) const
{
    const auto found = droppedOf_.find(receiver);
    return found == droppedOf_.end() ? 0 : found->second;
}

long InformQueue::keepOnly(const std::set<std::string>& receivers)
{
    Statement all(store_, "SELECT DISTINCT receiver FROM snmp_informs");
    std::set<std::string> stale;
    while (all.step()) {
        if (receivers.count(all.text(0)) == 0) {
            stale.insert(all.text(0));
        }
    }
    // The reading statement is reset before the deletes run on the same table.
    all.reset();
    long removed = 0;
    Statement forget(store_, "DELETE FROM snmp_informs WHERE receiver = ?1");
    for (const std::string& receiver : stale) {
        forget.bind(1, receiver).run();
        // changes() reports the rows the last delete removed, so removed totals the rows of every
        // stale receiver.
        removed += store_.changes();
        depthOf_.erase(receiver);
    }
    depth_ -= removed;
    return removed;
}

void InformQueue::add(const std::string& receiver, const SnmpNotification& notification,
                      std::int64_t inFlight)
{
    // The insert, the count and any trim are committed together.
    Transaction transaction(store_);
    insert_.bind(1, receiver)
        .bind(2, static_cast<std::int64_t>(notification.kind))
        .bind(3, static_cast<std::int64_t>(notification.dataId))
        .bind(4, notification.alarmId)
        .bind(5, notification.alarmName)
        .bind(6, notification.value)
        .bind(7, notification.sequence)
        .bind(8, millisecondsOf(notification.time))
        .run();
    std::int64_t count = 0;
    {
        // ResetOnExit resets the count statement when this block ends, so it is ready to be bound
        // again on the next add.
        ResetOnExit resetting(countOf_);
        countOf_.bind(1, receiver).step();
        count = countOf_.integer(0);
    }
    long excess = 0;
    // Example: with limit 100 and 103 rows after the insert, the 3 lowest ids other than inFlight
    // are deleted. Depth then changes by 1 - 3 = -2, and dropped grows by 3.
    if (count > limit_) {
        dropOldest_.bind(1, receiver).bind(2, count - limit_).bind(3, inFlight).run();
        excess = store_.changes();
    }
    transaction.commit();
    depth_ += 1 - excess;
    dropped_ += excess;
    depthOf_[receiver] += 1 - excess;
    droppedOf_[receiver] += excess;
}

std::optional<QueuedInform> InformQueue::oldest(const std::string& receiver)
{
    ResetOnExit resetting(oldest_);
    oldest_.bind(1, receiver);
    // No row means nothing is queued for this receiver.
    if (!oldest_.step()) {
        return std::nullopt;
    }
    QueuedInform entry;
    entry.id = oldest_.integer(0);
    entry.notification.kind = static_cast<quorlax_mib::Notification>(oldest_.integer(1));
    entry.notification.dataId = static_cast<unsigned>(oldest_.integer(2));
    entry.notification.alarmId = oldest_.text(3);
    entry.notification.alarmName = oldest_.text(4);
    entry.notification.value = oldest_.text(5);
    entry.notification.sequence = oldest_.integer(6);
    // Rebuilt from the stored milliseconds; kind and dataId are cast back from the integers add
    // bound.
    entry.notification.time =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(oldest_.integer(7)));
    return entry;
}

void InformQueue::remove(const std::string& receiver, std::int64_t id)
{
    // An id already gone deletes nothing, and the counts then drop by zero.
    delete_.bind(1, id).run();
    const long removed = store_.changes();
    depth_ -= removed;
    depthOf_[receiver] -= removed;
}
