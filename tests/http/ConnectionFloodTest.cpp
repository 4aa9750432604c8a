// A thousand clients at once against a running site: each gets a status
// (the server bounds its connections: the rest wait in the kernel's
// queue), and the units' polling does not notice.

#include "ChildProcess.h"
#include "HttpClient.h"
#include "StatusSiteSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ConnectionFloodTest : public StatusSiteTest {};

struct Client {
    int fd = -1;
    std::string request;
    std::size_t sent = 0;
    std::string reply;
    bool done = false;
};

// Opens every connection at once, sends each request as soon as it can and
// reads each reply to its end. Gives the status of each (0: none).
std::vector<int> flood(int port, const std::vector<std::string>& requests,
                       std::chrono::seconds limit)
{
    std::vector<Client> clients(requests.size());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        clients[i].request = requests[i];
        ::connect(clients[i].fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t open = clients.size();
    while (open > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> waiting;
        std::vector<Client*> owners;
        for (Client& client : clients) {
            if (!client.done) {
                const short events = client.sent < client.request.size() ? POLLOUT : POLLIN;
                waiting.push_back(pollfd{client.fd, events, 0});
                owners.push_back(&client);
            }
        }
        if (::poll(waiting.data(), waiting.size(), 200) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Client& client = *owners[i];
            if (waiting[i].revents == 0) {
                continue;
            }
            if (client.sent < client.request.size()) {
                const ssize_t wrote = ::send(client.fd, client.request.data() + client.sent,
                                             client.request.size() - client.sent, MSG_NOSIGNAL);
                if (wrote > 0) {
                    client.sent += static_cast<std::size_t>(wrote);
                } else if (wrote < 0 && errno != EAGAIN) {
                    client.done = true;
                }
            } else {
                char buffer[8192];
                const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    client.reply.append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EAGAIN) {
                    client.done = true;
                }
            }
            if (client.done) {
                --open;
            }
        }
    }
    std::vector<int> statuses;
    for (Client& client : clients) {
        int status = 0;
        if (std::sscanf(client.reply.c_str(), "HTTP/1.%*d %d", &status) != 1) {
            status = 0;
        }
        statuses.push_back(status);
        ::close(client.fd);
    }
    return statuses;
}

TEST_F(ConnectionFloodTest, AThousandClientsAtOnceAllGetAStatusAndPollingGoesOn)
{
    RunningSite site = startSite(twoUnitSite(0.1), {"--stats-json"});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    const double cyclesBefore =
        metricValue(httpRequest(site.port(), "/metrics").body, "quorlax_unit_cycles_completed_total", 1);

    // Good and bad requests mixed: the page, the metrics, unknown paths,
    // a malformed line, a huge query.
    const std::string kinds[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /api/units HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /no/such/thing HTTP/1.1\r\nHost: x\r\n\r\n",
        "BREW /pot HTCPCP/1.0\r\n\r\n",
        "GET /api/units/1/history?signals=" + std::string(6000, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    std::vector<std::string> requests;
    for (int i = 0; i < 1000; ++i) {
        requests.push_back(kinds[i % 6]);
    }
    const std::vector<int> statuses = flood(site.port(), requests, std::chrono::seconds(60));
    std::map<int, int> byStatus;
    for (int status : statuses) {
        ++byStatus[status];
    }
    std::string counts;
    for (const auto& [status, count] : byStatus) {
        counts += std::to_string(status) + ": " + std::to_string(count) + "  ";
    }
    EXPECT_EQ(byStatus.count(0), 0u) << counts;
    // 1000 requests of six kinds in turn: 167 of each of the first four.
    EXPECT_EQ(byStatus[200], 3 * 167) << counts;
    EXPECT_EQ(byStatus[404], 167) << counts;
    EXPECT_EQ(byStatus[400], 166) << counts;  // not HTTP
    EXPECT_EQ(byStatus[414], 166) << counts;

    const ProgramResult result = site.stop();
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const Json::Value statistics = lastStatistics(result.out);
    ASSERT_EQ(statistics["lines"].size(), 2u) << result.out;
    for (const Json::Value& line : statistics["lines"]) {
        const Json::Value& unit = line["units"][0];
        EXPECT_EQ(unit["failedCycles"].asInt(), 0) << line.toStyledString();
        EXPECT_EQ(unit["timeouts"].asInt(), 0) << line.toStyledString();
        EXPECT_EQ(unit["disconnections"].asInt(), 0) << line.toStyledString();
    }
    EXPECT_GT(statistics["lines"][0]["units"][0]["completedCycles"].asDouble(), cyclesBefore)
        << "unit 1 went on polling";
}

// Slow clients hold their connections open: a probe still gets its answers
// without waiting for them (before, each took a worker for the whole
// request time-out and a probe waited seconds).
TEST_F(ConnectionFloodTest, SlowClientsDoNotHoldTheServerFromOthers)
{
    RunningSite site = startSite(twoUnitSite(0.2), {});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    std::vector<double> seconds;
    {
        SlowClients slow(site.port(), 8);
        std::this_thread::sleep_for(1s);  // they hold their connections
        for (int probe = 0; probe < 7; ++probe) {
            const auto start = std::chrono::steady_clock::now();
            const HttpReply reply = httpRequest(site.port(), "/api/units");
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            start).count());
            EXPECT_EQ(reply.status, 200);
            std::this_thread::sleep_for(300ms);
        }
    }
    std::sort(seconds.begin(), seconds.end());
    // A loose bound: an answer takes milliseconds; held up by the slow
    // clients it waited for a worker to end a request time-out (4.7 s before).
    EXPECT_LT(seconds[seconds.size() / 2], 2.5) << "median of the probes";
    const ProgramResult result = site.stop();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// Hundreds of slow connections from one address, more than the server reads
// at once: that address keeps only a few, the rest are closed and counted,
// and a client elsewhere still gets its answers at once (before, 200 such
// connections held every worker and one answer took 40 s).
TEST_F(ConnectionFloodTest, ManySlowConnectionsFromOneAddressAreCutAndOthersAreAnswered)
{
    RunningSite site = startSite(twoUnitSite(0.2), {});
    ASSERT_TRUE(site.waitForData({1, 2})) << site.output();
    std::vector<double> seconds;
    {
        SlowClients slow(site.port(), 700, "127.0.0.2");
        std::this_thread::sleep_for(2500ms);  // past a second, with the server full
        for (int probe = 0; probe < 7; ++probe) {
            const auto start = std::chrono::steady_clock::now();
            const HttpReply reply = httpRequest(site.port(), "/api/units");
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            start).count());
            EXPECT_EQ(reply.status, 200);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_GT(slow.reopened(), 0) << "the server closed some of them";
    }
    std::sort(seconds.begin(), seconds.end());
    EXPECT_LT(seconds[seconds.size() / 2], 2.5) << "median of the probes";
    const double refused = metricValue(httpRequest(site.port(), "/metrics").body,
                                       "quorlax_http_connections_refused_total", 0, "");
    EXPECT_GT(refused, 0) << "the closed connections are counted";
    const ProgramResult result = site.stop();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
}

}  // namespace
