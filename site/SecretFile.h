#pragma once
// Secrets (a broker password, a bearer token, an SNMP pass phrase) are read
// from files, never taken from the command line, where any user of the
// machine could read them in the process list.

#include <optional>
#include <string>

// The file's first line without its line end (a Windows "\r" included);
// nullopt when the file cannot be read. Each caller says what is wrong in
// its own words and never prints the secret.
std::optional<std::string> secretFileLine(const std::string& path);
