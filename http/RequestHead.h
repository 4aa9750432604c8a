#pragma once
// The head of an HTTP/1.x request as a client sent it, read strictly: the
// request line and the header fields. What the server cannot take becomes
// the status and message to answer with; nothing of such a head is served.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct RequestHead {
    std::string method;
    std::string target;    // as sent: "/api/units?x=1", "*", "http://host:8080/x"
    int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

    // The value of the field `name` (lower case); empty when absent.
    std::string field(const std::string& name) const;
    bool has(const std::string& name) const;
};

struct HeadRefusal {
    int status = 400;
    std::string message;
};

// `text`: the head up to and including its empty line.
std::variant<RequestHead, HeadRefusal> parseRequestHead(const std::string& text);

// The length of the body a head announces: 0 without one; a refusal for a
// body sent in chunks (411), a length that is no plain number (411) or
// lengths that disagree (400), and one beyond `mostBytes` (413).
std::variant<std::size_t, HeadRefusal> bodyLength(const RequestHead& head, std::size_t mostBytes);

// A target in absolute form ("http://127.0.0.1:8080/api/units?x=1"), cut up.
struct AbsoluteTarget {
    std::string host;  // lower case; an IPv6 address without its brackets
    int port = 80;     // the scheme's own when none is given
    std::string rest;  // "/api/units?x=1"; "/" when the URL ends at the authority
};

// The parts of an absolute-form target; none when `target` is not one or
// its authority cannot be read.
std::optional<AbsoluteTarget> splitAbsoluteTarget(const std::string& target);
