#include "host/StrictJson.h"

#include <cstdio>
#include <json/reader.h>
#include <memory>

namespace {

// The reader stops with an exception, without a place, beyond this depth.
constexpr int kDeepestNesting = 1000;

// The reader gives its first error as "* Line L, Column C\n  what\n".
JsonReadError firstError(const std::string& errors)
{
    JsonReadError error;
    const auto message = errors.find("\n  ");
    if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &error.line, &error.column) != 2 ||
        message == std::string::npos) {
        error.line = 1;
        error.column = 1;
        error.what = errors;
        return error;
    }
    const auto end = errors.find('\n', message + 3);
    error.what = errors.substr(message + 3, end == std::string::npos ? end : end - message - 3);
    return error;
}

// Where the first value starts inside kDeepestNesting open brackets (the
// reader stops there, without saying where), found by a scan of our own.
JsonReadError tooDeep(const std::string& text)
{
    JsonReadError error;
    error.what = "nested too deeply to read (more than " + std::to_string(kDeepestNesting) +
                 " levels)";
    int depth = 0;
    int line = 1;
    std::size_t lineStart = 0;
    const auto placeAt = [&](std::size_t at) {
        error.line = line;
        error.column = static_cast<int>(at - lineStart) + 1;
        return error;
    };
    // Strings and comments may hold brackets that nest nothing.
    enum { Code, String, Escape, LineComment, BlockComment } state = Code;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        if (state == Code && c == '/' && (next == '/' || next == '*')) {
            state = next == '/' ? LineComment : BlockComment;
            ++at;
        } else if (state == Code && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            if (c == ']' || c == '}') {
                --depth;
            } else if (depth == kDeepestNesting) {
                return placeAt(at);
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == '"') {
                state = String;
            }
        } else if (state == String) {
            state = c == '\\' ? Escape : c == '"' ? Code : String;
        } else if (state == Escape) {
            state = String;
        } else if (state == LineComment && c == '\n') {
            state = Code;
        } else if (state == BlockComment && c == '*' && next == '/') {
            state = Code;
            ++at;
        }
        if (c == '\n') {
            ++line;
            lineStart = at + 1;
        }
    }
    // Text that ends inside the deepest brackets: the reader looked for a
    // value after its end.
    return placeAt(text.size());
}

}  // namespace

std::string JsonReadError::located() const
{
    return std::to_string(line) + ":" + std::to_string(column) + ": " + what;
}

std::optional<JsonReadError> readStrictJson(const std::string& text, Json::Value& value,
                                            JsonComments comments)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = kDeepestNesting;
    if (comments == JsonComments::Allowed) {
        builder["allowComments"] = true;
        builder["collectComments"] = false;
    }
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        // Its nesting limit: a reason like any other, never an abort.
        return tooDeep(text);
    }
    return firstError(errors);
}
