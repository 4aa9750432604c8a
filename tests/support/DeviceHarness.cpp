/*
 * Test fixtures that pin the host clocks, drive a quorlax device against an in-memory unit, and
 * run a test inside a throwaway working directory. FixedClock installs hostclock sources that read
 * its own fields, so setLocal, setWall and advanceSeconds reach the host at once. DeviceHarness
 * initialises the device with its recording controller, and runCycle refreshes the status and then
 * pumps requests. ScopedWorkDir makes a fresh directory current and later restores and deletes it.
 */
#include "DeviceHarness.h"

#include "host/Clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

FixedClock::FixedClock(const boost::posix_time::ptime& local, std::time_t wall)
    : local_(local), wall_(wall)
{
    // The lambdas capture this, so the object must stay at one address while they are installed.
    hostclock::setLocalSource([this] { return local_; });
    hostclock::setWallSource([this] { return wall_; });
}

FixedClock::~FixedClock()
{
    hostclock::setLocalSource({});
    hostclock::setWallSource({});
}

void FixedClock::advanceSeconds(long seconds)
{
    local_ += boost::posix_time::seconds(seconds);
    wall_ += seconds;
}

DeviceHarness::DeviceHarness(unsigned int dataId)
    : controller(std::make_shared<RecordingController>())
{
    device.Init(controller, dataId, Json::Value());
}

void DeviceHarness::runCycle()
{
    device.RefreshStatus();
    pump();
}

void DeviceHarness::pump() { controller->runUntilIdle(unit); }

ScopedWorkDir::ScopedWorkDir()
{
    previous_ = std::filesystem::current_path().string();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorlax-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir()
{
    // The error_code overloads keep the destructor from throwing if the directory is already gone.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void ScopedWorkDir::write(const std::string& relative, const std::string& content) const
{
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
}
