#pragma once
// JSON values for tests, written as JSON text.

#include <json/reader.h>
#include <json/value.h>
#include <stdexcept>
#include <string>

inline Json::Value jsonText(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value)) {
        throw std::invalid_argument("bad JSON in test: " + reader.getFormattedErrorMessages());
    }
    return value;
}
