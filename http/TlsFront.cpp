/*
 * Ends TLS for outside clients and pipes the decrypted bytes to the plain HTTP server on loopback.
 * The constructor binds and listens, makes a wake pipe and starts acceptLoop, which gives each
 * accepted client a detached thread running serve, up to mostConnections_ at once. serve copies
 * the current context, runs a time-limited handshake and connects inside. It then records the
 * inner client port against the outside address for clientOf, and relays until a side closes or
 * goes idle. mutex_ guards the context, open sockets, client map, count and stop flag. stop wakes
 * the acceptor, shuts the open sockets down and waits until every serve thread has counted itself
 * out.
 */
#include "http/TlsFront.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string peerText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
        // An IPv4 client of a dual-stack socket is shown as IPv4.
        const std::string shown = text;
        return shown.rfind("::ffff:", 0) == 0 && shown.find('.') != std::string::npos
                   ? shown.substr(7)
                   : shown;
    }
    const auto& four = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
    return text;
}

// The milliseconds are split into seconds and microseconds: 2500 gives 2 s and 500000 µs. A
// setsockopt failure is ignored.
void setTimeouts(int fd, int timeoutMs)
{
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// This loops over partial sends and retries EINTR; MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. A send of 0 or any other error returns false.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

TlsFront::TlsFront(const ListenAddress& outside, int innerPort,
                   std::shared_ptr<const TlsContext> context, int timeoutMs, int idleMs,
                   int mostConnections)
    : innerPort_(innerPort), timeoutMs_(timeoutMs), idleMs_(idleMs),
      mostConnections_(mostConnections),
      context_(std::move(context))
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (outside.ipv6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<std::uint16_t>(outside.port));
        inet_pton(AF_INET6, outside.host.c_str(), &six.sin6_addr);
        length = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(address);
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<std::uint16_t>(outside.port));
        inet_pton(AF_INET, outside.host.c_str(), &four.sin_addr);
        length = sizeof four;
    }
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (listenFd_ < 0 ||
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        const std::string why = std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        throw TlsError("cannot serve HTTPS at " + outside.bindText() + ": " + why +
                       " (is the port in use, or the address not one of this machine?)");
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // The port is read back from the socket, so an outside port of 0 reports the port the kernel
    // chose.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(bound.ss_family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                      : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    // The pipe lets stop interrupt acceptLoop's poll, which has no timeout.
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw TlsError(std::string("cannot serve HTTPS: ") + std::strerror(errno));
    }
    // The thread starts last, so a throw earlier in the constructor leaves no thread running.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() { stop(); }

// Running serve threads hold their own shared_ptr, so a replaced context lives until its last
// connection ends.
void TlsFront::replaceContext(std::shared_ptr<const TlsContext> context)
{
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::move(context);
}

