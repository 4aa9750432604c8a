#include "wire/StopRequest.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

volatile std::sig_atomic_t stopFlagValue = 0;

}  // namespace

void noteStopRequest() { stopFlagValue = 1; }

bool stopRequested() { return stopFlagValue != 0; }

const volatile std::sig_atomic_t& stopFlag() { return stopFlagValue; }

void sleepUnlessStopped(long long milliseconds)
{
    constexpr long long kStepMs = 50;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopRequested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(kStepMs, left)));
    }
}
