#pragma once
// A quorlax device bound to a recording controller and an in-memory unit,
// with a clock the test holds still.

#include "RecordingController.h"
#include "device/quorlax.h"
#include "wire/InMemoryUnit.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

// Holds the host clocks at a set time for the life of the object.
class FixedClock {
public:
    explicit FixedClock(const boost::posix_time::ptime& local, std::time_t wall = 1700000000);
    ~FixedClock();
    void setLocal(const boost::posix_time::ptime& local) { local_ = local; }
    void advanceSeconds(long seconds);
    void setWall(std::time_t wall) { wall_ = wall; }
    std::time_t wall() const { return wall_; }

private:
    boost::posix_time::ptime local_;
    std::time_t wall_;
};

struct DeviceHarness {
    explicit DeviceHarness(unsigned int dataId = 7);

    // Starts a poll cycle and carries out requests until none is pending.
    void runCycle();
    // Carries out the requests that are pending.
    void pump();
    // Sets unit register `address` to `value`.
    void setRegister(int address, unsigned short value) { unit.set(address, value); }
    const unsigned char* recordBytes() const
    {
        return reinterpret_cast<const unsigned char*>(&device.data_);
    }

    quorlax device;
    std::shared_ptr<RecordingController> controller;
    InMemoryUnit unit;
};

// The lines a call wrote to standard output.
template <typename Call>
std::string captureStdout(Call&& call);

// Temporary directory made the working directory for the life of the object.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    const std::string& path() const { return path_; }
    // Writes a file relative to the directory, making parent folders.
    void write(const std::string& relative, const std::string& content) const;

private:
    std::string previous_;
    std::string path_;
};

#include <gtest/gtest.h>

template <typename Call>
std::string captureStdout(Call&& call)
{
    testing::internal::CaptureStdout();
    try {
        call();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}
