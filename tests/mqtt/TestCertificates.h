#pragma once
// Certificates made with openssl at test time: a certificate authority, a
// server certificate for 127.0.0.1, and one for another name.

#include <string>

struct TestCertificates {
    std::string caFile;
    std::string serverCert, serverKey;        // for 127.0.0.1 and localhost
    std::string otherCert, otherKey;          // for elsewhere.invalid only
};

TestCertificates makeTestCertificates(const std::string& directory);
