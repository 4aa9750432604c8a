#include "http/HttpServer.h"

#include "http/QueryString.h"
#include "http/TlsFront.h"

#include <civetweb.h>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

void initialiseCivetwebOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mg_init_library(0); });
}

namespace {

HttpServer* serverOf(mg_connection* connection)
{
    return static_cast<HttpServer*>(mg_get_user_data(mg_get_context(connection)));
}

}  // namespace

HttpServer::HttpServer(const ListenAddress& address, HttpHandler handler, HttpLimits limits,
                       const TlsFiles& tls)
    : address_(address), handler_(std::move(handler)), limits_(limits), tlsFiles_(tls)
{
    initialiseCivetwebOnce();
    std::shared_ptr<const TlsContext> certificate;
    if (!tlsFiles_.empty()) {
        try {
            certificate = std::make_shared<const TlsContext>(tlsFiles_);
        } catch (const TlsError& error) {
            throw HttpCertificateError(std::string("cannot serve HTTPS: ") + error.what());
        }
    }
    // Behind the TLS front the server listens on a private loopback port.
    const std::string listening = certificate ? "127.0.0.1:0" : address_.bindText();
    const std::string threads = std::to_string(limits_.threads);
    const std::string queue = std::to_string(limits_.queuedConnections);
    const std::string timeout = std::to_string(limits_.requestTimeoutMs);
    const std::string headBytes = std::to_string(limits_.requestHeadBytes);
    const char* options[] = {
        "listening_ports", listening.c_str(),
        "num_threads", threads.c_str(),
        "connection_queue", queue.c_str(),
        "listen_backlog", "128",
        "request_timeout_ms", timeout.c_str(),
        "enable_keep_alive", "no",
        "max_request_size", headBytes.c_str(),
        "enable_directory_listing", "no",
        // The path is decoded here, where an escaped NUL can be seen: the
        // library's decoding would end "/api/units%00/1" at "/api/units".
        "decode_url", "no",
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.http_error = &HttpServer::onError;
    mg_init_data init{&callbacks, this, options};
    char text[256] = "";
    unsigned code = 0;
    mg_error_data error{&code, text, sizeof text};
    context_ = mg_start2(&init, &error);
    if (context_ == nullptr) {
        throw HttpServerError("cannot serve the status page at " + listening + ": " +
                              (text[0] != '\0' ? text : "the server did not start") +
                              " (is the port in use, or the address not one of this machine?)");
    }
    mg_server_port ports[4];
    const int count = mg_get_server_ports(context_, 4, ports);
    port_ = count > 0 ? ports[0].port : address_.port;
    mg_set_request_handler(context_, "/", &HttpServer::onRequest, this);
    if (certificate) {
        try {
            front_ = std::make_unique<TlsFront>(address_, port_, certificate,
                                                limits_.requestTimeoutMs,
                                                limits_.threads * 4);
        } catch (const TlsError& error) {
            mg_stop(context_);
            context_ = nullptr;
            throw HttpServerError(error.what());
        }
        port_ = front_->port();
    }
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::url() const
{
    const std::string plain = address_.url(port_);
    return front_ ? "https" + plain.substr(4) : plain;
}

std::string HttpServer::reloadCertificate()
{
    if (!front_) {
        return {};
    }
    try {
        auto certificate = std::make_shared<const TlsContext>(tlsFiles_);
        std::string description = certificate->description();
        front_->replaceContext(std::move(certificate));
        return description;
    } catch (const TlsError& error) {
        throw HttpCertificateError(error.what());
    }
}

std::size_t HttpServer::refusedHandshakes() const
{
    return front_ ? front_->refusedHandshakes() : 0;
}

void HttpServer::identifyClient(const mg_request_info& info, HttpRequest& request) const
{
    request.client = info.remote_addr;
    if (front_) {
        const auto outside = front_->clientOf(info.remote_port);
        request.overTls = outside.has_value();
        request.client = outside ? *outside : "";
    }
}

void HttpServer::stop()
{
    if (front_) {
        front_->stop();
    }
    if (context_ != nullptr) {
        mg_stop(context_);
        context_ = nullptr;
    }
}

HttpResponse HttpServer::answer(const HttpRequest& request) const
{
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refused = jsonError(405, "this server only reads: use GET or HEAD, not " +
                                                  request.method);
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    if (request.query.size() > limits_.queryBytes) {
        return jsonError(414, "the query has " + std::to_string(request.query.size()) +
                                  " bytes, more than the " + std::to_string(limits_.queryBytes) +
                                  " this server reads");
    }
    try {
        return handler_(request);
    } catch (const std::exception& error) {
        return jsonError(500, std::string("the request failed: ") + error.what());
    }
}

int HttpServer::onRequest(mg_connection* connection, void* self)
{
    auto* server = static_cast<HttpServer*>(self);
    const mg_request_info* info = mg_get_request_info(connection);
    HttpRequest request;
    request.method = info->request_method != nullptr ? info->request_method : "";
    request.query = info->query_string != nullptr ? info->query_string : "";
    server->identifyClient(*info, request);
    HttpResponse response;
    if (server->front_ && !request.overTls) {
        // Someone on this machine found the private port.
        response = jsonError(403, "connect over HTTPS at " + server->url());
        server->send(connection, request, response);
        return response.status;
    }
    try {
        request.path = percentDecoded(info->local_uri != nullptr ? info->local_uri : "/", "path",
                                      false);
        response = request.path.find('\0') == std::string::npos
                       ? server->answer(request)
                       : jsonError(400, "the path holds an escaped NUL (%00)");
    } catch (const std::invalid_argument& error) {
        response = jsonError(400, error.what());
    }
    server->send(connection, request, response);
    return response.status;
}

int HttpServer::onError(mg_connection* connection, int status, const char* message)
{
    HttpServer* server = serverOf(connection);
    if (server == nullptr) {
        return 1;  // civetweb answers itself
    }
    HttpRequest request;
    const mg_request_info* info = mg_get_request_info(connection);
    request.method = info != nullptr && info->request_method != nullptr ? info->request_method
                                                                         : "GET";
    server->send(connection, request,
                 jsonError(status, std::string("the request could not be read: ") +
                                       (message != nullptr ? message : statusText(status))));
    return 0;
}

void HttpServer::send(mg_connection* connection, const HttpRequest& request,
                      const HttpResponse& response)
{
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       statusText(response.status) + "\r\nContent-Type: " + response.contentType +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                       "\r\nConnection: close\r\n";
    if (request.overTls) {
        head += "Strict-Transport-Security: max-age=31536000\r\n";
    }
    for (const auto& header : response.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    head += "\r\n";
    mg_write(connection, head.data(), head.size());
    if (request.method != "HEAD") {
        mg_write(connection, response.body.data(), response.body.size());
    }
    ++answered_;
}
