/*
 * Drives a headless Chromium for the browser tests over its debugging pipe. The constructor forks
 * the browser with --remote-debugging-pipe, which reads commands on descriptor 3 and writes
 * answers on descriptor 4, and checks that it answers. Each message is compact JSON ended by a NUL
 * byte: send writes one, receive splits the byte stream into them, and call numbers a request and
 * waits for the answer with the same id while dropping everything else. open creates a page and
 * attaches a session that evaluate and screenshotPng then address, and the destructor asks the
 * browser to close before killing it. decodeBase64 turns the screenshot's text back into PNG
 * bytes.
 */
#include "HeadlessBrowser.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string compact(const Json::Value& value)
{
    // Empty indentation puts each message on a single line; emitUTF8 writes non-ASCII text as
    // UTF-8 rather than escapes.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string problem;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &problem)) {
        // Only the first 200 characters are quoted, since an answer can carry a whole screenshot.
        throw BrowserError("the browser sent a message that is not JSON (" + problem + "): " +
                           text.substr(0, 200));
    }
    return value;
}

// Moves `descriptor` to `wanted` in a child about to exec; `wanted` may be
// taken by the other pipe end, so both are first moved out of the way.
void placeDescriptors(int readEnd, int writeEnd)
{
    // F_DUPFD picks the lowest free descriptor at or above 10, so both ends leave the range 3–4
    // before dup2 places them and neither overwrites the other.
    const int highRead = fcntl(readEnd, F_DUPFD, 10);
    const int highWrite = fcntl(writeEnd, F_DUPFD, 10);
    dup2(highRead, 3);
    dup2(highWrite, 4);
}

}  // namespace

std::string HeadlessBrowser::program()
{
    const char* chosen = std::getenv("QUORLAX_CHROMIUM");
    // An unset or empty QUORLAX_CHROMIUM falls back to the system path.
    return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/chromium";
}

