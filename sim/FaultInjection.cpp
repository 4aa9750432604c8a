#include "sim/FaultInjection.h"

FaultInjection::FaultInjection(int dropEvery, int delayMs, int exceptionAt)
    : dropEvery_(dropEvery), delayMs_(delayMs), exceptionAt_(exceptionAt)
{
}

bool FaultInjection::dropsNext()
{
    ++requests_;
    return dropEvery_ > 0 && requests_ % static_cast<unsigned long>(dropEvery_) == 0;
}

bool FaultInjection::refuses(int start, int count) const
{
    return exceptionAt_ > 0 && start <= exceptionAt_ && exceptionAt_ < start + count;
}
