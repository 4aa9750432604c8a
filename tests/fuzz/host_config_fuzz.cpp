// The host's configuration file: the JSON reader and the change-report
// settings. Every refusal must be an InputError naming the file.

#include "FuzzSupport.h"

#include "site/DeviceConfig.h"
#include "wire/HostError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    const std::string path = "config.json";
    fuzz::writeFile(path, data, size);
    try {
        const Json::Value config = readConfigFile(path);
        readChangeReports(config, path);
    } catch (const InputError& error) {
        if (std::string(error.what()).find(path) == std::string::npos) {
            fuzz::fail(std::string("a refusal that does not name the file: ") + error.what());
        }
    }
    return 0;
}
