#include "site/InstallLayout.h"

#include <filesystem>

// Set by the build from the install directories, relative to the program's
// folder, so a moved tree (or a package unpacked under another root) still
// finds its pieces.
#ifndef QUORLAX_BIN_TO_PLUGIN_DIR
#error "QUORLAX_BIN_TO_PLUGIN_DIR must give the plug-in folder relative to the programs"
#endif
#ifndef QUORLAX_BIN_TO_CONFIG_DIR
#error "QUORLAX_BIN_TO_CONFIG_DIR must give the configuration folder relative to the programs"
#endif
#ifndef QUORLAX_SOURCE_DIR
#error "QUORLAX_SOURCE_DIR must name the source tree (for the example site in the build tree)"
#endif

namespace fs = std::filesystem;

InstallLayout InstallLayout::ofRunningProgram()
{
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return forProgramIn(error ? fs::current_path().string() : program.parent_path().string());
}

InstallLayout InstallLayout::forProgramIn(const std::string& programDir)
{
    const fs::path folder(programDir);
    InstallLayout layout;
    // The build tree is where CMake configured: its root holds CMakeCache.txt.
    layout.buildTree = fs::exists(folder.parent_path() / "CMakeCache.txt");
    if (layout.buildTree) {
        layout.pluginPath = (folder.parent_path() / "quorlax.so").string();
        const fs::path example = fs::path(QUORLAX_SOURCE_DIR) / "examples" / "mode1";
        layout.unitConfigFile = (example / "config.json").string();
        layout.unitWorkDir = example.string();
        return layout;
    }
    layout.pluginPath =
        (folder / QUORLAX_BIN_TO_PLUGIN_DIR / "quorlax.so").lexically_normal().string();
    const fs::path etc = (folder / QUORLAX_BIN_TO_CONFIG_DIR).lexically_normal();
    layout.siteFile = (etc / "site.json").string();
    layout.unitConfigFile = (etc / "unit.json").string();
    layout.unitWorkDir = etc.string();
    return layout;
}
