#pragma once
// One way to read JSON that comes from outside the program (a file, a
// command, a request): strictly, so nothing in it is silently dropped or
// decided for the writer, and with every problem, the reader's nesting
// limit included, given back as a reason instead of thrown.

#include <json/value.h>

#include <optional>
#include <string>

struct JsonReadError {
    int line = 0;    // of the text, from 1
    int column = 0;  // from 1
    std::string what;

    // "LINE:COLUMN: what", to follow a file name or a prefix.
    std::string located() const;
};

enum class JsonComments { Refused, Allowed };

// Reads `text` as one JSON value into `value`. A key given twice, text after
// the value and nesting deeper than the reader's limit are errors. Gives the
// first error, or nothing when the text was read whole.
std::optional<JsonReadError> readStrictJson(const std::string& text, Json::Value& value,
                                            JsonComments comments = JsonComments::Refused);
