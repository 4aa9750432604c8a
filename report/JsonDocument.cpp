// The unit JSON document of named signals.

#include "device/quorlax.h"

void quorlax::GenJsonData() {}
