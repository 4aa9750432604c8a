// The web outlet over HTTPS: quorlax-host with a certificate made by
// openssl for the test, reached by libcurl and openssl s_client; old
// protocol versions and weak ciphers refused, plain bytes refused, the
// private port behind the TLS front refused, the certificate read again
// on SIGHUP, polling going on throughout.

#include "BrokerProcess.h"
#include "HttpsClient.h"
#include "StatusSiteSupport.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <csignal>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

std::string httpsMember(const TestCertificates& certificates)
{
    return "{\"listen\": \"127.0.0.1:0\", \"tls\": {\"certificate\": \"" +
           certificates.serverCert + "\", \"key\": \"" + certificates.serverKey + "\"}}";
}

// What openssl s_client prints for a handshake with `options`.
std::string handshake(int port, const std::vector<std::string>& options)
{
    std::vector<std::string> arguments{programPath("openssl"), "s_client", "-connect",
                                       "127.0.0.1:" + std::to_string(port)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Without a standard input s_client would wait for one.
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "\"$@\" < /dev/null", "sh"});
    const ProgramResult result = runProgram(arguments, std::chrono::seconds(30));
    return result.out + result.err;
}

// The listening TCP ports of process `pid`, from /proc.
std::set<int> listeningPorts(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdDirectory = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fdDirectory)) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (state == "0A" && inodes.count(inode) != 0) {  // LISTEN
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

class HttpsTest : public StatusSiteTest {
protected:
    HttpsTest() : certificates_(makeTestCertificates(directory())) {}

    std::string url(const RunningSite& site, const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(site.port()) + path;
    }
    HttpsReply get(const RunningSite& site, const std::string& path) const
    {
        return httpsExchange({"GET", url(site, path), {}, {}}, certificates_.caFile);
    }
    // When unit 1 last completed a cycle, as the API shows it over HTTPS.
    std::string completedAt(const RunningSite& site) const
    {
        return parseJson(get(site, "/api/units/1").body)["completedAt"].asString();
    }
    // Until unit 1 completes a cycle after the one completed at `after`.
    bool pollsOn(const RunningSite& site, const std::string& after = "") const
    {
        return waitUntil(
            [&] {
                const std::string now = completedAt(site);
                return !now.empty() && now != after;
            },
            std::chrono::seconds(20));
    }

    TestCertificates certificates_;
};

TEST_F(HttpsTest, ServesThePageAndTheApiOverVerifiedTls)
{
    RunningSite site = startSite(twoUnitSite(0.2, "", httpsMember(certificates_)), {});
    ASSERT_NE(site.port(), 0);
    EXPECT_NE(site.output().find("status page on https://127.0.0.1:"), std::string::npos)
        << site.output();
    ASSERT_TRUE(pollsOn(site));
    const HttpsReply units = get(site, "/api/units");
    ASSERT_EQ(units.failure, "");
    EXPECT_EQ(units.status, 200);
    EXPECT_EQ(parseJson(units.body)["units"].size(), 2u);
    EXPECT_EQ(units.headers.at("strict-transport-security"), "max-age=31536000");
    const HttpsReply page = get(site, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    // TLS 1.3 by default, 1.2 with a forward-secret AEAD suite.
    EXPECT_NE(handshake(site.port(), {}).find("New, TLSv1.3"), std::string::npos);
    const std::string tls12 =
        handshake(site.port(), {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"});
    EXPECT_NE(tls12.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"),
              std::string::npos)
        << tls12;
}

struct RefusedHandshake {
    const char* name;
    std::vector<std::string> options;
    const char* alert;  // what the server answers, as s_client reports it
};

TEST_F(HttpsTest, RefusesOldProtocolsWeakCiphersAndPlainBytesAndPollsOn)
{
    RunningSite site = startSite(twoUnitSite(0.2, "", httpsMember(certificates_)), {});
    ASSERT_TRUE(pollsOn(site));
    // SECLEVEL=0 lets the client offer what its own defaults forbid, so the
    // refusal is the server's.
    const std::vector<RefusedHandshake> cases = {
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "alert protocol version"},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "alert protocol version"},
        {"TLS 1.2 without forward secrecy", {"-tls1_2", "-cipher", "AES128-SHA"},
         "alert handshake failure"},
        {"TLS 1.2 with CBC", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
         "alert handshake failure"},
    };
    for (const RefusedHandshake& refused : cases) {
        const std::string said = handshake(site.port(), refused.options);
        EXPECT_NE(said.find(refused.alert), std::string::npos) << refused.name << ":\n" << said;
        EXPECT_EQ(said.find("Cipher is ECDHE"), std::string::npos) << refused.name;
    }
    // Plain HTTP to the HTTPS port gets no HTTP answer.
    const HttpReply plain = httpRequest(site.port(), "/api/units");
    EXPECT_EQ(plain.status, 0) << plain.body;
    // The server behind the front answers no one but the front.
    std::set<int> ports = listeningPorts(site.program().pid());
    ports.erase(site.port());
    ASSERT_EQ(ports.size(), 1u);
    const HttpReply direct = httpRequest(*ports.begin(), "/api/units");
    EXPECT_EQ(direct.status, 403);
    EXPECT_NE(direct.body.find("connect over HTTPS at https://127.0.0.1:" +
                               std::to_string(site.port())),
              std::string::npos)
        << direct.body;
    EXPECT_EQ(direct.body.find("\"units\""), std::string::npos);
    const std::string before = completedAt(site);
    EXPECT_TRUE(pollsOn(site, before));
}

// A client that sends its handshake a byte at a time, each byte well
// within the time limit of one read, is closed once the handshake's own
// limit (3 s) has passed, and holds nothing after.
TEST_F(HttpsTest, AHandshakeSentAByteAtATimeIsClosedAfterItsTimeLimit)
{
    RunningSite site = startSite(twoUnitSite(0.2, "", httpsMember(certificates_)), {});
    ASSERT_TRUE(pollsOn(site));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(site.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The start of a TLS record, then nothing whole.
    const unsigned char record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03,
                                    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < sizeof record && !closed; ++i) {
        if (::send(fd, &record[i], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd watched{fd, POLLIN, 0};
        // Anything from the server now (an alert, the end) means it gave up.
        closed = ::poll(&watched, 1, 500) > 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_TRUE(closed) << "the server still waited after " << seconds << " s";
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 12.0);
    EXPECT_TRUE(pollsOn(site, completedAt(site)));
    EXPECT_EQ(get(site, "/api/units").status, 200);
}

TEST_F(HttpsTest, ReadsTheCertificateAgainOnSighupAndKeepsTheOldOneWhenTheNewIsBroken)
{
    const std::string cert = writeFile("live.crt", "");
    const std::string key = writeFile("live.key", "");
    std::filesystem::copy_file(certificates_.serverCert, cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certificates_.serverKey, key,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string member = "{\"listen\": \"127.0.0.1:0\", \"tls\": {\"certificate\": "
                               "\"live.crt\", \"key\": \"live.key\"}}";
    RunningSite site = startSite(twoUnitSite(0.2, "", member), {});
    ASSERT_TRUE(pollsOn(site));
    EXPECT_NE(handshake(site.port(), {}).find("subject=CN = server"), std::string::npos);

    // A broken file: refused with its reason, the old certificate serves on.
    std::ofstream(cert) << "not a certificate\n";
    site.program().sendSignal(SIGHUP);
    EXPECT_TRUE(waitUntil(
        [&] {
            return site.program().readLine(std::chrono::milliseconds(200)).find(
                       "site file read again") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_NE(handshake(site.port(), {}).find("subject=CN = server"), std::string::npos);
    EXPECT_EQ(get(site, "/api/units").status, 200);

    // A renewed pair: new connections get it.
    std::filesystem::copy_file(certificates_.otherCert, cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certificates_.otherKey, key,
                               std::filesystem::copy_options::overwrite_existing);
    site.program().sendSignal(SIGHUP);
    EXPECT_TRUE(waitUntil(
        [&] { return handshake(site.port(), {}).find("subject=CN = other") != std::string::npos; },
        std::chrono::seconds(20)));
    const ProgramResult ended = site.stop();
    EXPECT_NE(ended.err.find("quorlax-host: http: the certificate " + cert +
                             " cannot be used (PEM expected)"),
              std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("; the certificate in use stays"), std::string::npos);
    EXPECT_NE(ended.out.find("quorlax-host: http: certificate read again: /CN=other"),
              std::string::npos)
        << ended.out;
}

TEST_F(HttpsTest, RefusesToStartWithACertificateItCannotUse)
{
    struct Case {
        const char* name;
        std::string certificate, key;
        std::string message;
    };
    const std::string missing = directory() + "/missing.crt";
    const std::vector<Case> cases = {
        {"missing", missing, certificates_.serverKey,
         "cannot read the certificate " + missing + ": No such file or directory"},
        {"not a certificate", certificates_.serverKey, certificates_.serverKey,
         "the certificate " + certificates_.serverKey + " cannot be used (PEM expected)"},
        {"another's key", certificates_.serverCert, certificates_.otherKey,
         "the private key " + certificates_.otherKey + " does not belong to the certificate " +
             certificates_.serverCert},
    };
    for (const Case& each : cases) {
        const std::string member = "{\"listen\": \"127.0.0.1:0\", \"tls\": {\"certificate\": \"" +
                                   each.certificate + "\", \"key\": \"" + each.key + "\"}}";
        const ProgramResult result = runProgram(
            {QUORLAX_HOST_PROGRAM, "--site", twoUnitSite(0.2, "", member), "--cycles", "1"});
        EXPECT_EQ(result.exitStatus, 2) << each.name << ": " << result.err;
        EXPECT_NE(result.err.find("cannot serve HTTPS: " + each.message), std::string::npos)
            << each.name << ": " << result.err;
    }
}

}  // namespace
