#pragma once
// Where the web outlet is reached: plain HTTP from the HTTP server itself,
// or HTTPS through the TLS front (TlsFront.h) to the HTTP server on a
// private loopback port. Requests reach the handler with the outside
// client named and `overTls` set; a connection to the private port that
// is not the front's gets 403.

#include "http/HttpServer.h"
#include "http/TlsContext.h"

#include <memory>
#include <string>

class TlsFront;

// The certificate or key is what cannot be used, not the address.
class HttpCertificateError : public HttpServerError {
public:
    using HttpServerError::HttpServerError;
};

class HttpEndpoint {
public:
    // Listens at once; with `tls` HTTPS only. Throws HttpCertificateError
    // for a certificate or key that cannot be used, HttpServerError when
    // the address cannot be listened at.
    HttpEndpoint(const ListenAddress& address, HttpHandler handler, HttpLimits limits = {},
                 const TlsFiles& tls = {});
    ~HttpEndpoint();  // stops
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    int port() const;
    std::string url() const;  // "https://127.0.0.1:8443/" with TLS
    bool overTls() const { return front_ != nullptr; }
    // Reads the certificate and key again for new connections; returns the
    // certificate's description. Throws HttpCertificateError saying why
    // they cannot be used; the ones in use stay.
    std::string reloadCertificate();
    // TLS handshakes refused (0 without TLS).
    std::size_t refusedHandshakes() const;
    // Connections the HTTP server closed unread (HttpServer.h).
    std::size_t refusedConnections() const { return server_->refusedConnections(); }
    void stop();

private:
    HttpResponse answer(HttpRequest request) const;

    ListenAddress address_;
    HttpHandler handler_;
    TlsFiles tlsFiles_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<TlsFront> front_;
};
