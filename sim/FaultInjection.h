#pragma once
// Faults the simulator puts on the wire when asked: no reply to every Nth
// request, a pause before every reply, and an exception for any request
// that covers one register. Decided per request, before the unit is asked.

// What was injected, counted as it happens.
struct FaultCounts {
    unsigned long dropped = 0;
    unsigned long delayed = 0;
    unsigned long exceptions = 0;
};

class FaultInjection {
public:
    // The exception code a request covering the chosen register gets:
    // illegal data address, what a unit answers for a register it lacks.
    static constexpr int kInjectedException = 2;

    FaultInjection(int dropEvery, int delayMs, int exceptionAt);

    // Counts one request addressed to the unit; true when it is to go unanswered.
    bool dropsNext();
    int delayMs() const { return delayMs_; }
    // True when registers start .. start + count - 1 include the chosen one.
    bool refuses(int start, int count) const;

private:
    int dropEvery_;
    int delayMs_;
    int exceptionAt_;
    unsigned long requests_ = 0;
};
