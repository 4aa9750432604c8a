/*
 * Loads a device plug-in with dlopen, finds get_providers in it and keeps the first provider that
 * is a serial-device provider. createDevice then builds devices from that provider. When no
 * plug-in is named, the candidate paths come from the folder of the running program, and the first
 * one that exists is used.
 */
#include "PluginLoader.h"

#include "HostError.h"
#include "host/SMDSPDevice.h"
#include "plugin/get_providers.h"

#include <dlfcn.h>
#include <filesystem>

LoadedPlugin LoadedPlugin::load(const std::string& path)
{
    // The library stays loaded for the life of the process: the devices and
    // the provider it makes run its code until the very end.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw InputError("cannot load the plug-in " + path + ": " +
                         (reason != nullptr ? reason : "unknown reason"));
    }
    // Clears any earlier error so that only dlsym's own result counts.
    dlerror();
    auto getProviders = reinterpret_cast<GetProvidersFunction>(dlsym(handle, "get_providers"));
    if (getProviders == nullptr) {
        dlclose(handle);
        throw InputError("the plug-in " + path + " has no get_providers: it is not a device " +
                         "plug-in");
    }
    LoadedPlugin plugin;
    plugin.path_ = path;
    for (const auto& provider : getProviders()) {
        // Each provider is tried in turn; provider_ stays null unless one of them has the right
        // type, and the first match is returned.
        plugin.provider_ = std::dynamic_pointer_cast<SMDSPDeviceProvider>(provider);
        if (plugin.provider_) {
            return plugin;
        }
    }
    throw InputError("the plug-in " + path + " offers no serial-device provider");
}

std::unique_ptr<SMDSPDevice> LoadedPlugin::createDevice() const
{
    std::unique_ptr<SMDSPDevice> device(provider_->create());
    if (!device) {
        throw InputError("the plug-in " + path_ + " created no device");
    }
    return device;
}

std::vector<std::string> defaultPluginCandidates()
{
    std::error_code error;
    // /proc/self/exe is a symbolic link to the running program's file.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    const std::filesystem::path folder = program.parent_path();
    // For /usr/bin/quorlax-host the candidates are /usr/quorlax.so and
    // /usr/lib/quorlax/quorlax.so.
    return {
        (folder.parent_path() / "quorlax.so").string(),
        (folder.parent_path() / "lib" / "quorlax" / "quorlax.so").string(),
    };
}

std::string findDefaultPlugin()
{
    const auto candidates = defaultPluginCandidates();
    std::string tried;
    for (const auto& candidate : candidates) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
        // Builds a comma-separated list of every path tried, for the error message.
        tried += (tried.empty() ? "" : ", ") + candidate;
    }
    throw InputError("no plug-in found (looked for " + tried + "); name one with --plugin FILE");
}
