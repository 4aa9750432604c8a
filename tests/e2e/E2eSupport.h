#pragma once
// What the end-to-end tests share: the programs, a scratch directory, the
// simulator started as its own process, and a Modbus client of the test's
// own to see what the simulator holds.

#include "ChildProcess.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

inline const std::string kHostProgram = QUORLAX_HOST_PROGRAM;
inline const std::string kSimProgram = QUORLAX_SIM_PROGRAM;
inline const std::string kHistoryProgram = QUORLAX_HISTORY_PROGRAM;
// The mode-1 example's configuration (the one a run without --config takes).
inline const std::string kExampleConfig =
    std::string(QUORLAX_SOURCE_DIR) + "/examples/mode1/config.json";

// A directory of its own for one test, removed afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes a file, making its folders; gives its path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

// quorlax-sim serving TCP on a free loopback port.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::vector<std::string>& options);
    // "127.0.0.1:PORT", or for a serial line the device path.
    const std::string& where() const { return where_; }
    BackgroundProgram& program() { return *program_; }

    // A serial simulator on `device` (an existing pseudo-terminal end).
    static std::unique_ptr<SimulatorProcess> onSerial(const std::string& device,
                                                      const std::vector<std::string>& options);

private:
    SimulatorProcess() = default;
    std::unique_ptr<BackgroundProgram> program_;
    std::string where_;
};

// Registers 1..65 as a Modbus client reads them over TCP at `where`.
std::vector<unsigned short> readUnitRegisters(const std::string& where);

// Lines of a text, without their newlines.
std::vector<std::string> linesOf(const std::string& text);
// The lines that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

// The record as the device hands it over, up to its time stamp, in hex: the
// data ID 1, then the registers of the poll chain in this processor's byte
// order, as a unit holding `values` (register number -> value) gives them.
std::string recordHexWithoutTime(const std::map<int, int>& values);

// A registers file for quorlax-sim: register number -> value.
std::string registersJson(const std::map<int, int>& values);
