#pragma once
// The chain of register reads that fills the unit record, one step per
// state. A step names the request issued on entering the state and the
// record bytes its reply is copied to.

#include <array>
#include <cstddef>

struct PollStep {
    int state;
    int startRegister;
    int registerCount;
    std::size_t recordOffset;
};

constexpr int kFirstPollState = 11;
constexpr int kLastPollState = 24;

constexpr std::array<PollStep, 14> kPollChain = {{
    {11, 1, 4, 4},
    {12, 7, 4, 12},
    {13, 13, 2, 20},
    {14, 22, 1, 24},
    {15, 23, 1, 26},
    {16, 24, 1, 28},
    {17, 25, 1, 30},
    {18, 26, 6, 32},
    {19, 33, 4, 44},
    {20, 39, 5, 52},
    {21, 45, 1, 62},
    {22, 48, 4, 64},
    {23, 54, 3, 72},
    {24, 62, 4, 78},
}};

// The step of a read state, or null for any other state.
inline const PollStep* findPollStep(int state)
{
    if (state < kFirstPollState || state > kLastPollState) {
        return nullptr;
    }
    return &kPollChain[static_cast<std::size_t>(state - kFirstPollState)];
}
