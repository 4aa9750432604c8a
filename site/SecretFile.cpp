/*
 * Reads only the first line of the file; opened in binary mode, so a trailing carriage return is
 * stripped by hand.
 */
#include "site/SecretFile.h"

#include <fstream>

std::optional<std::string> secretFileLine(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string line;
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}
