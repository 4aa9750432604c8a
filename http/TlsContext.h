#pragma once
// The server side of TLS: a certificate (with its chain) and its private
// key read from PEM files, TLS 1.2 and 1.3 only, with forward-secret AEAD
// cipher suites. A context is immutable once made; reloading the files
// makes a new one, so connections in progress keep the one they began with.

#include <memory>
#include <stdexcept>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

struct TlsFiles {
    std::string certificate;  // PEM: the server's certificate, then its chain
    std::string key;          // PEM: its private key, not encrypted

    bool empty() const { return certificate.empty(); }
};

class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlsContext {
public:
    // Throws TlsError naming the file and why it cannot be used (missing,
    // not PEM, the key not the certificate's).
    explicit TlsContext(const TlsFiles& files);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return context_; }
    // "CN=controller.example, valid until 2027-12-18 05:00:00 UTC"
    const std::string& description() const { return description_; }

private:
    SSL_CTX* context_ = nullptr;
    std::string description_;
};

// OpenSSL's queued errors as one text, emptying the queue.
std::string takeOpensslErrors();
