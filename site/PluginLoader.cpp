/*
 * Loads a device plug-in library, finds its get_providers entry point and keeps the first provider
 * that is a serial-device provider. createDevice then makes devices from that provider.
 * findDefaultPlugin only checks that the layout's plug-in path exists. Each failure raises
 * InputError naming the file.
 */
#include "site/PluginLoader.h"

#include "host/SMDSPDevice.h"
#include "plugin/get_providers.h"
#include "site/InstallLayout.h"
#include "wire/HostError.h"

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
    // This clears any earlier error text, so that a later dlerror would describe only this dlsym
    // lookup.
    dlerror();
    auto getProviders = reinterpret_cast<GetProvidersFunction>(dlsym(handle, "get_providers"));
    if (getProviders == nullptr) {
        // The library is closed only here, before any of its code has run; after get_providers
        // runs it stays loaded, as the comment above says.
        dlclose(handle);
        throw InputError("the plug-in " + path + " has no get_providers: it is not a device " +
                         "plug-in");
    }
    LoadedPlugin plugin;
    plugin.path_ = path;
    // What the plug-in throws is a fault of the plug-in: said, not an abort.
    ProviderList providers;
    try {
        providers = getProviders();
    } catch (const std::exception& error) {
        throw InputError("the plug-in " + path + " failed in get_providers: " + error.what());
    } catch (...) {
        throw InputError("the plug-in " + path + " failed in get_providers");
    }
    // The first provider that casts to SMDSPDeviceProvider is kept and the rest are ignored. An
    // empty list falls through to the throw.
    for (const auto& provider : providers) {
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
    // A null device from create becomes an InputError that names the plug-in.
    if (!device) {
        throw InputError("the plug-in " + path_ + " created no device");
    }
    return device;
}

std::string findDefaultPlugin(const InstallLayout& layout)
{
    // Only existence is checked; whether the file loads is left to load().
    if (!std::filesystem::exists(layout.pluginPath)) {
        throw InputError("no plug-in found (looked for " + layout.pluginPath +
                         "); name one with --plugin FILE");
    }
    return layout.pluginPath;
}
