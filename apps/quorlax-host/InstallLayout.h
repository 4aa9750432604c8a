#pragma once
// Where the program's companions are, found from the program's own place:
// in the build tree the plug-in sits one folder up and the example site
// comes from the source tree; in an installed tree (at any prefix, also
// after the tree was moved) the plug-in is under the library folder and the
// site file under the configuration folder (/etc/quorlax for the prefix
// /usr, PREFIX/etc/quorlax for any other), where they were installed.

#include <string>

struct InstallLayout {
    bool buildTree = false;
    std::string pluginPath;    // the plug-in loaded when --plugin is not given
    std::string siteFile;      // the configuration read when --config is not given
    std::string siteWorkDir;   // the folder whose ini/ the device searches then

    // The layout of the running program (/proc/self/exe).
    static InstallLayout ofRunningProgram();
    // The layout for a program in `programDir`; for the tests.
    static InstallLayout forProgramIn(const std::string& programDir);
};
