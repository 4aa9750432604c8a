#pragma once
// The plug-in's one provider: it creates quorlax devices.

#include "host/Provider.h"

class quorlaxProvider : public SMDSPDeviceProvider {
public:
    ~quorlaxProvider() override;
    SMDSPDevice* create() const override;
};
