#pragma once
// Counts each request a unit puts on its line, as sent: a request sent
// again after a time-out counts twice, so the counts match what went over
// the wire (and what a unit or a gateway counts on its side).

#include "wire/ModbusTransport.h"
#include "wire/RequestCounts.h"
#include "wire/StopRequest.h"

// Whether the stop kept the request from being sent: nothing went on the wire.
inline bool keptBackByStop(const ModbusAnswer& answer)
{
    return !answer.ok && answer.failure == FailureKind::NotConnected && stopRequested();
}

class CountingTransport : public ModbusTransport {
public:
    CountingTransport(ModbusTransport& wire, RequestCounts& counts)
        : wire_(wire), counts_(counts)
    {
    }

    ModbusAnswer readRegisters(int slave, int start, int count) override
    {
        return counted(wire_.readRegisters(slave, start, count));
    }
    ModbusAnswer writeRegister(int slave, int address, int value) override
    {
        return counted(wire_.writeRegister(slave, address, value));
    }
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override
    {
        return counted(wire_.writeRegisters(slave, start, values));
    }

private:
    ModbusAnswer counted(ModbusAnswer answer)
    {
        if (keptBackByStop(answer)) {
            return answer;  // no request on the wire
        }
        ++counts_.requests;
        if (answer.ok) {
            ++counts_.replies;
        } else {
            counts_.countFailure(answer.failure);
        }
        return answer;
    }

    ModbusTransport& wire_;
    RequestCounts& counts_;
};
