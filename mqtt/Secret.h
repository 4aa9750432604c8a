#pragma once
// Passwords from a file or an environment variable. The text itself never
// appears in an error: only where it was looked for.

#include <string>

// The file's first line (a trailing newline is not part of it). Throws
// MqttSettingsError when the file cannot be read or is empty.
std::string readSecretFile(const std::string& path, const std::string& where);

// Throws MqttSettingsError when the variable is unset or empty.
std::string readSecretVariable(const std::string& name, const std::string& where);
