#pragma once
// Faults the simulator puts on the wire when asked: no reply (to every Nth
// request, or at random at a given rate), a pause before replies (all of
// them, or at a rate), a damaged reply at a rate, and an exception for any
// request that covers one register. Decided per request, before the unit
// is asked; the random ones come from a generator started from a seed, so
// the same seed and the same requests give the same faults.

#include <cstdint>
#include <random>

// What was injected, counted as it happens.
struct FaultCounts {
    unsigned long requests = 0;  // addressed to the units (broadcasts included)
    unsigned long dropped = 0;
    unsigned long delayed = 0;
    unsigned long corrupted = 0;
    unsigned long exceptions = 0;
};

struct FaultSettings {
    int dropEvery = 0;        // 0 = never; N = no reply to every Nth request
    double dropRate = 0;      // share of requests left unanswered, at random
    int delayMs = 0;          // pause before a reply
    double delayRate = 1;     // share of replies paused (with delayMs)
    double corruptRate = 0;   // share of replies sent damaged
    int exceptionAt = 0;      // 0 = none; requests covering it get exception 2
    unsigned int seed = 1;    // start of the random faults' generator
};

class FaultInjection {
public:
    // The exception code a request covering the chosen register gets:
    // illegal data address, what a unit answers for a register it lacks.
    static constexpr int kInjectedException = 2;

    explicit FaultInjection(const FaultSettings& settings);

    // Counts one request addressed to the unit; true when it is to go unanswered.
    bool dropsNext();
    // The pause before this reply, 0 for none.
    int delayNext();
    // True when this reply is to be sent damaged.
    bool corruptsNext();
    // True when registers start .. start + count - 1 include the chosen one.
    bool refuses(int start, int count) const;

private:
    // True with probability `rate`; draws only for a rate strictly between 0 and 1,
    // so a fault that is off or always on takes nothing from the generator.
    bool chance(double rate);

    FaultSettings settings_;
    std::mt19937 random_;
    unsigned long requests_ = 0;
};
