#include "mqtt/Secret.h"

#include "mqtt/MqttUrl.h"

#include <cstdlib>
#include <fstream>

std::string readSecretFile(const std::string& path, const std::string& where)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw MqttSettingsError(where + ": cannot read the password file \"" + path +
                                "\"; check that it exists and that this user may read it");
    }
    std::string secret;
    std::getline(file, secret);
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    if (secret.empty()) {
        throw MqttSettingsError(where + ": the password file \"" + path +
                                "\" is empty; write the password on its first line");
    }
    return secret;
}

std::string readSecretVariable(const std::string& name, const std::string& where)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
        throw MqttSettingsError(where + ": the environment variable " + name +
                                " that should hold the password is not set");
    }
    return value;
}
