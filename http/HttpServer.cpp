#include "http/HttpServer.h"

#include "http/QueryString.h"

#include <civetweb.h>
#include <cctype>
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

HttpServer::HttpServer(const ListenAddress& address, HttpHandler handler, HttpLimits limits)
    : address_(address), handler_(std::move(handler)), limits_(limits)
{
    initialiseCivetwebOnce();
    const std::string listening = address_.bindText();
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
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop()
{
    if (context_ != nullptr) {
        mg_stop(context_);
        context_ = nullptr;
    }
}

HttpResponse HttpServer::answer(const HttpRequest& request) const
{
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
        HttpResponse refused = jsonError(405, "this server takes GET, HEAD and POST, not " +
                                                  request.method);
        refused.headers.emplace_back("Allow", "GET, HEAD, POST");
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
    request.client = info->remote_addr;
    request.clientPort = info->remote_port;
    for (int i = 0; i < info->num_headers; ++i) {
        std::string name = info->http_headers[i].name != nullptr ? info->http_headers[i].name : "";
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.fields.emplace_back(name, info->http_headers[i].value != nullptr
                                              ? info->http_headers[i].value
                                              : "");
    }
    if (info->content_length > static_cast<long long>(server->limits_.bodyBytes)) {
        const HttpResponse refused =
            jsonError(413, "the body has " + std::to_string(info->content_length) +
                               " bytes, more than the " +
                               std::to_string(server->limits_.bodyBytes) + " this server reads");
        server->send(connection, request, refused);
        return refused.status;
    }
    if (info->content_length > 0) {
        request.body.resize(static_cast<std::size_t>(info->content_length));
        std::size_t got = 0;
        while (got < request.body.size()) {
            const int read = mg_read(connection, &request.body[got], request.body.size() - got);
            if (read <= 0) break;
            got += static_cast<std::size_t>(read);
        }
        request.body.resize(got);
    }
    HttpResponse response;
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
