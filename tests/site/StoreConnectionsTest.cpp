// A site of many lines keeps one connection to its history store for
// writing, not one per line: under a descriptor limit a connection per line
// would exceed, quorlax-host runs and stores every unit's records, and the
// handles it holds on the store's files stay those of one connection.

#include "ChildProcess.h"
#include "E2eSupport.h"
#include "SiteTestSupport.h"
#include "TargetCommand.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the process has ended (gone, or a zombie not yet waited for).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// How many of the process's descriptors are open on `store` or its -wal
// and -shm files.
int storeHandles(pid_t pid, const std::string& store)
{
    const std::set<std::string> files = {store, store + "-wal", store + "-shm"};
    int handles = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code gone;
        const fs::path target = fs::read_symlink(entry.path(), gone);
        if (!gone && files.count(target.string()) != 0) {
            ++handles;
        }
    }
    return handles;
}

// Data IDs with rows in the store, as quorlax-history lists them.
std::map<unsigned int, long> storedRows(const std::string& store)
{
    std::map<unsigned int, long> rows;
    const ProgramResult units = runProgram({kHistoryProgram, store, "units"}, 30s);
    for (const std::string& line : textLines(units.out)) {
        unsigned int dataId = 0;
        long count = 0;
        if (std::sscanf(line.c_str(), "%u\t%ld", &dataId, &count) == 2) {
            rows[dataId] = count;
        }
    }
    return rows;
}

class StoreConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory_ = fs::temp_directory_path() /
                     ("quorlax-store-connections-" + std::to_string(::getpid()));
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST_F(StoreConnectionsTest, ManyLinesShareOneStoreConnectionUnderATightDescriptorLimit)
{
#ifdef QUORLAX_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer needs descriptors of its own and stops the program first";
#endif
    // 300 lines of one unit each, on two gateways of 150 units: a socket per
    // line, and 3 descriptors per store connection (store, -wal, -shm). A
    // connection per line would need about 1200 descriptors.
    constexpr int kLines = 300;
    constexpr int kPerGateway = 150;
    constexpr int kDescriptorLimit = 512;
    std::vector<std::unique_ptr<BackgroundProgram>> gateways;
    std::vector<int> ports;
    std::string slaves;
    for (int slave = 1; slave <= kPerGateway; ++slave) {
        slaves += (slave > 1 ? "," : "") + std::to_string(slave);
    }
    for (int g = 0; g < kLines / kPerGateway; ++g) {
        gateways.push_back(std::make_unique<BackgroundProgram>(
            std::vector<std::string>{kSimProgram, "--tcp", "127.0.0.1:0", "--scenario", "static",
                                     "--slave", slaves, "--max-connections", "400"}));
        const std::string where = gateways.back()->readLine(30s);
        ASSERT_NE(where.rfind(':'), std::string::npos) << where;
        ports.push_back(std::stoi(where.substr(where.rfind(':') + 1)));
    }
    std::ostringstream site;
    site << "{\"site\": \"wide\", \"interval\": 1, \"lines\": [\n";
    for (int l = 0; l < kLines; ++l) {
        site << (l > 0 ? ",\n" : "") << "{\"name\": \"line " << l + 1
             << "\", \"tcp\": {\"host\": \"127.0.0.1\", \"port\": " << ports[l / kPerGateway]
             << "}, \"timeoutMs\": 1000, \"units\": [{\"dataId\": " << l + 1
             << ", \"slave\": " << l % kPerGateway + 1 << ", \"config\": \"" << kExampleConfig
             << "\"}]}";
    }
    site << "]}\n";
    const fs::path sitePath = directory_ / "site.json";
    std::ofstream(sitePath) << site.str();
    const std::string store = (directory_ / "history.sqlite").string();

    // The shell lowers the limit, then becomes the host; output to files,
    // read at the end.
    std::vector<std::string> command = {
        "/bin/sh", "-c",
        "ulimit -n " + std::to_string(kDescriptorLimit) + "; exec \"$@\" >\"$0.out\" 2>\"$0.err\"",
        (directory_ / "host").string()};
    for (const std::string& word :
         targetCommand({kHostProgram, "--site", sitePath.string(), "--events", "--stats-json"})) {
        command.push_back(word);
    }
    BackgroundProgram host(command);
    const fs::path err = directory_ / "host.err";

    // Every unit has rows in the store (or the host has ended).
    bool allStored = waitFor(
        [&] {
            return ended(host.pid()) || storedRows(store).size() == kLines;
        },
        90s);
    const int handles = storeHandles(host.pid(), store);
    host.sendSignal(SIGTERM);
    const ProgramResult end = host.wait(60s);
    const std::string errors = readFile(err);
    ASSERT_EQ(end.exitStatus, 0) << errors.substr(0, 2000);
    allStored = allStored && storedRows(store).size() == kLines;
    EXPECT_TRUE(allStored) << errors.substr(0, 2000);
    EXPECT_EQ(errors.find("no file descriptor left"), std::string::npos) << errors.substr(0, 2000);
    // One writing connection's three files, and at most one passing reader.
    EXPECT_GE(handles, 1);
    EXPECT_LE(handles, 6) << "open handles to the store with " << kLines << " lines";

    // Every record the controller counts as written is in the store.
    std::string statistics;
    for (const std::string& line : textLines(readFile(directory_ / "host.out"))) {
        if (line.rfind("{", 0) == 0) {
            statistics = line;
        }
    }
    const Json::Value counts = parseJson(statistics);
    ASSERT_TRUE(counts.isObject()) << statistics;
    const std::map<unsigned int, long> rows = storedRows(store);
    long written = 0;
    long completed = 0;
    for (const Json::Value& line : counts["lines"]) {
        for (const Json::Value& unit : line["units"]) {
            written += unit["historyWritten"].asInt64();
            completed += unit["completedCycles"].asInt64();
            EXPECT_EQ(unit["historyFailed"].asInt64(), 0) << unit.toStyledString();
        }
    }
    long stored = 0;
    for (const auto& [dataId, count] : rows) {
        stored += count;
    }
    EXPECT_EQ(written, completed);
    EXPECT_EQ(stored, written);
}

}  // namespace
