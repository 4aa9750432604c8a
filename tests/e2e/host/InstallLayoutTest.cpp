// Where the program looks for its plug-in and its site file, from the
// folder it runs in: the build tree, a /usr install, any other prefix.

#include "../E2eSupport.h"
#include "InstallLayout.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

struct InstalledCase {
    const char* programDir;
    const char* siteFile;
    const char* pluginPath;
};

class InstalledLayout : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(InstalledLayout, FindsSiteFileAndPlugin)
{
    const InstalledCase& expected = GetParam();
    const InstallLayout layout = InstallLayout::forProgramIn(expected.programDir);
    EXPECT_FALSE(layout.buildTree);
    EXPECT_EQ(layout.siteFile, expected.siteFile);
    EXPECT_EQ(layout.siteWorkDir, std::filesystem::path(expected.siteFile).parent_path());
    EXPECT_EQ(layout.pluginPath, expected.pluginPath);
}

// The plug-in folder below the prefix, as this build installs it.
const std::string kPluginBelowPrefix = QUORLAX_PLUGIN_INSTALL_DIR "/quorlax.so";
const std::string kUsrPlugin = "/usr/" + kPluginBelowPrefix;
const std::string kOptPlugin = "/opt/site/" + kPluginBelowPrefix;
const std::string kHomePlugin = "/home/op/.local/" + kPluginBelowPrefix;

INSTANTIATE_TEST_SUITE_P(
    Prefixes, InstalledLayout,
    ::testing::Values(
        // The system prefix keeps its configuration in /etc.
        InstalledCase{"/usr/bin", "/etc/quorlax/site.json", kUsrPlugin.c_str()},
        InstalledCase{"/opt/site/bin", "/opt/site/etc/quorlax/site.json", kOptPlugin.c_str()},
        InstalledCase{"/home/op/.local/bin", "/home/op/.local/etc/quorlax/site.json",
                      kHomePlugin.c_str()}));

TEST(BuildTreeLayout, TakesThePluginBesideAndTheExampleOfTheSourceTree)
{
    ScratchDir build;
    build.write("CMakeCache.txt", "");
    const InstallLayout layout = InstallLayout::forProgramIn(build.path() + "/apps");
    EXPECT_TRUE(layout.buildTree);
    EXPECT_EQ(layout.pluginPath, build.path() + "/quorlax.so");
    EXPECT_EQ(layout.siteFile, QUORLAX_SOURCE_DIR "/examples/mode1/config.json");
    EXPECT_EQ(layout.siteWorkDir, QUORLAX_SOURCE_DIR "/examples/mode1");
}

}  // namespace
