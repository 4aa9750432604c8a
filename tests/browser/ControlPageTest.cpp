// Control from the status page, as an operator does it: a real headless
// Chromium logs in over HTTPS (certificates made with openssl for the test,
// the browser trusting the test's key only) to a quorlax-host site of one
// simulated unit, switches the unit off, confirms, and sees "confirmed"
// once the next cycle read the register back, while the simulator's
// register is read over Modbus by the test. A viewer gets no control, and
// a page of another origin on this machine that posts a write with the
// operator's cookie is refused.

#include "E2eSupport.h"
#include "HeadlessBrowser.h"
#include "TestCertificates.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kControlPageLine = "quorlax-host: status page on ";
const std::string kOperatorPassphrase = "operator pass phrase";
const std::string kViewerPassphrase = "viewer pass phrase";
constexpr int kPowerRegister = 13;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The host's standard output, read on a thread so the host never blocks.
class ControlHostLines {
public:
    explicit ControlHostLines(BackgroundProgram& host)
        : reader_([this, &host] {
              while (!stop_) {
                  std::string line = host.readLine(200ms);
                  if (!line.empty()) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      lines_.push_back(std::move(line));
                  }
              }
          })
    {
    }
    ~ControlHostLines()
    {
        stop_ = true;
        reader_.join();
    }
    std::string pageUrl() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            if (line.rfind(kControlPageLine, 0) == 0) return line.substr(kControlPageLine.size());
        }
        return {};
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs a shell command line with `$1`... and gives its standard output.
std::string shell(const std::string& script, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{"/bin/sh", "-c", script, "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramResult result = runProgram(command);
    if (result.exitStatus != 0) {
        throw std::runtime_error(script + " failed: " + result.err);
    }
    return result.out;
}

class ControlPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        certificates_ = makeTestCertificates(dir_.path());
        const std::string users = dir_.file("users.json");
        // As an administrator adds them: the pass phrase on standard input.
        const std::string addUser = "printf '%s\\n' \"$1\" | \"$2\" --add-user \"$3\" \"$4\" \"$5\"";
        shell(addUser, {kOperatorPassphrase, kHostProgram, users, "olga", "operator"});
        shell(addUser, {kViewerPassphrase, kHostProgram, users, "victor", "viewer"});

        simulator_ = std::make_unique<SimulatorProcess>(
            std::vector<std::string>{"--scenario", "static"});
        ASSERT_EQ(powerRegister(), 170) << "the simulated unit starts switched on";
        const std::string& where = simulator_->where();
        const std::string site = dir_.write(
            "site.json", R"({"site": "controlled room", "interval": 0.5,
              "history": "history.sqlite",
              "http": {"listen": "127.0.0.1:0", "users": "users.json",
                       "tls": {"certificate": ")" + certificates_.serverCert + R"(",
                               "key": ")" + certificates_.serverKey + R"("}},
              "lines": [{"name": "line", "timeoutMs": 300,
                "tcp": {"host": "127.0.0.1", "port": )" + where.substr(where.rfind(':') + 1) + R"(},
                "units": [{"dataId": 1, "name": "CRAC 1", "config": ")" + kExampleConfig + R"(",
                  "writable": [{"register": 13, "name": "unit on/off", "values": [85, 170]},
                               {"register": 1, "name": "set-point temperature in 0.1 °C",
                                "min": 180, "max": 300}]}]}]})");
        host_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", dir_.file("host.err"), kHostProgram,
            "--site", site});
        lines_ = std::make_unique<ControlHostLines>(*host_);
        ASSERT_TRUE(eventually([&] { return !lines_->pageUrl().empty(); }, 30s))
            << lines_->text();
        ASSERT_EQ(lines_->pageUrl().rfind("https://127.0.0.1:", 0), 0u) << lines_->pageUrl();
        // The browser trusts the test's server key and nothing else unknown.
        const std::string spki = shell(
            "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
            "openssl dgst -sha256 -binary | openssl base64 -A",
            {certificates_.serverCert});
        browser_ = std::make_unique<HeadlessBrowser>(
            dir_.file("profile"),
            std::vector<std::string>{"--ignore-certificate-errors-spki-list=" + spki});
    }

    void TearDown() override
    {
        browser_.reset();
        lines_.reset();
        host_.reset();
    }

    int powerRegister() const
    {
        return readUnitRegisters(simulator_->where()).at(kPowerRegister - 1);
    }

    // Waits until the page makes `expression` true.
    bool pageShows(const std::string& expression, std::chrono::milliseconds limit = 20s)
    {
        return eventually([&] { return browser_->evaluate("Boolean(" + expression + ")").asBool(); },
                          limit);
    }

    void logIn(const std::string& user, const std::string& passphrase)
    {
        browser_->open(lines_->pageUrl() + "?refresh=1", 1000, 900);
        ASSERT_TRUE(pageShows("document.querySelector('#login.shown')"))
            << "no login form: " << browser_->evaluate("document.body.innerText").asString();
        browser_->evaluate("document.getElementById('login-user').value = '" + user +
                           "'; document.getElementById('login-password').value = '" +
                           passphrase + "'; document.getElementById('login').requestSubmit();");
        ASSERT_TRUE(pageShows("document.querySelector('section.unit[data-online=\"true\"]')"))
            << browser_->evaluate("document.body.innerText").asString();
        EXPECT_EQ(browser_->evaluate("document.getElementById('who').innerText").asString()
                      .rfind(user + " (", 0),
                  0u);
    }

    ScratchDir dir_;
    TestCertificates certificates_;
    std::unique_ptr<SimulatorProcess> simulator_;
    std::unique_ptr<BackgroundProgram> host_;
    std::unique_ptr<ControlHostLines> lines_;
    std::unique_ptr<HeadlessBrowser> browser_;
};

