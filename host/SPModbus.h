#pragma once
// The host's Modbus master on the device's serial line. A device issues
// requests through the modbus_* calls; the controller answers later with
// deliverReply (which fills regBuffer_ and calls process_payload) or with
// deliverError (which calls on_error).

#include "host/DiagnosticLine.h"
#include "host/SMDSPDevice.h"

#include <cstddef>

class SPModbus : public SMDSPDevice {
public:
    using tab_type = const unsigned short*;
    // The most registers one Modbus reply can carry.
    static constexpr std::size_t kRegisterCapacity = 125;

    SPModbus();
    ~SPModbus() override;

    int process(unsigned char* bytes, unsigned int length) override;

    virtual int process_payload(tab_type table, unsigned int count) = 0;
    virtual int on_error()
    {
        writeDiagnosticLine("SPModbus get error");
        return 0;
    }

    // Takes the host's own settings (see the README: "host settings").
    bool InitSetting(const Json::Value& setting) override;

    int modbus_read_registers(int start, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int start, int count, const unsigned short* values);

    // Called by the controller, never from inside a request call.
    int deliverReply(const unsigned short* registers, std::size_t count);
    int deliverError();

    unsigned char slaveAddress_ = 1;
    int pollState_ = 0;
    unsigned short regBuffer_[kRegisterCapacity] = {};
};
