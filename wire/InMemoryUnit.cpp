/*
 * Holds registers 1 to 65 in a map that starts with every register at zero, and guards all state
 * with one mutex, so registers and switches can be changed and the request count read from other
 * threads while requests run. Each request first counts itself and may use up a pending drop,
 * which answers Timeout before any address check or store. Only then is the range checked, with
 * exception 2 whenever any register asked for lies outside the map. The slave argument is ignored.
 */
#include "wire/InMemoryUnit.h"

namespace {
constexpr int kIllegalDataAddress = 2;
}  // namespace

InMemoryUnit::InMemoryUnit()
{
    // Every held address gets an entry here, so the at() call in readRegisters cannot throw once
    // holds() has passed.
    for (int address = kFirstRegister; address <= kLastRegister; ++address) {
        registers_[address] = 0;
    }
}

bool InMemoryUnit::consumeDrop()
{
    // Every request is counted, including dropped and rejected ones; this is called only with
    // mutex_ held.
    ++requests_;
    if (dropsLeft_ == 0) {
        return false;
    }
    --dropsLeft_;
    return true;
}

ModbusAnswer InMemoryUnit::readRegisters(int, int start, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumeDrop()) {
        return ModbusAnswer::failed(FailureKind::Timeout);
    }
    // The last register is start + count - 1: start 64 with count 3 ends at 66, so the whole read
    // is refused and nothing is returned.
    if (count < 1 || !holds(start) || !holds(start + count - 1)) {
        return ModbusAnswer::exception(kIllegalDataAddress);
    }
    std::vector<unsigned short> values;
    for (int address = start; address < start + count; ++address) {
        values.push_back(registers_.at(address));
    }
    return ModbusAnswer::success(std::move(values));
}

ModbusAnswer InMemoryUnit::writeRegister(int, int address, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumeDrop()) {
        return ModbusAnswer::failed(FailureKind::Timeout);
    }
    if (!holds(address)) {
        return ModbusAnswer::exception(kIllegalDataAddress);
    }
    // Only what fits in an unsigned short is kept; with 16 bits, 65537 is stored as 1.
    const auto stored = static_cast<unsigned short>(value);
    registers_[address] = stored;
    // The wrong echo is one more than what was stored, after the same wrap, so a stored 65535 is
    // echoed as 0.
    const auto echo = static_cast<unsigned short>(wrongEcho_ ? stored + 1 : stored);
    return ModbusAnswer::success({echo});
}

ModbusAnswer InMemoryUnit::writeRegisters(int, int start,
                                          const std::vector<unsigned short>& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumeDrop()) {
        return ModbusAnswer::failed(FailureKind::Timeout);
    }
    const int count = static_cast<int>(values.size());
    if (count < 1 || !holds(start) || !holds(start + count - 1)) {
        return ModbusAnswer::exception(kIllegalDataAddress);
    }
    for (int i = 0; i < count; ++i) {
        registers_[start + i] = values[static_cast<std::size_t>(i)];
    }
    const auto echo = static_cast<unsigned short>(wrongEcho_ ? count + 1 : count);
    // The reply carries 16 and then the count written, or the count plus one when the wrong echo
    // is on.
    return ModbusAnswer::success({16, echo});
}

bool InMemoryUnit::set(int address, unsigned short value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holds(address)) {
        return false;
    }
    registers_[address] = value;
    return true;
}

unsigned short InMemoryUnit::get(int address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = registers_.find(address);
    // An address outside the map reads as 0 rather than failing, and this is not counted as a
    // request.
    return found == registers_.end() ? 0 : found->second;
}

void InMemoryUnit::dropNextReplies(std::size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // This replaces any drops still pending; it does not add to them.
    dropsLeft_ = count;
}

void InMemoryUnit::setWrongEcho(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wrongEcho_ = on;
}

std::size_t InMemoryUnit::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
