#pragma once
// The parameters of a URL's query ("from=2026-12-15T06%3A00%3A00Z&signals=a,b"),
// percent-decoded. A name given twice keeps its last value.

#include <map>
#include <string>

// Throws std::invalid_argument for a broken %-escape.
std::map<std::string, std::string> parseQuery(const std::string& query);

// `text` with its %-escapes decoded ("%E5%9B%9E" -> "回"), and '+' as a space
// when `plusIsSpace` (a query). Throws std::invalid_argument naming `what`
// ("the path holds a broken %-escape near ...").
std::string percentDecoded(const std::string& text, const std::string& what, bool plusIsSpace);
