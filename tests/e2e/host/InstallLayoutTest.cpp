// Where the program looks for its plug-in and its site file, from the
// folder it runs in: the build tree, or an installed tree wherever it lies.

#include "../E2eSupport.h"
#include "InstallLayout.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(InstallLayout, BuildTreeTakesThePluginBesideAndTheExampleOfTheSourceTree)
{
    ScratchDir build;
    build.write("CMakeCache.txt", "");
    const InstallLayout layout = InstallLayout::forProgramIn(build.path() + "/apps");
    EXPECT_TRUE(layout.buildTree);
    EXPECT_EQ(layout.pluginPath, build.path() + "/quorlax.so");
    EXPECT_EQ(layout.siteFile, QUORLAX_SOURCE_DIR "/examples/mode1/config.json");
    EXPECT_EQ(layout.siteWorkDir, QUORLAX_SOURCE_DIR "/examples/mode1");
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
        EXPECT_EQ(std::filesystem::path(layout->siteFile).parent_path(), layout->siteWorkDir);
        EXPECT_EQ(std::filesystem::path(layout->pluginPath).filename(), "quorlax.so");
        EXPECT_EQ(layout->pluginPath.find(".."), std::string::npos) << layout->pluginPath;
    }
    EXPECT_EQ(one.siteFile.rfind(first.path(), 0), 0u) << one.siteFile;
    EXPECT_EQ(one.pluginPath.rfind(first.path(), 0), 0u) << one.pluginPath;
    EXPECT_EQ(other.siteFile.rfind(second.path(), 0), 0u) << other.siteFile;
}

}  // namespace
