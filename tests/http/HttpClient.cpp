/*
 * Talks HTTP/1.1 to a loopback port over raw sockets. httpRequest builds a request head with
 * "Connection: close" and hands it to httpExchange, which sends it, reads until the server closes
 * or the time limit passes, and then parses all the bytes at once with parseReply. urlEncoded
 * escapes query values for those targets. SlowClients runs a background thread that keeps request
 * heads open and never finishes them, reopening any connection the server drops, until its
 * destructor sets the stop flag and joins the thread.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int portOfUrl(const std::string& url)
{
    const auto colon = url.rfind(':');
    if (colon == std::string::npos) {
        return 0;
    }
    return std::atoi(url.c_str() + colon + 1);
}

namespace {

HttpReply parseReply(const std::string& text)
{
    HttpReply reply;
    const auto headEnd = text.find("\r\n\r\n");
    const std::string head = text.substr(0, headEnd);
    // Only a line that starts "HTTP/1." and has a number counts; empty text (no reply) returns
    // status 0 and no headers.
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &reply.status) != 1) {
        reply.status = 0;
        return reply;
    }
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    // The reason is everything after the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
    const auto reasonAt = statusLine.find(' ', statusLine.find(' ') + 1);
    reply.reason = reasonAt == std::string::npos ? "" : statusLine.substr(reasonAt + 1);
    std::size_t start = head.find("\r\n");
    // Each pass skips the CRLF that ended the line before. The last header line has no CRLF inside
    // head, so end is npos, substr takes the rest and the loop stops. A repeated header name keeps
    // its last value.
    while (start != std::string::npos && start < head.size()) {
        start += 2;
        const auto end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers[name] = value;
        }
        start = end;
    }
    if (headEnd == std::string::npos) {
        return reply;
    }
    const std::string body = text.substr(headEnd + 4);
    const auto encoding = reply.headers.find("transfer-encoding");
    // A body that is not chunked counts as complete only when Content-Length is present and,
    // written in decimal, equals the byte count exactly.
    if (encoding == reply.headers.end() || encoding->second != "chunked") {
        reply.body = body;
        const auto length = reply.headers.find("content-length");
        reply.complete =
            length != reply.headers.end() && std::to_string(body.size()) == length->second;
        return reply;
    }
    std::size_t at = 0;
    while (at < body.size()) {
        const auto lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            break;
        }
        // The size is hexadecimal: "100\r\n" means 256 bytes.
        const std::size_t size = std::strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
        // A zero size is the last chunk. The body is complete only when a blank line follows it
        // directly, with no trailers.
        if (size == 0) {
            reply.complete = body.compare(lineEnd, 4, "\r\n\r\n") == 0;
            break;
        }
        // When the chunk's data and its CRLF have not all arrived, the partial data is kept,
        // complete stays false and the chunk is not counted.
        if (lineEnd + 2 + size + 2 > body.size()) {
            reply.body += body.substr(lineEnd + 2, size);
            break;  // cut short
        }
        reply.body += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
        ++reply.chunks;
    }
    return reply;
}

}  // namespace

HttpReply httpExchange(int port, const std::string& request, std::chrono::milliseconds limit)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            break;  // the server may answer and close before reading everything
        }
        sent += static_cast<std::size_t>(wrote);
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    // Reading ends when recv returns 0 or fails, or at the deadline. Each poll waits at most 100
    // ms, so the deadline is checked that often. A server that leaves the connection open makes
    // this loop wait for the whole limit.
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A reply cut short by the limit is still parsed, so its fields show how much of it came.
    return parseReply(text);
}

HttpReply httpRequest(int port, const std::string& target, const std::string& method)
{
    // "Connection: close" makes the server's close mark the end of the reply for httpExchange.
    return httpExchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  "Connection: close\r\n\r\n");
}

std::string urlEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        // Unreserved characters are kept. Every other byte, including each byte of a UTF-8
        // character, becomes %XX: "," becomes "%2C".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

SlowClients::SlowClients(int port, int count, const std::string& from)
    : port_(port), from_(from), fds_(static_cast<std::size_t>(count), -1)
{
    // The thread starts after fds_ is filled with -1, so the first pass of run opens every slot.
    thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients()
{
    // Stopping and joining come before the close, so run never uses a descriptor that has been
    // closed.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

int SlowClients::open()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A nonblocking socket lets connect return EINPROGRESS, and the poll below limits the wait to
    // 500 ms.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_.c_str(), &source.sin_addr);
    // Not waiting long for a server whose queue is full: the clients go on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd connected{fd, POLLOUT, 0};
    int error = 0;
    socklen_t errorSize = sizeof error;
    // POLLOUT signals that the connect finished; SO_ERROR tells whether it succeeded.
    if (::poll(&connected, 1, 500) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    // The head has no closing blank line, so the server never receives a whole request.
    const std::string start = "GET /api/units HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
}

void SlowClients::run()
{
    while (!stop_) {
        // fd is a reference, so a reopened descriptor is stored back in fds_. A slot that failed
        // to open stays -1 and is tried again on the next pass.
        for (int& fd : fds_) {
            if (fd < 0) {
                fd = open();
                continue;
            }
            const std::string more = "X-Slow: 1\r\n";
            // A pass adds one header line to each connection, about every 500 ms. EAGAIN means the
            // send buffer is full, and the connection is kept. Any other error counts as closed by
            // the server: it is reopened and counted.
            if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                ::close(fd);
                fd = open();
                ++reopened_;
            }
        }
        for (int turn = 0; turn < 5 && !stop_; ++turn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}
