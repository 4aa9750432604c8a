/*
 * Decodes percent-escapes and splits a query into a name-to-value map. parseQuery cuts the query
 * at each '&', then at the first '=', and decodes name and value apart through percentDecoded with
 * '+' as a space, so an escaped '&' or '=' stays inside its part.
 */
#include "http/QueryString.h"

#include <stdexcept>

namespace {

// -1 for anything but a hex digit of either case, which the caller takes as a broken escape.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecoded(const std::string& text, const std::string& what, bool plusIsSpace)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plusIsSpace) {
            out += ' ';
        } else if (text[i] == '%') {
            // The first digit is read only when two characters follow the '%', the second only
            // when the first is valid: "%4" at the end or "%zz" throws, and "%41" gives 4*16+1 =
            // 65, 'A'.
            const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
            if (low < 0) {
                throw std::invalid_argument("the " + what + " holds a broken %-escape near \"" +
                                            text.substr(i, 3) + "\"");
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

std::string decoded(const std::string& text) { return percentDecoded(text, "query", true); }

}  // namespace

std::map<std::string, std::string> parseQuery(const std::string& query)
{
    std::map<std::string, std::string> parameters;
    std::size_t start = 0;
    // <= so the piece after the last '&' is read too; "a=1&&b" gives a = "1" and b = "", the empty
    // piece skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const auto equals = pair.find('=');
            parameters[decoded(pair.substr(0, equals))] =
                equals == std::string::npos ? std::string() : decoded(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return parameters;
}
