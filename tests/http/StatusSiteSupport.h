#pragma once
// A site of simulated units run by the real quorlax-host with its web
// outlet on a free loopback port, for the web tests.

#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

Json::Value parseJson(const std::string& text);
// Polls `condition` every 100 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// quorlax-host running a site; ended with SIGTERM when destroyed.
class RunningSite {
public:
    // Starts the host and reads its output up to the line naming the page.
    explicit RunningSite(const std::vector<std::string>& arguments);
    RunningSite(RunningSite&&) = default;
    ~RunningSite();

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // What it printed on standard output so far (read while waiting).
    const std::string& output() const { return output_; }
    // Until each unit has completed a cycle, as /api/units shows it.
    bool waitForData(const std::vector<unsigned int>& dataIds,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Ends the host (SIGTERM) and gives its exit and the rest of its output.
    ProgramResult stop();
    BackgroundProgram& program() { return *program_; }

private:
    std::unique_ptr<BackgroundProgram> program_;
    std::string output_;
    int port_ = 0;
};

class StatusSiteTest : public ::testing::Test {
protected:
    StatusSiteTest();
    ~StatusSiteTest() override;

    // Units 1 ("北 north") and 2, each on a line of its own to a simulator
    // of the static scenario (unit 2 with its heater fault raised); web outlet on 127.0.0.1:0; history in the
    // scratch directory. `siteExtra` is added to the site object; `http`
    // is its "http" member.
    std::string twoUnitSite(double intervalSeconds = 0.3, const std::string& siteExtra = "",
                            const std::string& http = "{\"listen\": \"127.0.0.1:0\"}");
    RunningSite startSite(const std::string& siteFile, const std::vector<std::string>& extra);
    // Options for unit 2's simulator (faults), before twoUnitSite().
    void secondSimulatorOptions(std::vector<std::string> options) { secondOptions_ = options; }
    void stopSimulator(std::size_t index);
    std::string writeFile(const std::string& name, const std::string& content) const;
    std::string store() const { return directory_ + "/history.sqlite"; }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    std::vector<std::unique_ptr<BackgroundProgram>> simulators_;
    std::vector<int> ports_;
    std::vector<std::string> secondOptions_;
};

// The value of the sample `name`{..., data_id="N", ...} (or of the sample
// `name` with the label text `labels` when dataId is 0); -1 when absent.
double metricValue(const std::string& text, const std::string& name, unsigned int dataId,
                   const std::string& labels = "");
// The last --stats-json object among `text`'s lines.
Json::Value lastStatistics(const std::string& text);
