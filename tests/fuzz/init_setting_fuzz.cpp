// InitSetting with any configuration object, in the mode it gives and in
// each of 1, 3 and 5, then a poll cycle and the document.

#include "FuzzSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <stdexcept>

namespace {

bool parse(const std::vector<std::uint8_t>& text, Json::Value& config)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(text.data());
    try {
        return reader->parse(begin, begin + text.size(), &config, nullptr);
    } catch (const Json::Exception&) {
        return false;  // the host's own reader is fuzzed on its own
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::prepareProcess();
    Json::Value given;
    if (!parse(std::vector<std::uint8_t>(data, data + size), given)) {
        return 0;
    }
    // The mode as given, then forced to each mode that loads something.
    for (const int forcedMode : {-1, 1, 3, 5}) {
        Json::Value config = given;
        if (forcedMode != -1 && config.isObject()) {
            Json::Value& appSetting = config["appSetting"];
            if (appSetting.isObject() || appSetting.isNull()) {
                appSetting["b_mode"] = forcedMode;
            }
        }
        fuzz::FuzzDevice unit;
        try {
            unit.device.InitSetting(config);
        } catch (const Json::Exception&) {
            continue;  // a member of the wrong type: InitSetting ends, the host reports it
        } catch (const std::invalid_argument&) {
            continue;  // a host setting out of range, named
        } catch (const boost::property_tree::ptree_error&) {
            continue;
        }
        unit.runCycle();
        unit.checkDocument();
    }
    return 0;
}
