#pragma once
// The signal ID of each analog member of a unit's document, as its
// configuration gives them: the signal-definition file's [AI] section in
// mode 1 ("member = ID,name"), the threshold tables' "ID" and "SignalName"
// in mode 5. Empty where the configuration names none (other modes, no
// file, a file that cannot be read): the metrics then go without.

#include "site/SiteLayout.h"

#include <map>
#include <string>

// `model` is the device's type, which the file may be named after.
std::map<std::string, std::string> signalIdsOf(const UnitLayout& unit, const std::string& model);
