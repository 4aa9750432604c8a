#pragma once
// The programs' exit statuses: 2 when what the user gave is wrong, 1 when
// something failed while running.

#include "wire/HostError.h"

enum ExitStatus { kExitOk = 0, kExitRunFailure = 1, kExitBadInput = 2 };

inline ExitStatus exitStatusOf(const HostError& error)
{
    return error.cause() == ErrorCause::BadInput ? kExitBadInput : kExitRunFailure;
}
