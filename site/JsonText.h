#pragma once

#include <json/value.h>

#include <string>

// A JSON text read leniently into a value: a text that does not parse gives
// what was read of it (null when nothing was), since a document shown to a
// person or exported is better partial than absent.
Json::Value parseJsonText(const std::string& text);
