#pragma once
// The host's options parsed from a command line written as a list of words
// (the program's name is put in front).

#include "CommandLine.h"

#include <string>
#include <vector>

inline HostOptions parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "quorlax-host");
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return parseHostOptions(static_cast<int>(arguments.size()), argv.data());
}
