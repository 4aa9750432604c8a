#pragma once
// A request as the routes see it and the response they give back, free of
// the server library, so a route is a plain function of its request.

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // decoded, without the query: "/api/units/3"
    std::string query;   // as sent, still encoded: "from=...&to=..."
    // Who sent it: "192.0.2.7", "::1", and from which port.
    std::string client;
    int clientPort = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // header fields, names lower case
    std::string body;
    // It came through the TLS front (HttpEndpoint.h), which names the client.
    bool overTls = false;
};

// Where a streamed answer's body goes, piece by piece.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // False once the client is gone or too slow: stop writing.
    virtual bool write(const std::string& piece) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the usual ones
    // When set, the body is written by this instead of from `body`, in
    // pieces as it is made, so a large answer is never held whole. It
    // returns false when the body could not be finished: the answer then
    // ends without its last chunk, so the client sees it cut short rather
    // than taking a part for the whole.
    std::function<bool(BodyWriter&)> streamBody;
};

// {"error":{"status":404,"message":"..."}} with that status.
HttpResponse jsonError(int status, const std::string& message);
// The reason phrase of a status: "Not Found".
const char* statusText(int status);
