/*
 * Runs quorlax-host and quorlax-sim as child processes for the web tests. StatusSiteTest makes a
 * scratch directory per test, starts two simulators on ports the system picks, reading each port
 * from the simulator's first output line, and writes a site file that points one unit at each.
 * startSite then launches the host, and RunningSite reads its standard output until the
 * status-page line gives the HTTP port. Tests poll the HTTP API through waitUntil and waitForData,
 * and stop() ends the host with SIGTERM, joining the output read at start to the rest. metricValue
 * and lastStatistics scan printed or served text line by line.
 */
#include "StatusSiteSupport.h"

#include "HttpClient.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <json/reader.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {
const std::string kExampleConfig = std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1/config.json";
const std::string kPageLine = "quorlax-host: status page on ";
}  // namespace

// Parse errors are not reported here; a reply that is not JSON shows up in the caller's assertions
// on its members.
Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline counts a condition that became true during the final
    // sleep, and a zero limit still tests it once.
    return condition();
}

RunningSite::RunningSite(const std::vector<std::string>& arguments)
    : program_(std::make_unique<BackgroundProgram>(arguments))
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each read waits at most 1 s and the whole search 20 s; port_ stays 0 when the page line
    // never comes, which startSite reports.
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
        const std::string line = program_->readLine(std::chrono::seconds(1));
        // Every line read, including the empty ones from timeouts, is kept so that failures can
        // show what the host printed.
        output_ += line + "\n";
        if (line.rfind(kPageLine, 0) == 0) {
            port_ = portOfUrl(line.substr(kPageLine.size()));
        }
    }
}

RunningSite::~RunningSite()
{
    // A moved-from RunningSite has a null program_ after the defaulted move, so only the object
    // that owns the process signals it.
    if (program_) {
        stop();
    }
}

ProgramResult RunningSite::stop()
{
    program_->sendSignal(SIGTERM);
    ProgramResult result = program_->wait(std::chrono::seconds(30));
    // The lines consumed while waiting for the page line come first, so `out` holds the whole
    // standard output in order.
    result.out = output_ + result.out;
    return result;
}

bool RunningSite::waitForData(const std::vector<unsigned int>& dataIds,
                              std::chrono::milliseconds limit)
{
    return waitUntil(
        [&] {
            const Json::Value units = parseJson(httpRequest(port_, "/api/units").body);
            std::size_t ready = 0;
            for (const Json::Value& unit : units["units"]) {
                for (unsigned int id : dataIds) {
                    // Each (unit, id) pair adds 1 only when the ids match and the unit has
                    // completed a cycle; for ids {1, 2} and both units ready the count is 2, which
                    // equals the size.
                    ready += unit["dataId"].asUInt() == id && unit["completedAt"].isString();
                }
            }
            return ready == dataIds.size();
        },
        limit);
}

StatusSiteTest::StatusSiteTest()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlax-web-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the string's writable data is
    // passed and then kept as the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    directory_ = pattern;
}

StatusSiteTest::~StatusSiteTest()
{
    // The simulators are released before their directory, which holds the register file they were
    // given, is removed; the error_code keeps the destructor from throwing.
    simulators_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string StatusSiteTest::writeFile(const std::string& name, const std::string& content) const
{
    const std::string path = directory_ + "/" + name;
    std::ofstream(path) << content;
    return path;
}

std::string StatusSiteTest::twoUnitSite(double intervalSeconds, const std::string& siteExtra,
                                        const std::string& http)
{
    // Simulators are started only while fewer than two exist, so a second call reuses them, and
    // options set with secondSimulatorOptions after the first call are never applied.
    while (simulators_.size() < 2) {
        std::vector<std::string> arguments{QUORLAX_SIM_PROGRAM, "--tcp", "0", "--scenario",
                                           "static"};
        if (simulators_.size() == 1) {
            arguments.push_back("--registers");
            arguments.push_back(writeFile("heater-fault.json", "{\"heater_fault\": 1}"));
            arguments.insert(arguments.end(), secondOptions_.begin(), secondOptions_.end());
        }
        auto simulator = std::make_unique<BackgroundProgram>(arguments);
        const std::string where = simulator->readLine();
        if (where.empty()) {
            throw std::runtime_error("quorlax-sim did not start");
        }
        // The port is the text after the last ':' of the simulator's first line; atoi gives 0 if
        // that text is not a number.
        ports_.push_back(std::atoi(where.c_str() + where.rfind(':') + 1));
        simulators_.push_back(std::move(simulator));
    }
    std::string lines;
    const char* const names[] = {"北 north", "south"};
    for (std::size_t i = 0; i < 2; ++i) {
        lines += std::string(i > 0 ? ",\n" : "") + "{\"name\": \"line" + std::to_string(i + 1) +
                 "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(ports_[i]) +
                 "}, \"timeoutMs\": 100, \"units\": [{\"dataId\": " + std::to_string(i + 1) +
                 ", \"name\": \"" + names[i] + "\", \"config\": \"" + kExampleConfig + "\"}]}";
    }
    // std::to_string(0.3) gives "0.300000", which is still a valid JSON number.
    std::string interval = std::to_string(intervalSeconds);
    return writeFile("site.json", "{\"site\": \"web test\", \"interval\": " + interval +
                                      ", \"history\": \"history.sqlite\",\n"
                                      " \"http\": " + http +
                                      siteExtra + ",\n \"lines\": [" + lines + "]}\n");
}

RunningSite StatusSiteTest::startSite(const std::string& siteFile,
                                      const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments{QUORLAX_HOST_PROGRAM, "--site", siteFile};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    RunningSite site(arguments);
    if (site.port() == 0) {
        // ADD_FAILURE does not stop the test, so the site is still returned and later requests to
        // port 0 fail on their own.
        ADD_FAILURE() << "quorlax-host named no status page: " << site.output();
    }
    return site;
}

void StatusSiteTest::stopSimulator(std::size_t index)
{
    simulators_.at(index)->sendSignal(SIGTERM);
    // Waiting for the exit makes sure the simulator's port is closed before the test starts
    // polling for the unit going offline.
    simulators_.at(index)->wait();
}

namespace {

void forEachLine(const std::string& text, const std::function<void(const std::string&)>& each)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // A trailing newline yields no empty last piece, but empty lines inside the text are
        // passed on, and a '\r' before a '\n' stays in the line.
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

double metricValue(const std::string& text, const std::string& name, unsigned int dataId,
                   const std::string& labels)
{
    // With dataId 7 the wanted text is data_id="7"; the closing quote keeps it from matching
    // data_id="70" or "107".
    const std::string wanted = dataId > 0 ? "data_id=\"" + std::to_string(dataId) + "\"" : labels;
    double value = -1;
    forEachLine(text, [&](const std::string& line) {
        const bool labelled = line.rfind(name + "{", 0) == 0 && line.find(wanted) != std::string::npos;
        const bool plain = wanted.empty() && line.rfind(name + " ", 0) == 0;
        if (value < 0 && (labelled || plain)) {
            // Only the first matching sample is taken; its value is the text after the last space,
            // e.g. `quorlax_unit_connected{data_id="101"} 1` gives 1.
            value = std::stod(line.substr(line.rfind(' ') + 1));
        }
    });
    return value;
}

Json::Value lastStatistics(const std::string& text)
{
    Json::Value found;
    forEachLine(text, [&](const std::string& line) {
        // A later matching line replaces an earlier one, so the last statistics object wins; with
        // none the result stays null.
        if (line.rfind("{", 0) == 0 && line.find("\"lines\":[") != std::string::npos) {
            found = parseJson(line);
        }
    });
    return found;
}
