#pragma once
// Loads a device plug-in with dlopen and takes its device provider.

#include "host/Provider.h"

#include <memory>
#include <string>
#include <vector>

class SMDSPDevice;
struct InstallLayout;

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

// The plug-in of the program's layout (beside the program in the build tree,
// under the library folder when installed); throws InputError naming where
// it looked when it is not there.
std::string findDefaultPlugin(const InstallLayout& layout);
