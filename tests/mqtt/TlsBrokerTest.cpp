/*
 * Runs MqttPublisher against a broker serving test certificates over TLS. One test covers a
 * successful publish trusted through the test authority. One covers refusal of a server
 * certificate made out to another name, then acceptance with verification off. One covers a wrong
 * password, with retries and one log line that never shows a password. Each test makes its own
 * scratch directory, certificates and broker.
 */
#include "BrokerProcess.h"
#include "E2eSupport.h"
#include "PublisherSupport.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono;

// A write handler that queues nothing; the publisher requires one, but these tests never issue
// writes.
WriteQueueing ignoreWrites(unsigned, const WriteCommand&, MqttPublisher::WriteDone) { return {}; }

// Advances one character after each hit, so overlapping matches count too.
int occurrences(const std::string& text, const std::string& part)
{
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

TEST(TlsBroker, ConnectsWithTheCertificateAuthorityAndPublishes)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    BrokerOptions options;
    options.certFile = certificates.serverCert;
    options.keyFile = certificates.serverKey;
    BrokerProcess broker(scratch.path(), options);
    // rfind at position 0 checks the prefix: a broker given a certificate is reached through an
    // mqtts URL on 127.0.0.1.
    ASSERT_EQ(broker.url().rfind("mqtts://127.0.0.1:", 0), 0u);

    MqttSettings settings = testSettings(broker.url());
    settings.caFile = certificates.caFile;
    CollectedLog log;
    MqttPublisher publisher(settings, scratch.file("site.sqlite"), {{1, "unit 1", {}, {}}},
                            ignoreWrites, log.sink());
    publisher.start();
    // Marking unit 1 available is what the subscriber expects to see as "online".
    publisher.unitAvailability(1, true);
    ASSERT_TRUE(eventually([&] { return publisher.statistics().connected; })) << log.text();

    SubscriberOptions tls;
    tls.caFile = certificates.caFile;
    // The subscriber needs the same authority file to get past the broker's TLS.
    TestSubscriber subscriber(broker.port(), {"test/site/#"}, tls);
    EXPECT_EQ(subscriber.waitForLast("test/site/units/1/availability"), "online");
}

TEST(TlsBroker, AServerWhoseCertificateDoesNotMatchIsRefused)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    BrokerOptions options;
    options.certFile = certificates.otherCert;  // made out to elsewhere.invalid
    options.keyFile = certificates.otherKey;
    BrokerProcess broker(scratch.path(), options);

    MqttSettings settings = testSettings(broker.url());
    settings.caFile = certificates.caFile;
    CollectedLog log;
    {
        MqttPublisher publisher(settings, scratch.file("site.sqlite"), {}, ignoreWrites,
                                log.sink());
        publisher.start();
        // Fails as soon as 15 s pass without the verification error in the log.
        ASSERT_TRUE(eventually([&] { return log.count("certificate verify failed") > 0; },
                               seconds(15)))
            << log.text();
        // After the failure, waiting 2 s shows that no later attempt connects.
        std::this_thread::sleep_for(seconds(2));
        EXPECT_FALSE(publisher.statistics().connected);
        EXPECT_EQ(log.count("connected to"), 0) << log.text();
    }
    // Verification switched off on purpose: the same server is accepted.
    settings.verifyServer = false;
    // The log sink is null here; only the connected flag is checked.
    MqttPublisher publisher(settings, scratch.file("site.sqlite"), {}, ignoreWrites, nullptr);
    publisher.start();
    EXPECT_TRUE(eventually([&] { return publisher.statistics().connected; }));
}

TEST(TlsBroker, AWrongPasswordIsAClearErrorFollowedByRetriesAndNeverShown)
{
    ScratchDir scratch;
    const TestCertificates certificates = makeTestCertificates(scratch.path());
    BrokerOptions options;
    options.certFile = certificates.serverCert;
    options.keyFile = certificates.serverKey;
    options.user = "site7";
    options.password = "right-horse-battery";
    BrokerProcess broker(scratch.path(), options);

    MqttSettings settings = testSettings(broker.url());
    settings.caFile = certificates.caFile;
    settings.user = "site7";
    settings.password = "wrong-staple-guess";
    CollectedLog log;
    {
        MqttPublisher publisher(settings, scratch.file("site.sqlite"), {}, ignoreWrites,
                                log.sink());
        publisher.start();
        ASSERT_TRUE(eventually([&] { return log.count("refused the connection") > 0; }))
            << log.text();
        // It keeps trying (1 s, then 2 s apart), and says so only once.
        std::this_thread::sleep_for(milliseconds(3500));
        EXPECT_FALSE(publisher.statistics().connected);
    }
    // stop() returns the broker's log, where at least two connection lines show the publisher
    // retried.
    const std::string brokerLog = broker.stop();
    EXPECT_GE(occurrences(brokerLog, "New connection from"), 2) << brokerLog;
    EXPECT_EQ(log.count("refused the connection"), 1) << log.text();
    EXPECT_NE(log.text().find("(user \"site7\"; check the user name and the password"),
              std::string::npos)
        << log.text();
    // Neither the wrong password nor the right one may appear anywhere in the publisher's log.
    EXPECT_EQ(log.text().find("wrong-staple-guess"), std::string::npos);
    EXPECT_EQ(log.text().find("right-horse-battery"), std::string::npos);

    // The same broker is restarted, now with the right password, to show that the user name works.
    broker.start();
    settings.password = "right-horse-battery";
    MqttPublisher publisher(settings, scratch.file("site.sqlite"), {}, ignoreWrites, nullptr);
    publisher.start();
    EXPECT_TRUE(eventually([&] { return publisher.statistics().connected; }));
}

}  // namespace
