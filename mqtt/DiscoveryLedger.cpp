/*
 * Keeps the set of published discovery topics in a SQLite table, so topics that vanished between
 * runs can be found and cleared. The constructor creates the table when needed. replace swaps the
 * stored set for the current one inside a single transaction.
 */
#include "mqtt/DiscoveryLedger.h"

DiscoveryLedger::DiscoveryLedger(SqliteHandle& store) : store_(store)
{
    store_.execute("CREATE TABLE IF NOT EXISTS mqtt_discovery (topic TEXT PRIMARY KEY)");
}

std::set<std::string> DiscoveryLedger::replace(const std::set<std::string>& current)
{
    std::set<std::string> stale;
    Transaction transaction(store_);
    Statement select(store_, "SELECT topic FROM mqtt_discovery");
    while (select.step()) {
        std::string topic = select.text(0);
        if (current.count(topic) == 0) {
            stale.insert(std::move(topic));
        }
    }
    Statement remove(store_, "DELETE FROM mqtt_discovery WHERE topic = ?1");
    for (const auto& topic : stale) {
        remove.bind(1, topic).run();
    }
    // topic is the primary key, so topics already recorded are ignored rather than failing.
    Statement insert(store_, "INSERT OR IGNORE INTO mqtt_discovery (topic) VALUES (?1)");
    for (const auto& topic : current) {
        insert.bind(1, topic).run();
    }
    transaction.commit();
    return stale;
}
