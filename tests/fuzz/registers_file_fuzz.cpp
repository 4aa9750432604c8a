// quorlax-sim's registers file: every refusal is a std::runtime_error that
// names the file; what is accepted is a register of the unit's map.

#include "FuzzSupport.h"

#include "sim/RegistersFile.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string origin = "registers.json";
    try {
        const auto values =
            parseRegisters(std::string(reinterpret_cast<const char*>(data), size), origin);
        for (const auto& entry : values) {
            if (entry.first < InMemoryUnit::kFirstRegister ||
                entry.first > InMemoryUnit::kLastRegister) {
                fuzz::fail("accepted register " + std::to_string(entry.first));
            }
        }
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).compare(0, origin.size() + 2, origin + ": ") != 0) {
            fuzz::fail(std::string("a refusal that does not start with the file: ") +
                       error.what());
        }
    }
    return 0;
}
