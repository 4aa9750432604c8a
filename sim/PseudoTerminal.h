#pragma once
// A pseudo-terminal pair in raw mode: the simulator serves the master side
// and a Modbus master opens the slave path as its serial port.

#include <string>

class PseudoTerminal {
public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    static PseudoTerminal open();

    PseudoTerminal(PseudoTerminal&& other) noexcept;
    PseudoTerminal& operator=(PseudoTerminal&&) = delete;
    PseudoTerminal(const PseudoTerminal&) = delete;
    ~PseudoTerminal();

    const std::string& slavePath() const { return slavePath_; }
    // Hands both descriptors over to the caller, who closes them.
    int releaseMaster();
    int releaseSlave();

private:
    PseudoTerminal() = default;

    int master_ = -1;
    // Kept open so the master side never sees a hang-up while no Modbus
    // master has the line open, and so the raw settings stay in force.
    int slave_ = -1;
    std::string slavePath_;
};
