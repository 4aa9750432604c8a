#include "TargetCommand.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The ELF class and machine bytes of an executable; empty when it is not ELF.
std::string elfMachine(const std::string& path)
{
    char header[20] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file.read(header, sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) {
        return {};
    }
    // EI_CLASS at 4, EI_DATA at 5, e_machine at 18 in both ELF classes.
    return std::string{header[4], header[5], header[18], header[19]};
}

}  // namespace

const std::vector<std::string>& targetEmulator()
{
    static const std::vector<std::string> words = [] {
        std::vector<std::string> split;
#ifdef QUORLAX_TARGET_EMULATOR
        std::istringstream text(QUORLAX_TARGET_EMULATOR);
        for (std::string word; text >> word;) {
            split.push_back(word);
        }
#endif
        return split;
    }();
    return words;
}

std::vector<std::string> targetCommand(const std::vector<std::string>& arguments)
{
    if (targetEmulator().empty() || arguments.empty()) {
        return arguments;
    }
    // Under the emulator /proc/self/exe is this test program for the target.
    static const std::string ownMachine = elfMachine("/proc/self/exe");
    if (ownMachine.empty() || elfMachine(arguments.front()) != ownMachine) {
        return arguments;
    }
    std::vector<std::string> command = targetEmulator();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}
