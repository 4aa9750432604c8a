#pragma once
// Loads a device plug-in with dlopen and takes its device provider.

#include "host/Provider.h"

#include <memory>
#include <string>
#include <vector>

class SMDSPDevice;

class LoadedPlugin {
public:
    // Throws InputError when the file cannot be loaded, lacks
    // get_providers or offers no device provider.
    static LoadedPlugin load(const std::string& path);

    // A new device, owned by the caller.
    std::unique_ptr<SMDSPDevice> createDevice() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<SMDSPDeviceProvider> provider_;
};

// Where the plug-in is looked for when none is named: beside the program in
// the build tree, then in the install layout.
std::vector<std::string> defaultPluginCandidates();
// The first candidate that exists; throws InputError listing them otherwise.
std::string findDefaultPlugin();
