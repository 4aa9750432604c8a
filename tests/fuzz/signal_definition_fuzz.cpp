// The INI signal-definition file as mode 1 reads it, then a poll cycle that
// checks the analog signals and alarms against what the file bound.

#include "FuzzSupport.h"

#include <boost/property_tree/ptree.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    fuzz::writeFile("ini/quorlax.ini", data, size);
    fuzz::FuzzDevice unit;
    try {
        unit.configure(1);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;  // a reader error reaches the host, which names file and line
    }
    unit.runCycle();
    unit.checkDocument();
    return 0;
}
