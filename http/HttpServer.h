#pragma once
// A small read-only HTTP server on civetweb: a fixed number of threads of
// its own, a bounded queue of accepted connections (when it is full the
// server stops accepting and the kernel's backlog holds the rest), a time
// limit on each request, no keep-alive, so no client holds a thread for
// long. Every request goes to one handler; errors are JSON.

#include "http/HttpExchange.h"
#include "site/ListenAddress.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

struct mg_context;
struct mg_connection;

// civetweb's start, for its server and its client alike.
void initialiseCivetwebOnce();

struct HttpLimits {
    // Enough workers that a few clients sending slowly (each holding one
    // until its time-out) leave the rest answering.
    int threads = 16;
    int queuedConnections = 64;
    // For reading a request (head and body) and for each write of the answer.
    int requestTimeoutMs = 3000;
    std::size_t requestHeadBytes = 16 * 1024;  // beyond: 400, the request is not read
    std::size_t queryBytes = 4 * 1024;         // beyond: 414
    std::size_t bodyBytes = 64 * 1024;         // beyond: 413
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpServer {
public:
    // Listens at once. Throws HttpServerError saying why it cannot (the
    // address in use, not an address of this machine).
    HttpServer(const ListenAddress& address, HttpHandler handler, HttpLimits limits = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return address_.url(port_); }
    // Requests answered, by any status (for the statistics and tests).
    std::size_t answered() const { return answered_.load(); }
    // Finishes the requests in progress; afterwards nothing is accepted.
    void stop();

private:
    static int onRequest(mg_connection* connection, void* self);
    static int onError(mg_connection* connection, int status, const char* message);
    void send(mg_connection* connection, const HttpRequest& request, const HttpResponse& response);
    HttpResponse answer(const HttpRequest& request) const;

    ListenAddress address_;
    HttpHandler handler_;
    HttpLimits limits_;
    mg_context* context_ = nullptr;
    int port_ = 0;
    std::atomic<std::size_t> answered_{0};
};
