// A plug-in whose device throws out of the reply of its first poll: the
// host must end the run with a message, not abort. With the environment
// variable QUORLAX_TEST_THROW_IN_GET_PROVIDERS set, get_providers itself
// throws.

#include "host/SPModbus.h"
#include "plugin/get_providers.h"

#include <cstdlib>
#include <stdexcept>

namespace {

class ThrowingDevice : public SPModbus {
public:
    int RefreshStatus() override
    {
        modbus_read_registers(1, 4);
        return 1;
    }
    int process_payload(tab_type, unsigned int) override
    {
        throw std::runtime_error("the record store is full");
    }
};

class ThrowingProvider : public SMDSPDeviceProvider {
public:
    SMDSPDevice* create() const override { return new ThrowingDevice(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProviderList get_providers()
{
    if (std::getenv("QUORLAX_TEST_THROW_IN_GET_PROVIDERS") != nullptr) {
        throw std::runtime_error("no licence for this controller");
    }
    return ProviderList{std::make_shared<ThrowingProvider>()};
}
