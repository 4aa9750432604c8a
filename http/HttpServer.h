#pragma once
// A small HTTP/1.1 server for the web outlet. One thread (the gate) accepts
// connections and reads every request head at once, without blocking, each
// within its time limit, so a client that sends slowly costs a socket, not
// a thread; a few workers answer the complete requests. No keep-alive: a
// connection carries one request. Every request goes to one handler; errors
// are JSON.
//
// A client address may hold only a few connections that keep sending their
// head past a second: further connections from it are closed at once and
// counted, so a few slow clients cannot fill the gate for everyone else.

#include "http/HttpExchange.h"
#include "site/ListenAddress.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// civetweb's start, for its client (AlarmsQuery.h).
void initialiseCivetwebOnce();

struct HttpLimits {
    int threads = 16;              // workers answering requests
    int queuedConnections = 64;    // complete requests waiting for a worker
    int readingConnections = 512;  // connections the gate reads heads from at once
    // For reading a request (head and body) from its connection's start,
    // and for each write of the answer.
    int requestTimeoutMs = 3000;
    // The longest an answer may take to be written whole.
    int answerTimeoutMs = 60000;
    std::size_t requestHeadBytes = 16 * 1024;  // beyond: 431, the request is not read
    std::size_t queryBytes = 4 * 1024;         // beyond: 414
    std::size_t bodyBytes = 64 * 1024;         // beyond: 413
    // Connections of one client address still sending their head after
    // `slowAfterMs`; more from that address are closed.
    int slowPerClient = 8;
    int slowAfterMs = 1000;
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
    std::size_t answered() const;
    // Connections closed unread because their address held too many slow ones.
    std::size_t refusedConnections() const;
    // Finishes the requests in progress; afterwards nothing is accepted.
    void stop();

private:
    struct Core;
    ListenAddress address_;
    int port_ = 0;
    std::unique_ptr<Core> core_;
};
