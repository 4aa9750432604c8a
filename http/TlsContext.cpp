/*
 * Builds an OpenSSL server context from a PEM certificate chain and an unencrypted PEM key, and
 * turns every failure into a TlsError that carries OpenSSL's queued error text. The constructor
 * first clears the error queue so the messages describe only this attempt. It then opens both
 * files to get a plain errno reason, and sets the protocol floor, options and TLS 1.2 cipher list.
 * After that it loads the chain and key and checks that they match. If anything throws after
 * SSL_CTX_new, the catch frees the context; otherwise the destructor does. certificateDescription
 * reads the subject and expiry for display.
 */
#include "http/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption only;
// TLS 1.3 has nothing else.
const char* const kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Appends OpenSSL's queued errors after a colon, or nothing when the queue is empty; reading them
// drains the queue.
[[noreturn]] void refuse(const std::string& what)
{
    const std::string detail = takeOpensslErrors();
    throw TlsError(what + (detail.empty() ? "" : ": " + detail));
}

// Opening the file here first gives a missing or unreadable file an errno reason such as "No such
// file or directory" instead of OpenSSL's text.
void checkReadable(const std::string& path, const char* role)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw TlsError(std::string("cannot read the ") + role + " " + path + ": " +
                       std::strerror(errno));
    }
    std::fclose(file);
}

// Returns empty when no certificate is loaded; X509_NAME_oneline cuts the subject to 255
// characters, and the expiry is added only when ASN1_TIME_to_tm succeeds.
std::string certificateDescription(SSL_CTX* context)
{
    X509* certificate = SSL_CTX_get0_certificate(context);
    if (certificate == nullptr) {
        return {};
    }
    char subject[256] = "";
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    std::tm until{};
    std::string text = subject;
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &until) == 1) {
        char shown[64];
        std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S UTC", &until);
        text += std::string(", valid until ") + shown;
    }
    return text;
}

}  // namespace

std::string takeOpensslErrors()
{
    std::string text;
    // ERR_get_error returns 0 once the queue is empty, which ends the loop; entries are joined
    // with "; ".
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text;
}

TlsContext::TlsContext(const TlsFiles& files)
{
    // This clears errors left by earlier calls on this thread so that refuse reports only this
    // attempt's.
    ERR_clear_error();
    checkReadable(files.certificate, "certificate");
    checkReadable(files.key, "private key");
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) {
        refuse("cannot make a TLS context");
    }
    try {
        // Only a floor is set, so TLS 1.3 stays allowed.
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        // Renegotiation is an old source of trouble and nobody needs it here;
        // compression leaks secrets (CRIME).
        SSL_CTX_set_options(context_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                          SSL_OP_CIPHER_SERVER_PREFERENCE);
        // This list governs TLS 1.2 only; TLS 1.3 suites are configured separately by OpenSSL.
        if (SSL_CTX_set_cipher_list(context_, kTls12Ciphers) != 1) {
            refuse("the TLS 1.2 cipher list is not available");
        }
        if (SSL_CTX_use_certificate_chain_file(context_, files.certificate.c_str()) != 1) {
            refuse("the certificate " + files.certificate + " cannot be used (PEM expected)");
        }
        std::FILE* keyFile = std::fopen(files.key.c_str(), "rb");
        // With a null callback, OpenSSL uses the user-data pointer as the passphrase, so an
        // encrypted key fails here with the empty passphrase instead of prompting on a terminal.
        EVP_PKEY* key = keyFile != nullptr ? PEM_read_PrivateKey(keyFile, nullptr, nullptr,
                                                                 const_cast<char*>(""))
                                           : nullptr;
        if (keyFile != nullptr) std::fclose(keyFile);
        if (key == nullptr) {
            refuse("the private key " + files.key +
                   " cannot be used (an unencrypted PEM key expected)");
        }
        const int used = SSL_CTX_use_PrivateKey(context_, key);
        // SSL_CTX_use_PrivateKey holds its own reference, so the key is freed here whether or not
        // it was accepted.
        EVP_PKEY_free(key);
        // SSL_CTX_check_private_key confirms that the key is the one for the loaded certificate's
        // public key.
        if (used != 1 || SSL_CTX_check_private_key(context_) != 1) {
            refuse("the private key " + files.key + " does not belong to the certificate " +
                   files.certificate);
        }
        description_ = certificateDescription(context_);
    } catch (...) {
        SSL_CTX_free(context_);
        throw;
    }
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }
