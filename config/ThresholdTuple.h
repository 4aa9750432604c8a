#pragma once
// One configured limit of one signal: alarm ID, limit, recover value,
// active flag, alarm level.

#include <map>
#include <string>
#include <tuple>

using ThresholdTuple = std::tuple<std::string, float, float, bool, int>;
using ThresholdMap = std::map<std::string, ThresholdTuple>;
