/*
 * Builds one decoding device per plug-in and reuses it for every record: the record is loaded into
 * the device, its document text is read, and the stored completion time is set into that text.
 */
#include "site/RecordDecoder.h"

#include "host/DiagnosticLine.h"
#include "host/SMDController.h"
#include "host/SPModbus.h"
#include "site/DeviceSetup.h"
#include "site/DocumentText.h"
#include "site/PluginLoader.h"
#include "site/UpdateTime.h"

#include <json/value.h>

namespace {
// A mode that loads no tables and checks nothing: only the document is wanted.
Json::Value decodingConfig()
{
    Json::Value config(Json::objectValue);
    // Only b_mode 0 is set; every other setting is left out of the configuration.
    config["appSetting"]["b_mode"] = 0;
    return config;
}
}  // namespace

RecordDecoder::RecordDecoder(const LoadedPlugin& plugin)
    : controller_(std::make_shared<SMDController>())
{
    // Diagnostic lines stay muted for this whole scope, so setting up the device prints nothing.
    const DiagnosticLinesMuted quiet;
    device_ = setUpDevice(plugin, controller_, 0, decodingConfig(), ConfigChoice{});
}

RecordDecoder::~RecordDecoder() = default;

std::string RecordDecoder::document(const std::vector<unsigned char>& record,
                                    std::chrono::system_clock::time_point completedAt)
{
    const DiagnosticLinesMuted quiet;
    // A refused record and a record that yields no document both give an empty string.
    if (!device_->LoadFromCache(record.data(), static_cast<int>(record.size()))) {
        return {};
    }
    const std::string text = documentTextOf(*device_);
    if (text.empty()) {
        return {};
    }
    return withUpdateTime(text, completedAt);
}
