#pragma once
// The host's serial-port device. The port itself belongs to the controller;
// this class keeps the line settings the device asks for.

#include "host/SMDVDevice.h"

enum EnumParity { ParityNone = 0, ParityOdd = 1, ParityEven = 2 };

class SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    bool Reset() override;

    virtual int RefreshStatus();
    virtual int process(unsigned char* bytes, unsigned int length);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, unsigned int length);
    virtual int SendParityData(const unsigned char* bytes, unsigned int length,
                               EnumParity parity);
    virtual bool OpenPort();
    virtual bool ClosePort();

    int baudRate_ = 9600;
    EnumParity parity_ = ParityNone;
    int dataBits_ = 8;
    int stopBits_ = 1;
};
