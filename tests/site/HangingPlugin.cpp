// A plug-in whose device hangs in its poll while a file exists, as a driver
// stuck in a call that never returns would: the line's thread does not come
// back until the file is removed. The file is named by the environment
// variable QUORLAX_TEST_HANG_FILE; without it the device polls normally.

#include "host/SPModbus.h"
#include "plugin/get_providers.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

class HangingDevice : public SPModbus {
public:
    int RefreshStatus() override
    {
        const char* file = std::getenv("QUORLAX_TEST_HANG_FILE");
        while (file != nullptr && ::access(file, F_OK) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        modbus_read_registers(1, 4);
        return 1;
    }
    int process_payload(tab_type, unsigned int) override { return 0; }
};

class HangingProvider : public SMDSPDeviceProvider {
public:
    SMDSPDevice* create() const override { return new HangingDevice(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProviderList get_providers()
{
    return ProviderList{std::make_shared<HangingProvider>()};
}
