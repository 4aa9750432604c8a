/*
 * find walks one iterator kept across calls, so each key must be asked after the ones before it in
 * the object's order. A key it passes is not revisited.
 */
#include "report/MemberCursor.h"

#include <algorithm>
#include <cstring>

namespace {

// The object's own order of member names: bytes, then the shorter first.
int compareNames(const char* name, std::size_t nameLength, const char* key, std::size_t keyLength)
{
    // For example, "ab" against "abc" compares equal over two bytes, then the shorter one sorts
    // first.
    const int bytes = std::memcmp(name, key, std::min(nameLength, keyLength));
    if (bytes != 0) {
        return bytes;
    }
    return nameLength < keyLength ? -1 : (nameLength > keyLength ? 1 : 0);
}

}  // namespace

MemberCursor::MemberCursor(Json::Value& object)
    : member_(object.isObject() ? object.begin() : Json::Value::iterator()),
      end_(object.isObject() ? object.end() : Json::Value::iterator())
{
}

Json::Value* MemberCursor::find(const char* key, std::size_t length)
{
    while (member_ != end_) {
        const char* nameEnd = nullptr;
        const char* name = member_.memberName(&nameEnd);
        // A member with no name ends the search and is reported missing.
        if (name == nullptr) {
            return nullptr;
        }
        const int order =
            compareNames(name, static_cast<std::size_t>(nameEnd - name), key, length);
        if (order > 0) {
            return nullptr;  // passed it: absent, or asked out of order
        }
        Json::Value& value = *member_;
        // The cursor moves past a match before returning, so asking the same key twice finds it
        // only once.
        ++member_;
        if (order == 0) {
            return &value;
        }
    }
    return nullptr;
}
