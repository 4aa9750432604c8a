/*
 * Declares the virtual device that every host service passes through, along with the record types
 * its threshold checks use. A device holds its controller only as a weak_ptr and reaches it
 * through controller(), which returns null once the controller is gone; Init sets that binding.
 * The public fields hold per-device state shared with subclasses: data readiness and the last
 * update time, the threshold-check sequence and flag, batch rules, and string-keyed maps of report
 * settings, levels and values.
 */
#pragma once
// The host's virtual device: threshold, report and history services, all of
// which are carried out by the bound controller.

#include "host/VDeviceInterface.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <json/value.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Only declared here; the device holds the controller through a weak_ptr, so a device never keeps
// it alive.
class SMDController;

// One threshold rule of the host's batch check.
struct rule_value {
    std::int32_t ruleId = 0;
    std::string signalId;
    std::string signalName;
    double value = 0;
    std::string message;
    std::string extra;
    std::int32_t level = 0;
};

class SMDVDevice : public VDeviceInterface {
public:
    // Change-report setting of one analog signal, keyed by signal ID.
    // Every field starts at zero, however the record is created.
    struct BAOSetting {
        bool absEnabled = false;
        float absDelta = 0;
        bool percentEnabled = false;
        float percentDelta = 0;
        bool periodEnabled = false;
        float periodMinutes = 0;
        std::uint32_t lastReportTime = 0;
        float lastReportValue = 0;
    };

    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                        int& outLen) override;

    virtual bool Reset();
    virtual bool InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& setting);
    virtual bool Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value& setting);
    virtual bool InitSetting(const Json::Value& setting);
    virtual bool IsSupportDevice(const std::string& deviceType) const;
    // By default a device has no children: an empty pointer and an empty list.
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int) { return {}; }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
    virtual bool SendSP(int kind, const unsigned char* data, unsigned int length, bool flag);
    virtual bool SendDelayData(int delay);
    virtual bool SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual double Get_SP_Value(unsigned int id, const std::string& name);

    bool SaveDeviceHistory(const unsigned char* data, unsigned int length);
    bool CheckThreshold(const std::string& id, const std::string& name, const float& value,
                        int kind);
    bool CheckThresholdBool(int level, const std::string& first, const std::string& second,
                            const std::string& third, const std::string& fourth, bool state,
                            unsigned short sequence);
    bool CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);

    // The bound controller, or null when none is bound (any more).
    std::shared_ptr<SMDController> controller() const { return controller_.lock(); }

    bool dataReady_ = false;
    // Default-constructed as not_a_date_time until it is set, so any age computed from it is a
    // special value.
    boost::posix_time::ptime lastUpdateTime_;
    std::uint16_t checkSeq_ = 0;
    unsigned char checkFlag_ = 0;
    std::vector<rule_value> rv;
    std::map<std::string, BAOSetting> baoSettings_;
    std::map<std::string, int> signalLevelMap_;
    std::map<std::string, float> signalValueMap_;

private:
    // Empty until Init runs; the weak reference lets the host destroy the controller while its
    // devices still exist.
    std::weak_ptr<SMDController> controller_;
};
