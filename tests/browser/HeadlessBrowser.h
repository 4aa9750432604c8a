#pragma once
// A real Chromium, headless, driven through its DevTools protocol over the
// pipe it opens on descriptors 3 and 4 (--remote-debugging-pipe): no port
// to pick, nothing for other processes on the machine to reach. One page,
// opened at a URL; the test reads what the page rendered and takes
// screenshots of it.

#include <chrono>
#include <json/value.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

class BrowserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HeadlessBrowser {
public:
    // Starts the browser with a fresh profile in `profileDir` (its own
    // output goes to browser.log there), with `extraArguments` besides.
    explicit HeadlessBrowser(const std::string& profileDir,
                             const std::vector<std::string>& extraArguments = {});
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Opens `url` in a new page of `width` x `height` CSS pixels (a phone
    // when `mobile`) and waits until it has loaded.
    void open(const std::string& url, int width, int height, bool mobile = false);

    // The value of a JavaScript expression in the page (a promise is
    // awaited); an exception in the page is a BrowserError.
    Json::Value evaluate(const std::string& expression);

    // The page as a PNG image, the whole page (not only the viewport).
    std::vector<unsigned char> screenshotPng();

    // The browser's program: $QUORLAX_CHROMIUM, or /usr/bin/chromium.
    static std::string program();

private:
    Json::Value call(const std::string& method, const Json::Value& params, bool inPage,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
    void send(const Json::Value& message);
    Json::Value receive(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string sessionId_;
    std::string received_;
    std::string logPath_;
};

// Standard base64, as the protocol carries binary data.
std::vector<unsigned char> decodeBase64(const std::string& text);
