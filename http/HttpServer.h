#pragma once
// A small read-only HTTP server on civetweb: a fixed number of threads of
// its own, a bounded queue of accepted connections (when it is full the
// server stops accepting and the kernel's backlog holds the rest), a time
// limit on each request, no keep-alive, so no client holds a thread for
// long. Every request goes to one handler; errors are JSON.

#include "http/HttpExchange.h"
#include "http/TlsContext.h"
#include "site/ListenAddress.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct mg_context;
struct mg_connection;
struct mg_request_info;
class TlsFront;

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
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The certificate or key is what cannot be used, not the address.
class HttpCertificateError : public HttpServerError {
public:
    using HttpServerError::HttpServerError;
};

class HttpServer {
public:
    // Listens at once; with `tls` HTTPS only (TlsFront.h), else plain HTTP.
    // Throws HttpServerError saying why it cannot (the address in use, not
    // an address of this machine, a certificate or key that cannot be used).
    HttpServer(const ListenAddress& address, HttpHandler handler, HttpLimits limits = {},
               const TlsFiles& tls = {});
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const;
    bool overTls() const { return front_ != nullptr; }
    // Reads the certificate and key again for new connections. Throws
    // HttpServerError saying why they cannot be used; the ones in use stay.
    // Returns the certificate's description.
    std::string reloadCertificate();
    // TLS handshakes refused (0 without TLS).
    std::size_t refusedHandshakes() const;
    // Requests answered, by any status (for the statistics and tests).
    std::size_t answered() const { return answered_.load(); }
    // Finishes the requests in progress; afterwards nothing is accepted.
    void stop();

private:
    static int onRequest(mg_connection* connection, void* self);
    static int onError(mg_connection* connection, int status, const char* message);
    void send(mg_connection* connection, const HttpRequest& request, const HttpResponse& response);
    HttpResponse answer(const HttpRequest& request) const;

    // The client and TLS of a connection, as the front tells them.
    void identifyClient(const mg_request_info& info, HttpRequest& request) const;

    ListenAddress address_;
    HttpHandler handler_;
    HttpLimits limits_;
    TlsFiles tlsFiles_;
    mg_context* context_ = nullptr;
    std::unique_ptr<TlsFront> front_;
    int port_ = 0;
    std::atomic<std::size_t> answered_{0};
};
