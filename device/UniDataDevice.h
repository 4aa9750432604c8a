#pragma once
// The generic layer between the host's Modbus master and a unit's device
// class: it owns the unit record, the signal tables and the JSON document,
// and completes each poll cycle. Its larger members are defined in the
// folder of their concern (acquisition/, config/, alarm/) and instantiated
// there for the one record type this plug-in has.

#include "alarm/NumberText.h"
#include "config/ThresholdTuple.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <json/value.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace signaldefinition {
struct SignalBindings;
}

template <typename Record, typename Protocol, int RecordKind>
class UniDataDevice : public Protocol {
public:
    UniDataDevice()
    {
        b_mode_ = 1;
        std::memset(&data_, 0, sizeof data_);
        std::memset(&completedRecord_, 0, sizeof completedRecord_);
        b_mode_ = 1;
    }
    ~UniDataDevice() override = default;

    using Protocol::LoadFromCache;
    bool LoadFromCache(const unsigned char* data, int length) override
    {
        // A null pointer is refused like a wrong length, never read.
        if (data == nullptr || length != static_cast<int>(sizeof(Record))) {
            return false;
        }
        {
            const std::lock_guard<std::mutex> lock(dataMutex_);
            std::memcpy(&data_, data, sizeof(Record));
        }
        this->dataReady_ = true;
        this->RoundDone();
        return true;
    }

    void RoundDone() override;
    bool InitSetting(const Json::Value& setting) override;

    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    // Checks one threshold table against the document, with hysteresis.
    void CheckSignalThresholdMap(ThresholdMap& thresholds, bool upper);
    // Reports a value to the host when its change-report setting says so.
    bool CheckAOReport(const std::string& fallbackId, const std::string& signalId, float value);
    static void AddThresholdEntry(const Json::Value& entry, const std::string& signalName,
                                  const std::string& signalId, const char* limitKey,
                                  const char* recoverKey, const char* levelKey,
                                  const char* suffix, ThresholdMap& table);

    Record data_;
    int b_mode_;
    std::map<std::string, std::string> alarmSignalIdMap_;
    ThresholdMap upThresholdMap_;
    ThresholdMap up2ThresholdMap_;
    ThresholdMap lowThresholdMap_;
    ThresholdMap low2ThresholdMap_;
    boost::posix_time::ptime lastJsonTime_;
    std::mutex dataMutex_;
    Json::Value jsonData_;
    std::map<std::string, std::pair<std::string, std::string>> aiSignalIdMap_;

    // Completions so far, and the completion the document last rendered.
    // Written under dataMutex_, like the record, so a thread fetching the
    // document never sees a completion half made.
    std::uint64_t completionCount_ = 0;
    std::uint64_t renderedCompletion_ = 0;
    // The record as it stood at the last completion: the document renders
    // this, never the record a poll cycle in progress is filling.
    Record completedRecord_;

protected:
    // The checks that depend on b_mode_, run inside RoundDone.
    void RunModeChecks();
    void LoadSignalDefinitionFile(const std::string& path);
    void keepAnalogBindings(const signaldefinition::SignalBindings& read);
    void WriteSignalSummary();
    void LoadThresholdTables(const Json::Value& thresholdSetting);
    void ListThresholdSetting(const Json::Value& thresholdSetting);

private:
    // Texts of the values and limits the threshold checks quote; made on
    // first use, so a device in another mode carries none.
    std::unique_ptr<alarmtext::NumberTextCache> numberTexts_;
};
