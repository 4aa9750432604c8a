// LoadFromCache with any stored bytes (any length), in each mode: the
// completion runs on them, then the document is fetched.

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    fuzz::Input input(data, size);
    const int modes[] = {1, 3, 5, 0};
    const int mode = modes[input.byte() % 4];
    const std::vector<std::uint8_t> stored = input.rest();

    fuzz::FuzzDevice unit;
    unit.configure(mode);
    unit.device.LoadFromCache(stored.empty() ? nullptr : stored.data(),
                              static_cast<int>(stored.size()));
    unit.checkDocument();
    unit.runCycle();
    unit.checkDocument();
    return 0;
}
