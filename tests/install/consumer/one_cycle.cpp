// A host of a few lines: loads the plug-in, runs one poll cycle against a
// unit in memory and prints the record the device handed over.
//   one-cycle [PLUGIN]

#include "host/InMemoryUnit.h"
#include "host/RecordingController.h"
#include "host/SMDSPDevice.h"
#include "plugin/get_providers.h"

#include <dlfcn.h>
#include <iostream>
#include <memory>

int main(int argc, char* argv[])
{
    const char* path = argc > 1 ? argv[1] : QUORLAX_PLUGIN;
    void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::cerr << "one-cycle: " << dlerror() << std::endl;
        return 1;
    }
    auto getProviders = reinterpret_cast<GetProvidersFunction>(dlsym(plugin, "get_providers"));
    if (getProviders == nullptr) {
        std::cerr << "one-cycle: " << path << " has no get_providers" << std::endl;
        return 1;
    }
    for (const auto& provider : getProviders()) {
        auto serial = std::dynamic_pointer_cast<SMDSPDeviceProvider>(provider);
        if (!serial) {
            continue;
        }
        std::unique_ptr<SMDSPDevice> device(serial->create());
        auto controller = std::make_shared<RecordingController>();
        InMemoryUnit unit;
        device->Init(controller, 7, Json::Value());
        device->RefreshStatus();
        controller->runUntilIdle(unit);
        for (const std::string& call : controller->calls) {
            if (call.rfind("SendSP ", 0) == 0) {
                std::cout << call << std::endl;
            }
        }
        return device->dataReady_ ? 0 : 1;
    }
    std::cerr << "one-cycle: " << path << " offers no serial-device provider" << std::endl;
    return 1;
}
