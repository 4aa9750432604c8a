#pragma once
// What the fuzz targets share: a device bound to a controller that carries
// requests out on an in-memory unit, a private working directory holding
// the mode-1 example signal-definition file, and a reader over the input.

#include "device/quorlax.h"
#include "wire/InMemoryUnit.h"
#include "wire/QueuedController.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// Once per process: a temporary working directory with ./ini/quorlax.ini
// copied from the mode-1 example, and the device's diagnostic lines sent
// to /dev/null so the fuzzer's own output stays readable. Corpus paths
// given to a target must therefore be absolute.
void prepareProcess();

// Writes `bytes` to `path` under the working directory.
void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size);

// The configuration object of a mode: 1 reads ./ini, 5 and 3 carry the
// threshold settings of the mode-5 example, any other value loads nothing.
Json::Value configForMode(int mode);

class SilentController : public QueuedController {
protected:
    void onCall(SMDVDevice&, const std::string&) override {}
};

struct FuzzDevice {
    explicit FuzzDevice(unsigned int dataId = 7);

    // InitSetting with the configuration of `mode` (see configForMode).
    void configure(int mode);
    // A whole poll cycle against the in-memory unit.
    void runCycle();
    // Code 801: the document must be one complete JSON text, null before
    // the first completion, an object after.
    void checkDocument();

    quorlax device;
    std::shared_ptr<SilentController> controller;
    InMemoryUnit unit;
};

// Reads the fuzzer's bytes front to back; past the end it yields zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    std::uint8_t byte();
    std::uint16_t word();
    std::vector<std::uint8_t> bytes(std::size_t count);
    std::vector<std::uint8_t> rest();

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Stops the process so the fuzzer records the input; for broken promises
// that are not memory errors.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzz
