#include "alarm/NumberText.h"

#include <boost/lexical_cast.hpp>
#include <cmath>

namespace alarmtext {

std::string numberText(float value)
{
    // lexical_cast writes finite values and NaN in the "%.9g" form the host
    // expects, but spells an infinity "inf"; the alarm texts spell it out.
    if (std::isinf(value)) {
        return std::signbit(value) ? "-infinity" : "infinity";
    }
    return boost::lexical_cast<std::string>(value);
}

}  // namespace alarmtext
