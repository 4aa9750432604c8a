/*
 * Serves plain HTTP straight from the HTTP server, or puts that server behind the TLS front when
 * certificate files are given. With TLS the server listens on a loopback port the system picks,
 * and the front listens at the outside address and forwards to that port. answer maps each request
 * back to its outside client through the front before the handler sees it.
 */
#include "http/HttpEndpoint.h"

#include "http/TlsFront.h"

namespace {

// The library's TlsError becomes HttpCertificateError, its message prefixed with `saying`, so
// callers can tell a bad certificate from a bad address.
std::shared_ptr<const TlsContext> loadCertificate(const TlsFiles& files, const char* saying)
{
    try {
        return std::make_shared<const TlsContext>(files);
    } catch (const TlsError& error) {
        throw HttpCertificateError(saying + std::string(error.what()));
    }
}

}  // namespace

HttpEndpoint::HttpEndpoint(const ListenAddress& address, HttpHandler handler, HttpLimits limits,
                           const TlsFiles& tls)
    : address_(address), handler_(std::move(handler)), tlsFiles_(tls)
{
    // Both kinds of endpoint call this member, so the TLS checks run before the handler whichever
    // way the request came.
    auto answer = [this](const HttpRequest& request) { return this->answer(request); };
    if (tlsFiles_.empty()) {
        server_ = std::make_unique<HttpServer>(address_, answer, limits);
        return;
    }
    // The certificate is loaded before anything listens, so unusable files fail with nothing to
    // undo.
    std::shared_ptr<const TlsContext> certificate =
        loadCertificate(tlsFiles_, "cannot serve HTTPS: ");
    ListenAddress inside;
    inside.host = "127.0.0.1";
    inside.port = 0;
    server_ = std::make_unique<HttpServer>(inside, answer, limits);
    try {
        front_ = std::make_unique<TlsFront>(address_, server_->port(), std::move(certificate),
                                            limits.requestTimeoutMs, limits.answerTimeoutMs,
                                            limits.threads * 4);
    } catch (const TlsError& error) {
        // The front could not be set up after the inner server was already running, so that server
        // is stopped before the error is passed on as an HttpServerError.
        server_->stop();
        throw HttpServerError(error.what());
    }
}

HttpEndpoint::~HttpEndpoint() { stop(); }

void HttpEndpoint::stop()
{
    if (front_) {
        front_->stop();
    }
    server_->stop();
}

// With TLS the port clients use is the front's, not the inner server's.
int HttpEndpoint::port() const { return front_ ? front_->port() : server_->port(); }

std::string HttpEndpoint::url() const
{
    const std::string plain = address_.url(port());
    return front_ ? "https" + plain.substr(4) : plain;
}

std::string HttpEndpoint::reloadCertificate()
{
    if (!front_) {
        return {};
    }
    // The new context is built fully before it replaces the old one, so a throw leaves the old
    // certificate serving.
    std::shared_ptr<const TlsContext> certificate = loadCertificate(tlsFiles_, "");
    std::string description = certificate->description();
    front_->replaceContext(std::move(certificate));
    return description;
}

std::size_t HttpEndpoint::refusedHandshakes() const
{
    return front_ ? front_->refusedHandshakes() : 0;
}

HttpResponse HttpEndpoint::answer(HttpRequest request) const
{
    if (!front_) {
        return handler_(request);
    }
    // The front is asked which outside client owns the inner connection's source port.
    const auto outside = front_->clientOf(request.clientPort);
    if (!outside) {
        // Someone on this machine found the private port.
        return jsonError(403, "connect over HTTPS at " + url());
    }
    request.client = *outside;
    // The inner port says nothing about the outside client, so it is cleared rather than passed
    // on.
    request.clientPort = 0;
    request.overTls = true;
    HttpResponse response = handler_(request);
    // Only HTTPS answers tell browsers to keep to HTTPS, and they do so for a year (31536000 s).
    response.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    return response;
}
