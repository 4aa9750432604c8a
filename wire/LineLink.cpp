#include "wire/LineLink.h"

#include "wire/LibmodbusTransport.h"

#include <utility>

namespace {

// Hands requests to a unit owned elsewhere.
class BorrowedUnit : public ModbusTransport {
public:
    explicit BorrowedUnit(InMemoryUnit& unit) : unit_(unit) {}
    ModbusAnswer readRegisters(int slave, int start, int count) override
    {
        return unit_.readRegisters(slave, start, count);
    }
    ModbusAnswer writeRegister(int slave, int address, int value) override
    {
        return unit_.writeRegister(slave, address, value);
    }
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override
    {
        return unit_.writeRegisters(slave, start, values);
    }

private:
    InMemoryUnit& unit_;
};

}  // namespace

LineLink::LineLink(LineKind kind, SerialSettings serial, TcpSettings tcp, LineTiming timing)
    : kind_(kind), serial_(std::move(serial)), tcp_(std::move(tcp)), timing_(timing)
{
    if (kind_ == LineKind::Memory) {
        memory_ = std::make_shared<InMemoryUnit>();
    }
}

LineLink::~LineLink() = default;

bool LineLink::open()
{
    if (transport_) {
        return true;
    }
    try {
        switch (kind_) {
        case LineKind::Serial: {
            const SerialSettings& serial = serial_;
            auto transport = std::make_unique<LibmodbusTransport>(
                LibmodbusTransport::openRtu(serial.device, serial.baud, serial.parity,
                                            serial.dataBits, serial.stopBits, timing_.timeoutMs));
            transport->setPauses(timing_.guardMs, 0);
            transport_ = std::move(transport);
            break;
        }
        case LineKind::Tcp: {
            auto transport = std::make_unique<LibmodbusTransport>(
                LibmodbusTransport::openTcp(tcp_.host, tcp_.port, timing_.timeoutMs));
            transport->setPauses(timing_.guardMs, timing_.connectDelayMs);
            transport_ = std::move(transport);
            break;
        }
        case LineKind::Memory:
            transport_ = std::make_unique<BorrowedUnit>(*memory_);
            break;
        }
    } catch (const std::exception& error) {
        openFailure_ = error.what();
        return false;
    }
    openFailure_.clear();
    return true;
}

void LineLink::reset() { transport_.reset(); }

ModbusAnswer LineLink::readRegisters(int slave, int start, int count)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->readRegisters(slave, start, count);
}

ModbusAnswer LineLink::writeRegister(int slave, int address, int value)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->writeRegister(slave, address, value);
}

ModbusAnswer LineLink::writeRegisters(int slave, int start,
                                      const std::vector<unsigned short>& values)
{
    if (!open()) {
        return ModbusAnswer::failed(FailureKind::NotConnected, openFailure_);
    }
    return transport_->writeRegisters(slave, start, values);
}
