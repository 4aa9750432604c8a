#pragma once
// An HTTPS client for the tests on libcurl: verifies the server against
// the test's certificate authority, sends any method, headers and body,
// and gives back the status, the headers and the body, or why the
// connection failed.

#include "HttpClient.h"

#include <string>
#include <vector>

struct HttpsRequest {
    std::string method = "GET";
    std::string url;  // "https://127.0.0.1:PORT/api/units"
    std::vector<std::string> headers;  // "Cookie: ...", "Origin: ..."
    std::string body;
};

struct HttpsReply : HttpReply {
    std::string failure;  // empty: an answer came; else libcurl's reason
    // The Set-Cookie lines, each whole.
    std::vector<std::string> cookies;
};

// Verified with `caFile`; an empty one turns verification off.
HttpsReply httpsExchange(const HttpsRequest& request, const std::string& caFile);
