/*
 * Sends one HTTPS request through libcurl on each call. httpsExchange sets up an easy handle from
 * an HttpsRequest. curl passes the body and each header line to keepBody and keepHeader, which
 * both write into the same HttpsReply. curl's global setup runs once per process.
 */
#include "HttpsClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* reply)
{
    // Returning the full byte count tells curl that all of it was taken; a smaller count would end
    // the transfer.
    static_cast<HttpsReply*>(reply)->body.append(data, size * count);
    return size * count;
}

std::size_t keepHeader(char* data, std::size_t size, std::size_t count, void* target)
{
    auto& reply = *static_cast<HttpsReply*>(target);
    // curl passes each header line here, including the status line and the blank line. Those have
    // no colon and are skipped. Each Set-Cookie line is also kept in order in cookies, since
    // headers holds only the last one.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (name == "set-cookie") {
            reply.cookies.push_back(value);
        }
        reply.headers[name] = value;
    }
    return size * count;
}

}  // namespace

HttpsReply httpsExchange(const HttpsRequest& request, const std::string& caFile)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpsReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // For HEAD, NOBODY is needed as well, or curl would wait for a body.
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    // A POST with no body still sends an empty one, with Content-Length 0.
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // An empty caFile turns off checks of the peer and the host; otherwise only that CA file is
    // used.
    if (caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &keepHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    const CURLcode result = curl_easy_perform(curl);
    // On failure, status stays 0 and failure holds curl's message.
    if (result != CURLE_OK) {
        reply.failure = curl_easy_strerror(result);
    } else {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        reply.status = static_cast<int>(status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}
