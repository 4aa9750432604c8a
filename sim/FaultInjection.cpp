#include "sim/FaultInjection.h"

FaultInjection::FaultInjection(const FaultSettings& settings)
    : settings_(settings), random_(settings.seed)
{
}

bool FaultInjection::chance(double rate)
{
    if (rate <= 0) {
        return false;
    }
    if (rate >= 1) {
        return true;
    }
    // The generator's own output, not a distribution of the standard
    // library: the same seed injects the same faults with any library.
    const double range = 4294967296.0;  // 2^32, the generator's span
    return static_cast<double>(random_()) < rate * range;
}

bool FaultInjection::dropsNext()
{
    ++requests_;
    if (settings_.dropEvery > 0 &&
        requests_ % static_cast<unsigned long>(settings_.dropEvery) == 0) {
        return true;
    }
    return chance(settings_.dropRate);
}

int FaultInjection::delayNext()
{
    if (settings_.delayMs <= 0) {
        return 0;
    }
    return chance(settings_.delayRate) ? settings_.delayMs : 0;
}

bool FaultInjection::corruptsNext() { return chance(settings_.corruptRate); }

bool FaultInjection::refuses(int start, int count) const
{
    return settings_.exceptionAt > 0 && start <= settings_.exceptionAt &&
           settings_.exceptionAt < start + count;
}
