#pragma once
// Where the program's companions are, found from the program's own place:
// in the build tree the plug-in sits one folder up and the example unit
// comes from the source tree; in an installed tree (at any prefix, also
// after the tree was moved) the plug-in is under the library folder and the
// site file and the unit's configuration under the configuration folder
// (/etc/quorlax for the prefix /usr, PREFIX/etc/quorlax for any other),
// where they were installed.

#include <string>

struct InstallLayout {
    bool buildTree = false;
    std::string pluginPath;      // the plug-in loaded when --plugin is not given
    std::string siteFile;        // the site run when nothing else is named; none in the build tree
    std::string unitConfigFile;  // the one unit's configuration when --config is not given
    std::string unitWorkDir;     // the folder whose ini/ the device searches then

    // The layout of the running program (/proc/self/exe).
    static InstallLayout ofRunningProgram();
    // The layout for a program in `programDir`; for the tests.
    static InstallLayout forProgramIn(const std::string& programDir);
};