TEST_F(ControlPage, OperatorSwitchesTheUnitOffConfirmsAndSeesItConfirmedAfterTheNextCycle)
{
    logIn("olga", kOperatorPassphrase);
    // The session cookie is not for scripts.
    EXPECT_EQ(browser_->evaluate("document.cookie").asString().find("quorlax_session"),
              std::string::npos);
    const std::string switchOff =
        "document.querySelector('.control-register[data-register=\"13\"] "
        "button[data-value=\"85\"]')";
    ASSERT_TRUE(pageShows(switchOff)) << browser_->evaluate("document.body.innerText").asString();
    EXPECT_TRUE(pageShows("document.querySelector('.control-register[data-register=\"13\"] "
                          ".now').innerText === 'now 170'"));
    browser_->evaluate(switchOff + ".click()");
    ASSERT_TRUE(pageShows("document.querySelector('.confirm .confirm-yes')"));
    const std::string question = browser_->evaluate(
        "document.querySelector('.confirm').innerText").asString();
    EXPECT_NE(question.find("Switch off CRAC 1 (register 13 = 85)?"), std::string::npos)
        << question;
    // Nothing is written before the operator confirms.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(powerRegister(), 170);
    browser_->evaluate("document.querySelector('.confirm .confirm-yes').click()");
    ASSERT_TRUE(pageShows("document.querySelector('.write-result[data-state=\"confirmed\"]')"))
        << browser_->evaluate("document.querySelector('.write-result').innerText").asString();
    const std::string result =
        browser_->evaluate("document.querySelector('.write-result').innerText").asString();
    EXPECT_EQ(result.rfind("confirmed: unit on/off reads 85", 0), 0u) << result;
    EXPECT_EQ(powerRegister(), 85) << "the simulated unit is off";
    EXPECT_TRUE(pageShows("document.querySelector('.control-register[data-register=\"13\"] "
                          ".now').innerText === 'now 85'"));
    // The audit's entry of the write, on the page with who asked it.
    ASSERT_TRUE(pageShows("document.querySelector('#writes tr[data-outcome=\"confirmed\"]')"));
    const std::string entry = browser_->evaluate(
        "Array.from(document.querySelector('#writes tr[data-outcome=\"confirmed\"]').cells)"
        ".map((cell) => cell.innerText).slice(1).join('|')").asString();
    EXPECT_EQ(entry.rfind("1|13|170|85|", 0), 0u) << entry;
    EXPECT_NE(entry.find("olga"), std::string::npos) << entry;

    // A set-point outside the site file's range is refused with the reason.
    browser_->evaluate("document.querySelector('.control-register[data-register=\"1\"] "
                       "input').value = '400'; document.querySelector('.control-register"
                       "[data-register=\"1\"] button').click()");
    ASSERT_TRUE(pageShows("document.querySelector('.confirm .confirm-yes')"));
    browser_->evaluate("document.querySelector('.confirm .confirm-yes').click()");
    ASSERT_TRUE(pageShows("document.querySelector('.write-result[data-state=\"refused\"]')"));
    EXPECT_EQ(browser_->evaluate("document.querySelector('.write-result').innerText").asString(),
              "refused: register 1 (set-point temperature in 0.1 °C) takes 180 to 300, not 400; "
              "nothing was written");
    const auto screenshot = browser_->screenshotPng();
    std::ofstream(std::string(QUORLAX_BROWSER_ARTEFACTS) + "/control-page.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(screenshot.data()),
               static_cast<std::streamsize>(screenshot.size()));
}

