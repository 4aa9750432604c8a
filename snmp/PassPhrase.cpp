/*
 * Reads an SNMPv3 pass phrase from a file's first line or from an environment variable, and runs
 * it through one shared check before returning it. Each failure throws SnmpSettingsError whose
 * text names only the source, never the phrase.
 */
#include "snmp/PassPhrase.h"

#include "site/SecretFile.h"
#include "snmp/SnmpSettings.h"

#include <cstdlib>

namespace {

// USM keys are made from at least 8 characters; the agent's configuration
// takes the phrase quoted, so quotes, backslashes and control characters
// are refused rather than mangled.
std::string checkedPassPhrase(std::string phrase, const std::string& source)
{
    if (phrase.size() < 8) {
        throw SnmpSettingsError(source + " holds fewer than 8 characters; SNMPv3 pass phrases "
                                         "need at least 8");
    }
    // Bytes are read unsigned, so UTF-8 bytes of 0x80 and above pass. Only bytes below 0x20, DEL
    // and the three quoting characters are refused.
    for (unsigned char c : phrase) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
            throw SnmpSettingsError(source + " holds a quote, a backslash or a control "
                                             "character; use other characters");
        }
    }
    return phrase;
}

}  // namespace

std::string passPhraseFromFile(const std::string& path, const std::string& where)
{
    const std::optional<std::string> phrase = secretFileLine(path);
    if (!phrase) {
        throw SnmpSettingsError(where + ": cannot read the pass-phrase file \"" + path +
                                "\"; check that it exists and that this user may read it");
    }
    return checkedPassPhrase(*phrase, where + ": the pass-phrase file \"" + path + "\"");
}

std::string passPhraseFromVariable(const std::string& name, const std::string& where)
{
    const char* value = std::getenv(name.c_str());
    // An empty variable counts as unset, so it gets this message rather than the too-short one.
    if (value == nullptr || *value == '\0') {
        throw SnmpSettingsError(where + ": the environment variable " + name +
                                " that should hold the pass phrase is not set");
    }
    return checkedPassPhrase(value, where + ": the environment variable " + name);
}
