#pragma once
// A line's way to its units: opened when first needed, and opened again
// after it was lost (a TCP gateway that dropped the connection, a USB
// serial adapter unplugged and plugged back). Only the line's thread uses it.

#include "wire/InMemoryUnit.h"
#include "wire/LineSettings.h"
#include "wire/ModbusTransport.h"

#include <memory>
#include <string>

class LineLink : public ModbusTransport {
public:
    LineLink(LineKind kind, SerialSettings serial, TcpSettings tcp, LineTiming timing);
    ~LineLink() override;

    ModbusAnswer readRegisters(int slave, int start, int count) override;
    ModbusAnswer writeRegister(int slave, int address, int value) override;
    ModbusAnswer writeRegisters(int slave, int start,
                                const std::vector<unsigned short>& values) override;

    // Closes the link; the next request opens it again.
    void reset();
    bool isOpen() const { return transport_ != nullptr; }
    // Why the last open failed, empty when it did not.
    const std::string& openFailure() const { return openFailure_; }
    // The in-process unit of a memory line.
    InMemoryUnit* memoryUnit() { return memory_.get(); }

private:
    bool open();

    LineKind kind_;
    SerialSettings serial_;
    TcpSettings tcp_;
    LineTiming timing_;
    std::unique_ptr<ModbusTransport> transport_;
    std::shared_ptr<InMemoryUnit> memory_;
    std::string openFailure_;
};
