#include "site/RecordDecoder.h"

#include "DeviceSetup.h"
#include "PluginLoader.h"
#include "host/SMDController.h"
#include "host/SPModbus.h"
#include "site/RecordTime.h"

#include <json/value.h>

namespace {
constexpr int kDocumentText = 801;
// A mode that loads no tables and checks nothing: only the document is wanted.
Json::Value decodingConfig()
{
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = 0;
    return config;
}
}  // namespace

RecordDecoder::RecordDecoder(const LoadedPlugin& plugin)
    : controller_(std::make_shared<SMDController>())
{
    device_ = setUpDevice(plugin, controller_, 0, decodingConfig(), ConfigChoice{});
}

RecordDecoder::~RecordDecoder() = default;

std::string RecordDecoder::document(const std::vector<unsigned char>& record)
{
    if (!device_->LoadFromCache(record.data(), static_cast<int>(record.size()))) {
        return {};
    }
    std::string text(64 * 1024, '\0');
    int length = 0;
    if (device_->DeviceIoControl(kDocumentText, nullptr, 0, text.data(),
                                 static_cast<int>(text.size()), length) != 0) {
        if (length <= static_cast<int>(text.size())) {
            return {};
        }
        text.assign(static_cast<std::size_t>(length), '\0');
        if (device_->DeviceIoControl(kDocumentText, nullptr, 0, text.data(), length, length) !=
            0) {
            return {};
        }
    }
    text.resize(static_cast<std::size_t>(length));
    return withUpdateTime(text, recordTimeText(record));
}
