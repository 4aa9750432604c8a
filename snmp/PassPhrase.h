#pragma once
// SNMPv3 pass phrases from a file or an environment variable, never from
// the command line or the site file itself. The text never appears in an
// error: only where it was looked for.

#include <string>

// The file's first line. `where` names the member for errors. Throws
// SnmpSettingsError when it cannot be read or is no usable pass phrase.
std::string passPhraseFromFile(const std::string& path, const std::string& where);
// Throws SnmpSettingsError when the variable is unset or unusable.
std::string passPhraseFromVariable(const std::string& name, const std::string& where);
