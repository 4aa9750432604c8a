/*
 * Builds a throwaway certificate authority and two leaf certificates by running openssl, and
 * returns the paths of the files it wrote into `directory`. The authority is made first because
 * each leaf is signed with its ca.crt and ca.key. Any openssl command that fails throws, so a test
 * never goes on with some files missing.
 */
#include "TestCertificates.h"

#include "BrokerProcess.h"
#include "ChildProcess.h"

#include <fstream>
#include <stdexcept>

namespace {

// Throws std::runtime_error carrying openssl's error output whenever the exit status is not zero.
void run(const std::vector<std::string>& arguments)
{
    const ProgramResult result = runProgram(arguments);
    if (result.exitStatus != 0) {
        throw std::runtime_error("openssl failed: " + result.err);
    }
}

// Makes a P-256 key and a request with CN set to `name`, then has the authority sign it for two
// days with only the given subjectAltName. -CAcreateserial writes a serial file into `directory`
// the first time.
void signedCertificate(const std::string& directory, const std::string& name,
                       const std::string& subjectAltName)
{
    const std::string base = directory + "/" + name;
    run({programPath("openssl"), "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    std::ofstream(base + ".ext") << "subjectAltName=" << subjectAltName << "\n";
    run({programPath("openssl"), "x509", "-req", "-in", base + ".csr", "-CA", directory + "/ca.crt", "-CAkey",
         directory + "/ca.key", "-CAcreateserial", "-out", base + ".crt", "-days", "2", "-extfile",
         base + ".ext"});
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& directory)
{
    run({programPath("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", directory + "/ca.key", "-out", directory + "/ca.crt", "-days", "2",
         "-subj", "/CN=quorlax test authority"});
    signedCertificate(directory, "server", "IP:127.0.0.1,DNS:localhost");
    signedCertificate(directory, "other", "DNS:elsewhere.invalid");
    return {directory + "/ca.crt", directory + "/server.crt", directory + "/server.key",
            directory + "/other.crt", directory + "/other.key"};
}
