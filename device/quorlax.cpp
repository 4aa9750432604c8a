/*
 * Builds the unit's device on QuorlaxBase: it sets default line and write-tracking values, refuses
 * every value request with an out_of_range reason, and copies DataId() into data_ before the base
 * class reads the settings.
 */
#include "device/quorlax.h"

#include "host/Clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <stdexcept>

namespace {
// Data older than this many whole seconds count as timed out.
constexpr long long kStaleAfterSeconds = 61;
}  // namespace

quorlax::quorlax()
{
    writeResult_ = -1;
    writeExpect_ = -1;
    deviceType_ = "quorlax";
    baudRate_ = 9600;
    slaveAddress_ = 1;
}

quorlax::~quorlax() = default;

double quorlax::Get_Value(unsigned int, const std::string&) const
{
    if (!dataReady_) {
        throw std::out_of_range("数据未就绪");
    }
    const auto age = hostclock::localNow() - lastUpdateTime_;
    // A stamp that was never set gives a special age and skips this test; otherwise an age of 61
    // seconds or more counts as timed out.
    if (!age.is_special() && age.total_seconds() >= kStaleAfterSeconds) {
        throw std::out_of_range("数据已超时");
    }
    throw std::out_of_range("不支持变量");
}

bool quorlax::InitSetting(const Json::Value& setting)
{
    const std::uint32_t dataId = DataId();
    std::memcpy(&data_.data_id, &dataId, sizeof dataId);
    return QuorlaxBase::InitSetting(setting);
}
