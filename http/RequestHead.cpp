/*
 * Reads the request line and header fields of an HTTP/1.x head strictly, turning the first thing
 * it cannot take into a status and message. parseRequestHead reads the request line through
 * readRequestLine, then each CRLF-ended field line until the empty one, keeping names in lower
 * case so field and has can compare them exactly. bodyLength then judges the head's Content-Length
 * and Transfer-Encoding against a byte limit, and splitAbsoluteTarget cuts up a target sent in
 * absolute form.
 */
#include "http/RequestHead.h"

#include <cctype>

namespace {

// Each byte goes to tolower as unsigned char, since a negative char value is undefined for it.
std::string lowerCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// RFC 9110's token characters: what a method and a field name consist of.
bool isTokenText(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (unsigned char c : text) {
        if (!(std::isalnum(c) || std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string::npos)) {
            return false;
        }
    }
    return true;
}

// Only spaces and tabs are trimmed; an all-blank value becomes empty.
std::string trimmedBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

HeadRefusal refusal(int status, std::string message) { return HeadRefusal{status, std::move(message)}; }

std::optional<HeadRefusal> readRequestLine(const std::string& line, RequestHead& head)
{
    // The method ends at the first space and the version starts after the last; needing two
    // distinct spaces means three parts, and a target with a blank inside is refused below. "GET
    // /x HTTP/1.1" has spaces at 3 and 6: method "GET", target "/x".
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
        return refusal(400, "the request line is not METHOD TARGET HTTP/1.1");
    }
    head.method = line.substr(0, firstSpace);
    head.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = line.substr(lastSpace + 1);
    if (!isTokenText(head.method) || head.target.empty() ||
        head.target.find_first_of(" \t") != std::string::npos) {
        return refusal(400, "the request line is not METHOD TARGET HTTP/1.1");
    }
    for (unsigned char c : head.target) {
        if (c < 0x21 || c == 0x7f) {
            return refusal(400, "the request target holds a control character");
        }
    }
    // Exactly "HTTP/d.d"; a major version other than 1 is read but refused with 505, and any minor
    // digit is kept, so "HTTP/1.0" gives minorVersion 0.
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7]))) {
        return refusal(400, "the request line does not end in an HTTP version (HTTP/1.1)");
    }
    if (version[5] != '1') {
        return refusal(505, "this server speaks HTTP/1.0 and HTTP/1.1, not " + version);
    }
    head.minorVersion = version[7] - '0';
    return std::nullopt;
}

}  // namespace

// Linear scan returning the first match; `name` must already be lower case, as stored names are.
std::string RequestHead::field(const std::string& name) const
{
    for (const auto& [fieldName, value] : fields) {
        if (fieldName == name) {
            return value;
        }
    }
    return {};
}

bool RequestHead::has(const std::string& name) const
{
    for (const auto& entry : fields) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

std::variant<RequestHead, HeadRefusal> parseRequestHead(const std::string& text)
{
    RequestHead head;
    std::size_t start = 0;
    // Only CRLF ends a line; a head ended by bare LFs finds none and is refused.
    std::size_t end = text.find("\r\n");
    if (end == std::string::npos) {
        return refusal(400, "the request head does not end in an empty line");
    }
    if (const auto refused = readRequestLine(text.substr(0, end), head)) {
        return *refused;
    }
    while (true) {
        start = end + 2;
        end = text.find("\r\n", start);
        if (end == std::string::npos) {
            return refusal(400, "the request head does not end in an empty line");
        }
        // The empty line ends the head; anything after it in `text` is ignored.
        if (end == start) {
            return head;
        }
        const std::string line = text.substr(start, end - start);
        // `line` is never empty here, since end differs from start.
        if (line[0] == ' ' || line[0] == '\t') {
            return refusal(400, "a header field is folded over two lines");
        }
        const auto colon = line.find(':');
        // The name must be token characters right up to the colon, so "Host : x", with a blank
        // before the colon, is refused.
        if (colon == std::string::npos || !isTokenText(line.substr(0, colon))) {
            return refusal(400, "a header line is not NAME: VALUE");
        }
        const std::string value = trimmedBlanks(line.substr(colon + 1));
        // A tab inside the trimmed value is allowed; any other control byte, a lone CR or LF
        // included, is refused.
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                return refusal(400, "a header field holds a control character");
            }
        }
        head.fields.emplace_back(lowerCase(line.substr(0, colon)), value);
    }
}

std::variant<std::size_t, HeadRefusal> bodyLength(const RequestHead& head, std::size_t mostBytes)
{
    // Any Transfer-Encoding field refuses the body, whatever Content-Length says.
    if (head.has("transfer-encoding")) {
        return refusal(411, "a request body is taken with its Content-Length only, not in chunks");
    }
    std::optional<std::size_t> length;
    for (const auto& [name, value] : head.fields) {
        if (name != "content-length") {
            continue;
        }
        // At most twelve digits keeps the number well within what stoull reads, so it cannot throw
        // here.
        if (value.empty() || value.size() > 12 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            return refusal(411, "Content-Length needs a plain number of bytes, not \"" +
                                    value.substr(0, 40) + "\"");
        }
        const std::size_t bytes = std::stoull(value);
        // Repeated fields with the same number are taken; "10" and "11" refuse with 400.
        if (length && *length != bytes) {
            return refusal(400, "the request gives two different Content-Length values");
        }
        length = bytes;
    }
    if (length && *length > mostBytes) {
        return refusal(413, "the request body has " + std::to_string(*length) +
                                " bytes, more than the " + std::to_string(mostBytes) +
                                " this server reads");
    }
    // No Content-Length means no body: 0.
    return length.value_or(0);
}

std::optional<AbsoluteTarget> splitAbsoluteTarget(const std::string& target)
{
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    // The scheme is compared in lower case; its default port stands unless the authority gives
    // one.
    const std::string scheme = lowerCase(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    AbsoluteTarget parts;
    parts.port = scheme == "http" ? 80 : 443;
    const std::size_t authorityStart = schemeEnd + 3;
    const auto authorityEnd = target.find_first_of("/?#", authorityStart);
    std::string authority = target.substr(authorityStart, authorityEnd == std::string::npos
                                                              ? std::string::npos
                                                              : authorityEnd - authorityStart);
    parts.rest = authorityEnd == std::string::npos ? "/" : target.substr(authorityEnd);
    if (parts.rest[0] == '#') {
        return std::nullopt;  // a fragment is the client's own and never sent
    }
    if (parts.rest[0] == '?') {
        parts.rest = "/" + parts.rest;
    }
    if (authority.empty() || authority.find('@') != std::string::npos) {
        return std::nullopt;  // no host, or user information we do not take
    }
    std::string port;
    // A bracketed IPv6 host may hold colons, so only ":port" may follow its ']'; an unbracketed
    // host splits at its first colon, and "a:b:c" then fails the port check.
    if (authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        parts.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (parts.host.empty()) {
        return std::nullopt;
    }
    // An empty port, as in "host:", keeps the default; five digits at most keeps stoi from
    // overflowing before the 65535 check.
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) > 65535) {
            return std::nullopt;
        }
        parts.port = std::stoi(port);
    }
    parts.host = lowerCase(parts.host);
    return parts;
}