std::optional<std::string> TlsFront::clientOf(int innerClientPort) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clients_.find(innerClientPort);
    if (found == clients_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void TlsFront::stop()
{
    // After a first stop the thread is no longer joinable, so a second call, such as the
    // destructor's, returns at once.
    if (!acceptor_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // shutdown, not close, wakes reads blocked in serve threads while each descriptor stays
        // owned by its thread, which closes it.
        for (const int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    const char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    acceptor_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void TlsFront::acceptLoop()
{
    for (;;) {
        pollfd watched[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // EINTR is retried; any other poll error ends the loop.
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe is checked before accept, so a client waiting at stop time is not taken.
        if (watched[1].revents != 0) {
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int client = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_CLOEXEC);
        if (client < 0) {
            continue;  // the client gave up, or descriptors ran out for a moment
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // This is checked under the same lock stop takes: either stopping_ is seen here, or the
        // socket is already in open_ when stop shuts sockets down. With mostConnections_ 64 and 64
        // running, the 65th client is closed without a reply.
        if (stopping_ || running_ >= mostConnections_) {
            ::close(client);
            continue;
        }
        ++running_;
        open_.insert(client);
        // The peer text is made before the thread starts; stop waits for detached threads through
        // running_.
        std::thread([this, client, address = peerText(peer)] { serve(client, address); })
            .detach();
    }
}

int TlsFront::connectInside() const
{
    const int inner = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (inner < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(innerPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(inner, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(inner);
        return -1;
    }
    setTimeouts(inner, timeoutMs_);
    return inner;
}

void TlsFront::serve(int client, std::string peer)
{
    // OpenSSL writes to the socket with write(): a client that went away
    // must make it fail with EPIPE on this thread, not end the program
    // (the signal stays pending on this thread, which ends soon).
    sigset_t brokenPipe;
    // The signal mask is per thread, so only this connection's thread is affected.
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    setTimeouts(client, timeoutMs_);
    const int yes = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The copy is taken under the lock so it cannot race replaceContext, and the shared_ptr keeps
    // the context alive for this connection.
    std::shared_ptr<const TlsContext> context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context = context_;
    }
    SSL* ssl = SSL_new(context->get());
    int inner = -1;
    int innerClientPort = 0;
    // A failing SSL_new, SSL_set_fd or handshake each count as refused.
    if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && handshake(ssl, client)) {
        inner = connectInside();
    } else {
        ++refusedHandshakes_;
    }
    // OpenSSL's error queue is per thread; clearing it keeps this connection's errors out of later
    // reports.
    ERR_clear_error();
    if (inner >= 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // The inner socket's local port is what the HTTP server sees as the client's port. It is
        // registered before relay sends a byte, so a lookup through clientOf already finds it.
        getsockname(inner, reinterpret_cast<sockaddr*>(&local), &length);
        innerClientPort = ntohs(local.sin_port);
        {
            // Known before the first byte reaches the server.
            std::lock_guard<std::mutex> lock(mutex_);
            clients_[innerClientPort] = peer;
        }
        relay(ssl, client, inner);
        // This sends close_notify; its result is not checked.
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    // Removing the socket from open_ and closing it under the lock means stop's shutdown loop
    // never touches a descriptor number that may have been reused.
    std::lock_guard<std::mutex> lock(mutex_);
    if (inner >= 0) {
        clients_.erase(innerClientPort);
        ::close(inner);
    }
    open_.erase(client);
    ::close(client);
    // The decrement and notify happen under the lock, which stop's wait predicate re-reads.
    --running_;
    finished_.notify_all();
}

// The socket is made non-blocking so SSL_accept returns WANT_READ or WANT_WRITE instead of
// blocking; poll then waits only for the time left. With a 10000 ms limit the handshake fails 10 s
// after it began, however the bytes trickle in.
bool TlsFront::handshake(SSL* ssl, int client) const
{
    // Within one time limit for the whole handshake: a client sending a
    // byte now and then must not hold its thread past it.
    const int flags = ::fcntl(client, F_GETFL);
    ::fcntl(client, F_SETFL, flags | O_NONBLOCK);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    bool done = false;
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) {
            done = true;
            break;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd watched{client, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                       0};
        // A poll timeout, a poll error, EINTR included, or no time left all end the handshake as
        // failed.
        if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) <= 0) {
            break;
        }
    }
    ::fcntl(client, F_SETFL, flags);
    return done;
}

void TlsFront::relay(SSL* ssl, int client, int inner)
{
    char buffer[16 * 1024];
    bool clientOpen = true;
    for (;;) {
        // Bytes OpenSSL already decrypted do not make the socket readable.
        const bool pending = clientOpen && SSL_pending(ssl) > 0;
        // Once the client has closed its side, it is watched for no events and only the inner
        // socket can wake poll.
        pollfd watched[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                             {inner, POLLIN, 0}};
        const int ready = pending ? 1 : ::poll(watched, 2, idleMs_);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 means nothing moved either way for idleMs_, e.g. a minute for 60000.
        if (ready <= 0) {
            return;  // idle past the limit
        }
        if (pending || (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) {
                // SSL_ERROR_ZERO_RETURN means the client sent close_notify; half-closing the inner
                // socket lets the server see the request end and still answer.
                if (SSL_get_error(ssl, got) != SSL_ERROR_ZERO_RETURN) {
                    return;  // broken or timed out
                }
                // The client has said all it will; the answer may still come.
                clientOpen = false;
                ::shutdown(inner, SHUT_WR);
            } else if (!writeAll(inner, buffer, static_cast<std::size_t>(got))) {
                return;
            }
        }
        if ((watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // A result of 0 means the server closed the connection; serve then sends close_notify
            // and cleans up.
            const ssize_t got = ::recv(inner, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;  // the server has answered and closed
            }
            if (SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) {
                return;
            }
        }
    }
}
