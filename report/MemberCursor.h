#pragma once
// Finds members of a JSON object in one pass over its members, for keys
// asked in ascending byte order (the order the object keeps its members
// in). Looking each key up anew compares it with several member names;
// the cursor compares it with one or two. A key asked out of order, or
// one the object lacks, is reported missing, and the caller looks it up
// the ordinary way: the cursor only saves work, it never decides.

#include <cstddef>
#include <json/value.h>
#include <string>

class MemberCursor {
public:
    // `object` of any type: anything but an object has no members here.
    explicit MemberCursor(Json::Value& object);

    // The member named `key`, or null when the cursor does not find it.
    Json::Value* find(const char* key, std::size_t length);
    Json::Value* find(const std::string& key) { return find(key.data(), key.size()); }

private:
    Json::Value::iterator member_;
    Json::Value::iterator end_;
};
