// Bytes a web client sends as a request head: read strictly, each head is
// either a request with a method, a target and lower-case field names, or
// a refusal with a client-error or 505 status and words; never both, never
// a crash. An absolute target is cut into host, port and a path.

#include "FuzzSupport.h"

#include "http/RequestHead.h"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseRequestHead(text);
    if (const auto* refusal = std::get_if<HeadRefusal>(&parsed)) {
        if ((refusal->status < 400 || refusal->status > 431) && refusal->status != 505) {
            fuzz::fail("a refusal outside the client errors: " + std::to_string(refusal->status));
        }
        if (refusal->message.empty()) {
            fuzz::fail("a refusal without words");
        }
        return 0;
    }
    const RequestHead& head = std::get<RequestHead>(parsed);
    if (head.method.empty() || head.target.empty()) {
        fuzz::fail("a request without its method or target");
    }
    for (const auto& field : head.fields) {
        for (char c : field.first) {
            if (std::isupper(static_cast<unsigned char>(c))) {
                fuzz::fail("a field name not in lower case: " + field.first);
            }
        }
    }
    bodyLength(head, 64 * 1024);
    if (const auto absolute = splitAbsoluteTarget(head.target)) {
        if (absolute->host.empty() || absolute->rest.empty() || absolute->rest[0] != '/' ||
            absolute->port < 0 || absolute->port > 65535) {
            fuzz::fail("an absolute target cut up wrongly: " + head.target);
        }
    }
    return 0;
}