TEST_F(ControlPage, AViewerSeesTheUnitButNoControl)
{
    logIn("victor", kViewerPassphrase);
    // Several refreshes pass: the readings come, the control never does.
    ASSERT_TRUE(pageShows("document.querySelector('dd[data-signal=\"回风温度\"]').innerText "
                          "!== '–'"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(browser_->evaluate("document.querySelectorAll('.control').length").asInt(), 0);
    // Asked from the page all the same, the write is refused.
    const Json::Value refused = browser_->evaluate(
        "postJson('/api/units/1/control', {register: 13, value: 85})"
        ".then((answer) => ({status: answer.status, reason: answer.reason}))");
    EXPECT_EQ(refused["status"].asInt(), 403);
    EXPECT_EQ(refused["reason"].asString(), "user victor is a viewer; only operators control units");
    EXPECT_EQ(powerRegister(), 170);
}

TEST_F(ControlPage, APageOfAnotherOriginPostingWithTheOperatorsCookieIsRefused)
{
    logIn("olga", kOperatorPassphrase);
    // Another HTTPS origin on this machine (another port: the same site to
    // the browser, which sends the operator's cookie along).
    const int otherPort = freeLoopbackPort();
    dir_.write("forged.html", "<!DOCTYPE html><html><body>forged</body></html>\n");
    BackgroundProgram other({"/bin/sh", "-c", "cd \"$1\" && exec openssl s_server -quiet -WWW "
                                              "-accept 127.0.0.1:\"$2\" -cert \"$3\" -key \"$4\"",
                             "sh", dir_.path(), std::to_string(otherPort),
                             certificates_.serverCert, certificates_.serverKey});
    ASSERT_TRUE(eventually([&] {
        try {
            browser_->open("https://127.0.0.1:" + std::to_string(otherPort) + "/forged.html",
                           800, 600);
            return browser_->evaluate("document.body.innerText").asString() == "forged";
        } catch (const BrowserError&) {
            return false;
        }
    }, 20s));
    // A simple request (no preflight), as a forged form would send it.
    browser_->evaluate("fetch('" + lines_->pageUrl() + "api/units/1/control', {method: 'POST', "
                       "mode: 'no-cors', credentials: 'include', headers: {'Content-Type': "
                       "'text/plain'}, body: JSON.stringify({register: 13, value: 85})})"
                       ".then(() => true, () => false)");
    // Two cycles later the unit is as it was.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(powerRegister(), 170);
    // Only the audit speaks of it, as refused; nothing was written.
    const std::string host = lines_->text();
    std::istringstream lines(host);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("write") != std::string::npos) {
            EXPECT_EQ(line.rfind("audit: write ", 0), 0u) << line;
            EXPECT_NE(line.find(": refused ("), std::string::npos) << line;
        }
    }
}

}  // namespace
