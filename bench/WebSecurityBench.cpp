// What opening the web outlet safely costs: the same small answer served
// over plain HTTP and over HTTPS through the TLS front (a new connection
// per request, as the server keeps none alive), by client threads back to
// back; and the time of one pass-phrase check (Argon2id). Not a test: the
// figures go to BENCHMARKS.md as ratios measured in one run.
//
//   quorlax_web_security_bench [SECONDS_PER_PHASE [CLIENTS]]

#include "ChildProcess.h"
#include "http/HttpEndpoint.h"
#include "http/PassphraseHash.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// curl write callback: it claims every byte delivered, so the body is discarded without ending the
// transfer. Returning a smaller count would make curl abort the transfer.
std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Requests answered 200 per second by `clients` threads for `seconds`.
double requestsPerSecond(const std::string& url, const std::string& caFile, int clients,
                         double seconds)
{
    // Shared by all client threads, hence atomic. url and caFile are captured by reference; they
    // outlive the threads because every thread is joined before returning.
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    // A common deadline: each thread stops starting requests once it has passed, though a request
    // begun just before it may finish after.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            // Keeps libcurl from using signals, which a multithreaded program needs.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // Closes the connection after each transfer, so every request pays for a new connect
            // and, over HTTPS, a new TLS handshake.
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &dropBody);
            // Over HTTPS the self-signed certificate serves as its own CA, so curl verifies the
            // server against it.
            if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
            while (Clock::now() < until) {
                long status = 0;
                // Only a completed transfer with status 200 counts as answered; transport errors
                // and other statuses count as failed.
                if (curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200) {
                    ++answered;
                } else {
                    ++failed;
                }
            }
            curl_easy_cleanup(curl);
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed > 0) std::cerr << url << ": " << failed << " requests failed\n";
    // Divided by the nominal phase length: 10000 answers in 5 s give 2000 requests/s.
    return static_cast<double>(answered) / seconds;
}

HttpResponse smallAnswer(const HttpRequest&)
{
    HttpResponse response;
    response.body = R"({"site":"bench","units":[{"dataId":1,"online":true}]})";
    return response;
}

}  // namespace

int main(int argc, char* argv[])
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
    // Initialised once, before any thread creates a handle, as libcurl requires.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("quorlax-web-bench-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(folder);
    const std::string cert = folder + "/server.crt";
    const std::string key = folder + "/server.key";
    // Makes a throwaway P-256 key and a self-signed certificate valid for two days. The IP
    // subjectAltName lets curl accept the certificate for a URL on 127.0.0.1.
    const ProgramResult made = runProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.exitStatus != 0) {
        std::cerr << "openssl failed: " << made.err;
        return 1;
    }
    ListenAddress loopback;
    // Port 0 is used, so each URL is taken from its endpoint instead of being fixed here.
    loopback.port = 0;
    double plain = 0, secure = 0;
    {
        // Each endpoint lives in its own block, so the plain server is gone before the TLS one
        // starts.
        HttpEndpoint endpoint(loopback, &smallAnswer);
        plain = requestsPerSecond(endpoint.url() + "api/units", "", clients, seconds);
    }
    {
        HttpEndpoint endpoint(loopback, &smallAnswer, {}, TlsFiles{cert, key});
        secure = requestsPerSecond(endpoint.url() + "api/units", cert, clients, seconds);
    }
    const std::string hash = hashPassphrase("a pass phrase of the bench");
    const int checks = 20;
    const auto start = Clock::now();
    // A mismatching phrase still runs a full hash; the time of twenty checks is averaged.
    for (int i = 0; i < checks; ++i) passphraseMatches("a wrong pass phrase", hash);
    const double checkMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / checks;
    std::printf("clients %d, %.1f s per phase, a new connection per request\n", clients, seconds);
    std::printf("plain HTTP: %.0f requests/s\n", plain);
    std::printf("HTTPS (TLS 1.3, P-256): %.0f requests/s\n", secure);
    std::printf("HTTPS / HTTP: %.2f\n", plain > 0 ? secure / plain : 0.0);
    // Compares one check with the time one client waits per HTTPS request, clients * 1000 / secure
    // ms. For example, 4 clients at 400 requests/s wait 10 ms each, so a 5 ms check prints 0.50.
    std::printf("one pass-phrase check (Argon2id, 19 MiB, 2 passes): %.1f ms, %.2f of one HTTPS "
                "request's time per client\n",
                checkMs, secure > 0 ? checkMs / (1000.0 * clients / secure) : 0.0);
    // Removes the key and certificate along with their folder.
    std::filesystem::remove_all(folder);
    curl_global_cleanup();
    return 0;
}
