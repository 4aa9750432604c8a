#pragma once
// The registers file: a JSON object from register number ("22") or record
// field name ("return_air_temp") to the register's value. The two air
// temperatures take -32768 to 32767, every other register 0 to 65535.

#include <map>
#include <string>

// Register address -> value as the unit holds it (signed values in two's
// complement). Throws std::runtime_error naming the file and what is wrong.
std::map<int, unsigned short> loadRegistersFile(const std::string& path);

// The same for text already read, `origin` naming it in messages.
std::map<int, unsigned short> parseRegisters(const std::string& text, const std::string& origin);
