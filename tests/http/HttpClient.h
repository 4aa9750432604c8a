#pragma once
// A plain HTTP/1.1 client over a socket of its own, so the tests send and
// read the real bytes (and can send bytes no library client would).

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct HttpReply {
    int status = 0;  // 0: no status line came back
    std::string reason;  // the status line's reason phrase: "Not Found"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;  // a chunked one put together
    // Whether the body came whole: as long as its Content-Length, or its
    // chunks up to the last one.
    bool complete = false;
    int chunks = 0;  // of a chunked body
};

// "http://127.0.0.1:PORT/" -> PORT; 0 when the text holds none.
int portOfUrl(const std::string& url);

// Sends `request` as it is to 127.0.0.1:`port` and reads the reply to the end
// (waiting long: a large history takes many seconds under an emulator).
HttpReply httpExchange(int port, const std::string& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(90));
// GET (or another method) of `target` ("/api/units?x=1").
HttpReply httpRequest(int port, const std::string& target, const std::string& method = "GET");

// Percent-encodes a query value (UTF-8 bytes included).
std::string urlEncoded(const std::string& text);

// Slow clients on 127.0.0.1:`port`, from the loopback address `from`: each
// sends a request head a line at a time, never ending it, and opens a new
// connection whenever the server closes one. Runs until destroyed.
class SlowClients {
public:
    SlowClients(int port, int count, const std::string& from = "127.0.0.1");
    ~SlowClients();
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;
    // Connections the server closed and that were opened again.
    int reopened() const { return reopened_; }

private:
    int open();
    void run();

    int port_;
    std::string from_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};
