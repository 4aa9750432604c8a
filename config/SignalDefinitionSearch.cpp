/*
 * Searches eight candidate paths, relative to the working directory, for the first definition file
 * that exists, and tells YAML paths apart by their suffix; no base folder can be given to this
 * search.
 */
#include "config/SignalDefinitionSearch.h"

#include <unistd.h>

namespace signaldefinition {

std::vector<std::string> candidatePaths(unsigned int dataId, const std::string& model)
{
    const std::string id = std::to_string(dataId);
    std::vector<std::string> paths;
    for (const char* folder : {"./ini/", "./ini/veltra/"}) {
        for (const std::string& base : {id, model}) {
            paths.push_back(folder + base + ".yaml");
            paths.push_back(folder + base + ".ini");
        }
    }
    return paths;
}

std::string findDefinitionFile(unsigned int dataId, const std::string& model)
{
    for (const std::string& path : candidatePaths(dataId, model)) {
        // F_OK tests existence only, not readability.
        if (access(path.c_str(), F_OK) == 0) {
            return path;
        }
    }
    return {};
}

bool isYamlPath(const std::string& path)
{
    static const std::string kYaml = ".yaml";
    return path.size() >= kYaml.size() &&
           path.compare(path.size() - kYaml.size(), kYaml.size(), kYaml) == 0;
}

}  // namespace signaldefinition
