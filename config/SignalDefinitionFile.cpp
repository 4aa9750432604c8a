// The INI signal-definition file: [AI] binds document members to signal IDs
// and names, [ALARM] binds unit alarms to signal IDs. Reader errors are left
// to propagate; they are configuration errors the host must see.

#include "device/QuorlaxBase.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iostream>

namespace {
// Splits at the first comma; a value without one is both ID and name.
std::pair<std::string, std::string> splitAtFirstComma(const std::string& value)
{
    const std::string::size_type comma = value.find(',');
    if (comma == std::string::npos) {
        return {value, value};
    }
    return {value.substr(0, comma), value.substr(comma + 1)};
}
}  // namespace

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::LoadSignalDefinitionFile(
    const std::string& path)
{
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);

    for (const auto& entry : tree.get_child("AI")) {
        aiSignalIdMap_[entry.first] = splitAtFirstComma(entry.second.data());
    }
    // [ALARM] is looked up only after [AI] is in: a file without it keeps
    // the new [AI] entries.
    for (const auto& entry : tree.get_child("ALARM")) {
        const std::string signalId = splitAtFirstComma(entry.second.data()).first;
        alarmSignalIdMap_[entry.first] = signalId;
        std::cout << "alarmSignalIdMap_ " << entry.first << " : " << signalId << std::endl;
    }
}

template <typename Record, typename Protocol, int RecordKind>
void UniDataDevice<Record, Protocol, RecordKind>::WriteSignalSummary()
{
    std::cout << "AI " << this->DataId() << std::endl;
    for (const auto& entry : aiSignalIdMap_) {
        std::cout << "first:" << entry.first << " second:" << entry.second.first
                  << " name:" << entry.second.second << std::endl;
    }
}

template void QuorlaxBase::LoadSignalDefinitionFile(const std::string&);
template void QuorlaxBase::WriteSignalSummary();
