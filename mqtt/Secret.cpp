/*
 * Reads a broker password from a file's first line or from an environment variable. Each failure
 * becomes an MqttSettingsError naming only the path or variable and the caller's `where`.
 */
#include "mqtt/Secret.h"

#include "mqtt/MqttUrl.h"
#include "site/SecretFile.h"

#include <cstdlib>

std::string readSecretFile(const std::string& path, const std::string& where)
{
    const std::optional<std::string> line = secretFileLine(path);
    if (!line) {
        throw MqttSettingsError(where + ": cannot read the password file \"" + path +
                                "\"; check that it exists and that this user may read it");
    }
    const std::string& secret = *line;
    if (secret.empty()) {
        throw MqttSettingsError(where + ": the password file \"" + path +
                                "\" is empty; write the password on its first line");
    }
    return secret;
}

std::string readSecretVariable(const std::string& name, const std::string& where)
{
    const char* value = std::getenv(name.c_str());
    // An empty variable is refused like an unset one, just as an empty first line is for the file.
    if (value == nullptr || *value == '\0') {
        throw MqttSettingsError(where + ": the environment variable " + name +
                                " that should hold the password is not set");
    }
    return value;
}