HeadlessBrowser::HeadlessBrowser(const std::string& profileDir,
                                 const std::vector<std::string>& extraArguments)
    : logPath_(profileDir + "/browser.log")
{
    const std::string browser = program();
    if (access(browser.c_str(), X_OK) != 0) {
        throw BrowserError("no browser at " + browser +
                           ": install Debian's chromium (scripts/setup.sh does) or name one in "
                           "QUORLAX_CHROMIUM");
    }
    // The flags keep a headless browser from reaching out to the network on
    // its own: this machine's network is closed and such attempts only slow it.
    std::vector<std::string> arguments = {
        browser, "--headless", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
        "--user-data-dir=" + profileDir};
    // Chromium will not start as root with its sandbox; anyone else keeps it.
    if (geteuid() == 0) {
        // Before the caller's arguments, so the fixed flags always come first and the start URL
        // last.
        arguments.push_back("--no-sandbox");
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back("about:blank");
    int commands[2];  // test -> browser
    int answers[2];   // browser -> test
    // O_CLOEXEC keeps the parent's ends from leaking into the browser; dup2 in the child clears
    // the flag on descriptors 3 and 4 only.
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
        throw BrowserError(systemError("pipe"));
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    if (mkdir(profileDir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw BrowserError(systemError("making the browser's profile folder " + profileDir));
    }
    // Opened before the fork so the child only needs dup2; if it fails, the browser keeps the
    // test's own standard output and error.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ < 0) {
        throw BrowserError(systemError("fork"));
    }
    if (pid_ == 0) {
        placeDescriptors(commands[0], answers[1]);
        const int devNull = ::open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // _exit rather than exit, so a failed exec in the child runs none of the parent's
        // destructors or buffered flushes.
        _exit(127);
    }
    if (log >= 0) {
        close(log);
    }
    close(commands[0]);
    close(answers[1]);
    toBrowser_ = commands[1];
    fromBrowser_ = answers[0];
    // The first answer shows that the browser is up and speaking.
    call("Browser.getVersion", Json::Value(Json::objectValue), false, std::chrono::seconds(60));
}

HeadlessBrowser::~HeadlessBrowser()
{
    if (pid_ > 0) {
        try {
            Json::Value close(Json::objectValue);
            close["id"] = nextId_++;
            close["method"] = "Browser.close";
            // Sent without waiting for an answer: the pipe may already be closed, and the wait
            // below covers both cases.
            send(close);
        } catch (const std::exception&) {
            // Killed below.
        }
        const auto until = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        // Checks every 20 ms for up to 10 s, then kills and reaps the browser so no zombie is
        // left.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (toBrowser_ >= 0) {
        close(toBrowser_);
    }
    if (fromBrowser_ >= 0) {
        close(fromBrowser_);
    }
}

void HeadlessBrowser::send(const Json::Value& message)
{
    std::string text = compact(message);
    text.push_back('\0');  // messages on the pipe end with a NUL byte
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A single write may take only part of a large message, so the loop continues from `sent`;
        // EINTR retries, while 0 or another error throws.
        const ssize_t wrote = write(toBrowser_, text.data() + sent, text.size() - sent);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            throw BrowserError(systemError("writing to the browser (see " + logPath_ + ")"));
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

Json::Value HeadlessBrowser::receive(Clock::time_point deadline)
{
    for (;;) {
        // received_ can hold several messages or half of one; only the first complete one is
        // taken, and the rest waits for the next call.
        const auto end = received_.find('\0');
        if (end != std::string::npos) {
            const std::string message = received_.substr(0, end);
            received_.erase(0, end + 1);
            return parse(message);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw BrowserError("the browser did not answer in time (see " + logPath_ + ")");
        }
        pollfd ready = {fromBrowser_, POLLIN, 0};
        // The poll waits at most the time left before the deadline; EINTR leaves revents empty, so
        // the loop checks the time again.
        if (poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            throw BrowserError(systemError("poll"));
        }
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t got = read(fromBrowser_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up makes read return 0, which is reported as the browser having closed its pipe.
        if (got <= 0) {
            throw BrowserError("the browser closed its pipe (see " + logPath_ + ")");
        }
        received_.append(buffer, static_cast<std::size_t>(got));
    }
}

Json::Value HeadlessBrowser::call(const std::string& method, const Json::Value& params,
                                  bool inPage, std::chrono::milliseconds limit)
{
    // Ids rise by one per message, including the Browser.close sent by the destructor, so a stale
    // answer never matches a new request.
    const int id = nextId_++;
    Json::Value message(Json::objectValue);
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (inPage) {
        if (sessionId_.empty()) {
            throw BrowserError(method + ": no page is open");
        }
        // Page commands carry the session from open; browser-level ones omit it.
        message["sessionId"] = sessionId_;
    }
    send(message);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const Json::Value answer = receive(deadline);
        if (!answer.isMember("id") || answer["id"].asInt() != id) {
            continue;  // an event, or the answer to a call given up on
        }
        if (answer.isMember("error")) {
            throw BrowserError(method + ": " + compact(answer["error"]));
        }
        return answer["result"];
    }
}

void HeadlessBrowser::open(const std::string& url, int width, int height, bool mobile)
{
    Json::Value target(Json::objectValue);
    target["url"] = "about:blank";
    // Each call makes a new page and points sessionId_ at it, so later calls address the most
    // recently opened page.
    const std::string targetId = call("Target.createTarget", target, false)["targetId"].asString();
    Json::Value attach(Json::objectValue);
    attach["targetId"] = targetId;
    // A flattened session sends the page's messages over the same pipe, tagged with sessionId,
    // rather than wrapped in other messages.
    attach["flatten"] = true;
    sessionId_ = call("Target.attachToTarget", attach, false)["sessionId"].asString();

    Json::Value metrics(Json::objectValue);
    metrics["width"] = width;
    metrics["height"] = height;
    // Mobile pages get twice the pixel density, as a phone screen has.
    metrics["deviceScaleFactor"] = mobile ? 2 : 1;
    metrics["mobile"] = mobile;
    call("Emulation.setDeviceMetricsOverride", metrics, true);

    Json::Value navigate(Json::objectValue);
    navigate["url"] = url;
    const Json::Value navigated = call("Page.navigate", navigate, true);
    if (navigated.isMember("errorText")) {
        throw BrowserError("cannot open " + url + ": " + navigated["errorText"].asString());
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    // Page.navigate returns once loading starts, so readiness is polled every 50 ms for up to 30
    // s.
    while (evaluate("document.readyState").asString() != "complete") {
        if (Clock::now() >= until) {
            throw BrowserError(url + " did not finish loading within 30 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Json::Value HeadlessBrowser::evaluate(const std::string& expression)
{
    Json::Value params(Json::objectValue);
    params["expression"] = expression;
    // returnByValue gives the value as JSON, and awaitPromise waits for a returned promise, which
    // is how the tests read the outcome of a fetch.
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    const Json::Value result = call("Runtime.evaluate", params, true);
    if (result.isMember("exceptionDetails")) {
        throw BrowserError("the page threw while evaluating " + expression + ": " +
                           compact(result["exceptionDetails"]));
    }
    return result["result"]["value"];
}

std::vector<unsigned char> HeadlessBrowser::screenshotPng()
{
    const Json::Value layout = call("Page.getLayoutMetrics", Json::Value(Json::objectValue), true);
    const Json::Value& size = layout["cssContentSize"];
    Json::Value params(Json::objectValue);
    params["format"] = "png";
    // Clipped to the whole content size with captureBeyondViewport, so the picture covers the full
    // page and not only the visible window.
    params["captureBeyondViewport"] = true;
    Json::Value& clip = params["clip"];
    clip["x"] = 0;
    clip["y"] = 0;
    clip["width"] = size["width"].asDouble();
    clip["height"] = size["height"].asDouble();
    clip["scale"] = 1;
    return decodeBase64(call("Page.captureScreenshot", params, true)["data"].asString());
}

std::vector<unsigned char> decodeBase64(const std::string& text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    // `bits` keeps every six-bit group, and a byte is taken whenever eight or more bits are
    // waiting; the mask drops older bits.
    unsigned int bits = 0;
    int bitCount = 0;
    for (const char character : text) {
        if (character == '=') {
            // Padding ends the data, so any text after '=' is ignored.
            break;
        }
        const auto value = alphabet.find(character);
        if (value == std::string::npos) {
            throw BrowserError(std::string("not base64: character '") + character + "'");
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        bitCount += 6;
        // Alphabet indices 19 then 22 give bits = 19·64 + 22 = 1238 and bitCount 12; one byte
        // (1238 >> 4) & 0xFF = 77 is taken and 4 bits wait for the next character.
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> bitCount) & 0xFF));
        }
    }
    return bytes;
}
