// A host of a few lines: loads the plug-in, runs one poll cycle against a
// unit whose registers all read 0 and prints the record the device handed
// over, as "SendSP KIND LENGTH FLAG HEX".
//   one-cycle [PLUGIN]

#include "host/SMDController.h"
#include "host/SPModbus.h"
#include "plugin/get_providers.h"

#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <iostream>
#include <memory>
#include <vector>

namespace {

// Takes note of each request and answers it later, from run(), as the
// controller's contract asks.
class OneCycleController : public SMDController {
public:
    // Prints the record on one line with each byte as two lowercase hex digits; for example,
    // length 2 with bytes 0x01 0xab ends in "01ab". It always reports success.
    bool SendSP(SMDVDevice&, int kind, const unsigned char* data, unsigned int length,
                bool flag) override
    {
        std::cout << "SendSP " << kind << " " << length << " " << (flag ? "true" : "false") << " ";
        for (unsigned int i = 0; i < length; ++i) {
            // The buffer holds two digits plus the terminating null that snprintf writes.
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", data[i]);
            std::cout << digits;
        }
        std::cout << std::endl;
        return true;
    }
    bool Reset(SMDVDevice&) override { return true; }
    bool OpenPort(SMDVDevice&) override { return true; }
    int DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) override
    {
        return 0;
    }

    // The reply is queued, not given now: count registers, all zero, delivered later by run().
    int ReadRegisters(SPModbus& device, int, int count) override
    {
        pending_.push_back({&device, std::vector<unsigned short>(count, 0)});
        return 0;
    }
    int WriteRegister(SPModbus& device, int, int value) override
    {
        // A single write is answered with the written value as the only register.
        pending_.push_back({&device, {static_cast<unsigned short>(value)}});
        return 0;
    }
    int WriteRegisters(SPModbus& device, int, int count, const unsigned short*) override
    {
        // The reply is two registers, 16 followed by the count.
        pending_.push_back({&device, {16, static_cast<unsigned short>(count)}});
        return 0;
    }

    // Replies go out in request order. A reply that makes the device ask again adds to pending_,
    // and the emptiness check answers that request in the same loop.
    void run()
    {
        while (!pending_.empty()) {
            const Answer answer = pending_.front();
            pending_.pop_front();
            answer.device->deliverReply(answer.registers.data(), answer.registers.size());
        }
    }

private:
    struct Answer {
        SPModbus* device;
        std::vector<unsigned short> registers;
    };
    std::deque<Answer> pending_;
};

}  // namespace

int main(int argc, char* argv[])
{
    // The PLUGIN argument is optional; without it the path comes from QUORLAX_PLUGIN.
    const char* path = argc > 1 ? argv[1] : QUORLAX_PLUGIN;
    // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here rather than
    // mid-cycle.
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
    // Only the first provider that casts to SMDSPDeviceProvider is used, because main returns
    // inside the loop.
    for (const auto& provider : getProviders()) {
        auto serial = std::dynamic_pointer_cast<SMDSPDeviceProvider>(provider);
        if (!serial) {
            continue;
        }
        std::unique_ptr<SMDSPDevice> device(serial->create());
        auto controller = std::make_shared<OneCycleController>();
        device->Init(controller, 7, Json::Value());
        // The device only queues its register requests here; the answers reach it in
        // controller->run() below.
        device->RefreshStatus();
        controller->run();
        // The exit status is 0 only if the device set dataReady_ once every reply had been
        // delivered.
        return device->dataReady_ ? 0 : 1;
    }
    std::cerr << "one-cycle: " << path << " offers no serial-device provider" << std::endl;
    return 1;
}
