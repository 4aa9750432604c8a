// The TLS front on its own, in the test's process: a real TLS connection
// from libcurl to an endpoint whose handler takes its time.

#include "HttpsClient.h"
#include "TestCertificates.h"
#include "http/HttpEndpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

TEST(HttpEndpoint, AnAnswerTheServerTakesLongToMakeReachesTheClientOverTls)
{
    char pattern[] = "/tmp/quorlax-endpoint-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const TestCertificates certificates = makeTestCertificates(pattern);
    ListenAddress loopback;
    loopback.port = 0;
    HttpLimits limits;
    limits.requestTimeoutMs = 2000;  // the request's own limit is shorter than the wait
    HttpEndpoint endpoint(
        loopback,
        [](const HttpRequest& request) {
            // A large history takes seconds to decode.
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            HttpResponse response;
            response.body = "{\"client\":\"" + request.client + "\",\"tls\":" +
                            (request.overTls ? "true" : "false") + "}";
            return response;
        },
        limits, TlsFiles{certificates.serverCert, certificates.serverKey});
    const HttpsReply reply =
        httpsExchange({"GET", endpoint.url() + "api/units", {}, {}}, certificates.caFile);
    EXPECT_EQ(reply.failure, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"client\":\"127.0.0.1\",\"tls\":true}");
    endpoint.stop();
    std::filesystem::remove_all(pattern);
}

}  // namespace
