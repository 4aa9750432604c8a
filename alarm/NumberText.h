#pragma once
// Numbers as alarm texts quote them: 9 significant digits, "nan" and
// "infinity", each with a "-" when the sign bit is set.

#include <string>

namespace alarmtext {

std::string numberText(float value);

}  // namespace alarmtext
