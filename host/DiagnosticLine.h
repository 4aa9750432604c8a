#pragma once
// Diagnostic lines on standard output, each written whole in one call and
// flushed, so lines that devices on other threads write never cut into one
// another.

#include <iostream>
#include <string>

inline void writeDiagnosticLine(std::string line)
{
    line += '\n';
    std::cout << line << std::flush;
}
