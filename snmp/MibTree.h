#pragma once
// The values an agent serves, in object-identifier order: what a GET finds
// and a GETNEXT walks. Plain data, made afresh from the site's snapshots;
// it knows nothing of the SNMP library.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using Oid = std::vector<std::uint32_t>;

struct MibValue {
    enum class Type { Integer, Gauge, Counter, TimeTicks, Text };
    Type type = Type::Integer;
    std::int64_t number = 0;
    std::string text;  // Text: the octets

    static MibValue integer(std::int64_t value) { return {Type::Integer, value, {}}; }
    static MibValue gauge(std::int64_t value) { return {Type::Gauge, value, {}}; }
    static MibValue counter(std::int64_t value) { return {Type::Counter, value, {}}; }
    static MibValue ticks(std::int64_t value) { return {Type::TimeTicks, value, {}}; }
    static MibValue octets(std::string value) { return {Type::Text, 0, std::move(value)}; }
};

class MibTree {
public:
    void add(Oid name, MibValue value) { values_[std::move(name)] = std::move(value); }
    // Null when there is no such instance.
    const MibValue* find(const Oid& name) const;
    // The first instance after `name` (none: end of the tree).
    const std::pair<const Oid, MibValue>* after(const Oid& name) const;
    std::size_t size() const { return values_.size(); }
    const std::map<Oid, MibValue>& values() const { return values_; }

private:
    std::map<Oid, MibValue> values_;
};

// "1.3.6.1.4.1.99999.1.1.1.0"
std::string oidText(const Oid& name);
Oid operator+(Oid prefix, const Oid& suffix);
