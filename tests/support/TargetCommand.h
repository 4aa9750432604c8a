#pragma once
// The command line that starts a program built by this project. On a cross
// build the tests run under an emulator, and so must the programs they
// start: the kernel may not know how to run the target's executables
// (binfmt_misc is not always mounted). Every test that starts a process
// passes its command line through targetCommand(); runProgram() and
// BackgroundProgram do so already.

#include <string>
#include <vector>

// `arguments` (program first), preceded by the emulator when the program is
// an executable of the machine these tests were built for and the build
// names an emulator. Anything else (shell tools, python, a native program)
// is returned as it is.
std::vector<std::string> targetCommand(const std::vector<std::string>& arguments);

// The emulator's command words; empty on a native build.
const std::vector<std::string>& targetEmulator();
