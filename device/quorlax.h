#pragma once
// The device class of one air-conditioning unit.

#include "device/QuorlaxBase.h"

#include <json/value.h>
#include <string>

class quorlax : public QuorlaxBase {
public:
    quorlax();
    ~quorlax() override;

    double Get_Value(unsigned int id, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outCap,
                        int& outLen) override;
    bool InitSetting(const Json::Value& setting) override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type table, unsigned int count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

    int writeResult_;
    int writeExpect_;

private:
    // Judges the unit's answer to a register write (states 206 and 210).
    int AcknowledgeWrite();
};
