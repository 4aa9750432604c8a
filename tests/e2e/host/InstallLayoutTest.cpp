// Where the program looks for its plug-in, its site file and its unit's
// configuration, from the folder it runs in: the build tree, or an
// installed tree wherever it lies; and when an installed program runs the
// site file by itself.

#include "../E2eSupport.h"
#include "ParsedOptions.h"
#include "site/DeviceSetup.h"
#include "site/HostOptions.h"
#include "site/InstallLayout.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(InstallLayout, BuildTreeTakesThePluginBesideAndTheExampleOfTheSourceTree)
{
    ScratchDir build;
    build.write("CMakeCache.txt", "");
    const InstallLayout layout = InstallLayout::forProgramIn(build.path() + "/apps");
    EXPECT_TRUE(layout.buildTree);
    EXPECT_EQ(layout.pluginPath, build.path() + "/quorlax.so");
    EXPECT_EQ(layout.unitConfigFile, QUORLAX_SOURCE_DIR "/examples/mode1/config.json");
    EXPECT_EQ(layout.unitWorkDir, QUORLAX_SOURCE_DIR "/examples/mode1");
    // The build tree has no site of its own: it runs one unit by default.
    EXPECT_EQ(layout.siteFile, "");
}

// Two trees installed alike at different places find each their own files.
TEST(InstallLayout, InstalledTreeFindsItsOwnFiles)
{
    ScratchDir first;
    ScratchDir second;
    const InstallLayout one = InstallLayout::forProgramIn(first.path() + "/usr/bin");
    const InstallLayout other = InstallLayout::forProgramIn(second.path() + "/usr/bin");
    for (const InstallLayout* layout : {&one, &other}) {
        EXPECT_FALSE(layout->buildTree);
        EXPECT_EQ(std::filesystem::path(layout->siteFile).filename(), "site.json");
        EXPECT_EQ(std::filesystem::path(layout->unitConfigFile).filename(), "unit.json");
        EXPECT_EQ(std::filesystem::path(layout->siteFile).parent_path(), layout->unitWorkDir);
        EXPECT_EQ(std::filesystem::path(layout->unitConfigFile).parent_path(),
                  layout->unitWorkDir);
        EXPECT_EQ(std::filesystem::path(layout->pluginPath).filename(), "quorlax.so");
        EXPECT_EQ(layout->pluginPath.find(".."), std::string::npos) << layout->pluginPath;
    }
    EXPECT_EQ(one.siteFile.rfind(first.path(), 0), 0u) << one.siteFile;
    EXPECT_EQ(one.pluginPath.rfind(first.path(), 0), 0u) << one.pluginPath;
    EXPECT_EQ(other.siteFile.rfind(second.path(), 0), 0u) << other.siteFile;
}

struct DefaultSiteCase {
    std::string name;
    std::vector<std::string> arguments;
    bool runsInstalledSite;
};

class DefaultSite : public testing::TestWithParam<DefaultSiteCase> {};

// Options that only shape the run keep the installed site; any that names
// one unit, or another site, leaves it.
TEST_P(DefaultSite, InstalledProgramRunsItsSiteUnlessOneUnitOrAnotherSiteIsNamed)
{
    ScratchDir prefix;
    const InstallLayout installed = InstallLayout::forProgramIn(prefix.path() + "/bin");
    const HostOptions options = parse(GetParam().arguments);
    EXPECT_EQ(defaultSiteFile(options, installed),
              GetParam().runsInstalledSite ? installed.siteFile : std::string());

    ScratchDir build;
    build.write("CMakeCache.txt", "");
    EXPECT_EQ(defaultSiteFile(options, InstallLayout::forProgramIn(build.path() + "/apps")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, DefaultSite,
    testing::Values(
        DefaultSiteCase{"Nothing", {}, true},
        DefaultSiteCase{"OutputAndStatistics",
                        {"--json", "--stats-every", "60", "--history", "h.sqlite"}, true},
        DefaultSiteCase{"AnotherSite", {"--site", "other.json"}, false},
        DefaultSiteCase{"Tcp", {"--tcp", "192.0.2.1:502"}, false},
        DefaultSiteCase{"Rtu", {"--rtu", "/dev/ttyUSB0"}, false},
        DefaultSiteCase{"Config", {"--config", "unit.json"}, false},
        DefaultSiteCase{"Workdir", {"--workdir", "unit"}, false},
        DefaultSiteCase{"Slave", {"--slave", "3"}, false},
        DefaultSiteCase{"Write", {"--write", "13=85"}, false}),
    [](const testing::TestParamInfo<DefaultSiteCase>& info) { return info.param.name; });

}  // namespace
