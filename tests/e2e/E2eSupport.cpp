/*
 * Helpers for the end-to-end tests. ScratchDir makes a unique temporary directory and removes it
 * when destroyed. SimulatorProcess starts the simulator program as a BackgroundProgram and takes
 * its first line of standard output as the place it serves. readUnitRegisters reads the
 * simulator's registers with libmodbus. The text helpers split captured output into lines.
 * registersJson and recordHexWithoutTime turn one register map into the simulator's input file and
 * the hex record the tests expect.
 */
#include "E2eSupport.h"

#include "acquisition/PollChain.h"
#include "wire/CallLine.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <modbus/modbus.h>
#include <sstream>
#include <stdexcept>

ScratchDir::ScratchDir()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorlax-e2e-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable string in place, so `pattern` becomes the path
    // of the new directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& relative, const std::string& content) const
{
    const std::filesystem::path target = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(target.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(target, std::ios::binary) << content;
    return target.string();
}

SimulatorProcess::SimulatorProcess(const std::vector<std::string>& options)
{
    // Port 0 leaves the port unknown until the simulator's first line reports the one it took.
    std::vector<std::string> arguments{kSimProgram, "--tcp", "0"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    program_ = std::make_unique<BackgroundProgram>(arguments);
    // Its first line says where it serves, once it does.
    where_ = program_->readLine();
    if (where_.empty()) {
        // wait collects standard error for the message; by then the program has ended or been
        // killed.
        throw std::runtime_error("quorlax-sim did not start: " + program_->wait().err);
    }
}

std::unique_ptr<SimulatorProcess> SimulatorProcess::onSerial(
    const std::string& device, const std::vector<std::string>& options)
{
    // The default constructor is private, hence new rather than make_unique.
    std::unique_ptr<SimulatorProcess> simulator(new SimulatorProcess());
    std::vector<std::string> arguments{kSimProgram, "--rtu", device};
    arguments.insert(arguments.end(), options.begin(), options.end());
    simulator->program_ = std::make_unique<BackgroundProgram>(arguments);
    simulator->where_ = simulator->program_->readLine();
    if (simulator->where_.empty()) {
        throw std::runtime_error("quorlax-sim did not start: " + simulator->program_->wait().err);
    }
    return simulator;
}

std::vector<unsigned short> readUnitRegisters(const std::string& where)
{
    const auto colon = where.rfind(':');
    modbus_t* context =
        modbus_new_tcp_pi(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str());
    if (context == nullptr || modbus_connect(context) == -1) {
        if (context != nullptr) {
            modbus_free(context);
        }
        throw std::runtime_error("cannot connect to the simulator at " + where);
    }
    modbus_set_slave(context, 1);
    std::vector<unsigned short> values(65);
    const int got = modbus_read_registers(context, 1, 65, values.data());
    // errno is saved at once because closing and freeing the context may change it.
    const int error = errno;
    modbus_close(context);
    modbus_free(context);
    if (got != 65) {
        throw std::runtime_error(std::string("reading the simulator's registers: ") +
                                 modbus_strerror(error));
    }
    return values;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : linesOf(text)) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

std::string registersJson(const std::map<int, int>& values)
{
    std::string json = "{";
    for (const auto& entry : values) {
        // The separator appears only once something follows "{"; std::map orders keys, so {13:85,
        // 7:1} gives {"7": 1, "13": 85}.
        json += (json.size() > 1 ? ", " : "") + std::string("\"") + std::to_string(entry.first) +
                "\": " + std::to_string(entry.second);
    }
    return json + "}";
}

std::string recordHexWithoutTime(const std::map<int, int>& values)
{
    std::vector<unsigned char> record{1, 0, 0, 0};
    for (const PollStep& step : kPollChain) {
        for (int i = 0; i < step.registerCount; ++i) {
            // at throws when `values` lacks a register the poll chain reads.
            const auto value = static_cast<unsigned short>(values.at(step.startRegister + i));
            // Low byte first: the value 0x1234 gives 0x34 then 0x12.
            record.push_back(static_cast<unsigned char>(value & 0xff));
            record.push_back(static_cast<unsigned char>(value >> 8));
        }
    }
    return callline::hex(record.data(), record.size());
}
