// The unit's fifteen alarms, reported after every poll cycle.

#include "device/quorlax.h"

void quorlax::RunCheckThreshold() {}
