// quorlax.so exports get_providers and nothing else of its own.

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs nm and keeps one name per output line: the third field, or the first word when a line has
// fewer than three. Error text merged from stderr therefore lands in the list. If the pipe cannot
// open, the list is empty.
std::vector<std::string> definedDynamicSymbols(const std::string& library)
{
    const std::string command = "nm -D --defined-only '" + library + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> names;
    if (!pipe) {
        return names;
    }
    std::array<char, 512> line{};
    while (fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::istringstream fields(line.data());
        std::string address, kind, name;
        fields >> address >> kind >> name;
        names.push_back(name.empty() ? address : name);
    }
    return names;
}

TEST(PluginExports, OnlyGetProviders)
{
    // An exact list, so any other defined symbol, nm error text or an empty result fails the test.
    EXPECT_EQ(definedDynamicSymbols(QUORLAX_PLUGIN_PATH),
              std::vector<std::string>{"get_providers"});
}

TEST(PluginExports, FileIsNamedWithoutPrefix)
{
    const std::string path = QUORLAX_PLUGIN_PATH;
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is compared.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "quorlax.so");
}

}  // namespace
