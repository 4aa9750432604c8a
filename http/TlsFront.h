#pragma once
// HTTPS in front of the web server: accepts TLS connections at the outside
// address, and relays each one's plain bytes over loopback to the HTTP
// server listening on a private port. OpenSSL is linked into the program
// (the HTTP library would load it at run time by names only development
// packages install). The front remembers which private connection carries
// which outside client, so the server knows a request came over TLS and
// from where; a connection to the private port that is not the front's is
// none of these.
//
// Each connection has a thread of its own, at most `mostConnections` at a
// time (more are closed at once); the handshake and every read and write
// have a time limit, so no client holds a thread for long.

#include "http/TlsContext.h"
#include "site/ListenAddress.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class TlsFront {
public:
    // Listens at once; throws TlsError saying why it cannot.
    // `timeoutMs` bounds the handshake and each read and write; `idleMs`
    // how long a connection may carry nothing either way (the server may
    // take long to make a large answer).
    TlsFront(const ListenAddress& outside, int innerPort, std::shared_ptr<const TlsContext> context,
             int timeoutMs, int idleMs, int mostConnections);
    ~TlsFront();  // stops
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return port_; }
    // New connections use `context`; those in progress keep theirs.
    void replaceContext(std::shared_ptr<const TlsContext> context);
    // The outside client ("192.0.2.7") whose bytes come to the server from
    // loopback port `innerClientPort`; none when that is not the front's.
    std::optional<std::string> clientOf(int innerClientPort) const;
    // Handshakes that failed (old protocol versions, no common cipher,
    // plain HTTP, time-outs).
    std::size_t refusedHandshakes() const { return refusedHandshakes_.load(); }
    // Closes the listening socket and every connection, and waits for their
    // threads.
    void stop();

private:
    void acceptLoop();
    void serve(int client, std::string peer);
    void relay(struct ssl_st* ssl, int client, int inner);
    bool handshake(struct ssl_st* ssl, int client) const;
    int connectInside() const;

    int innerPort_;
    int timeoutMs_;
    int idleMs_;
    int mostConnections_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<std::size_t> refusedHandshakes_{0};

    mutable std::mutex mutex_;  // guards everything below
    std::shared_ptr<const TlsContext> context_;
    std::set<int> open_;  // outside sockets of the connections in progress
    std::map<int, std::string> clients_;  // private client port -> outside client
    int running_ = 0;     // connection threads not yet finished
    bool stopping_ = false;
    std::condition_variable finished_;
    std::thread acceptor_;
};
