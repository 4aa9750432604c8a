// A site file read again while running: units added start, units removed
// stop, changed units restart, the rest go on; a refused file changes nothing.

#include "SiteTestSupport.h"
#include "sim/Simulator.h"
#include "site/Site.h"
#include "wire/HostError.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

SiteLayout siteWith(int port, const std::vector<UnitLayout>& units)
{
    SiteLayout layout;
    layout.name = "reload";
    LineLayout line = tcpLine(port, 100);
    line.name = "gateway";
    line.units = units;
    layout.lines.push_back(line);
    return layout;
}

}  // namespace

TEST(SiteReload, AddsRemovesAndRestartsOnlyWhatChanged)
{
    SimulatorOptions options;
    options.scenario = "static";
    options.slave = 1;
    options.moreSlaves = {2, 3};
    Simulator simulator(options);
    simulator.startTcp("127.0.0.1", 0);
    const int port = simulator.port();

    Site site(siteWith(port, {exampleUnit(1, 1, 0.05), exampleUnit(2, 2, 0.05)}), testPlugin());
    site.start();
    ASSERT_TRUE(waitFor([&] {
        return site.statistics(1).completedCycles >= 3 && site.statistics(2).completedCycles >= 3;
    }));

    // Unit 1 untouched, unit 2 removed, unit 3 added.
    const std::string changes =
        site.reload(siteWith(port, {exampleUnit(1, 1, 0.05), exampleUnit(3, 3, 0.05)}));
    EXPECT_NE(changes.find("unit 2 stopped"), std::string::npos) << changes;
    EXPECT_NE(changes.find("unit 3 started"), std::string::npos) << changes;
    EXPECT_EQ(changes.find("unit 1"), std::string::npos) << changes;
    EXPECT_EQ(site.snapshot(2), nullptr);
    ASSERT_TRUE(waitFor([&] { return site.statistics(3).completedCycles >= 2; }));
    const auto before = site.statistics(1).completedCycles;
    EXPECT_GE(before, 3u);  // its counts go on: it was not restarted

    // Unit 1's interval changed: it is restarted, with counts from zero.
    UnitLayout slower = exampleUnit(1, 1, 0.2);
    const std::string restart = site.reload(siteWith(port, {slower, exampleUnit(3, 3, 0.05)}));
    EXPECT_NE(restart.find("unit 1 restarted"), std::string::npos) << restart;
    ASSERT_TRUE(waitFor([&] { return site.snapshot(1)->completedCycles >= 1; }));
    EXPECT_LT(site.statistics(1).completedCycles, before + 1);

    // A unit whose device refuses its settings: nothing changes.
    UnitLayout refused = exampleUnit(4, 4);
    refused.config["appSetting"]["b_mode"] = Json::Value(Json::arrayValue);  // not a mode
    EXPECT_THROW(site.reload(siteWith(port, {exampleUnit(3, 3, 0.05), refused})), InputError);
    EXPECT_NE(site.snapshot(1), nullptr);
    EXPECT_EQ(site.snapshot(4), nullptr);
    site.stop();
}
