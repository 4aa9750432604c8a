#pragma once
// One text line per call between a device and the host. The same lines are
// recorded by tests and printed by the reference host's --trace, so their
// form is an interface: texts as JSON strings (UTF-8 kept), floats with 9
// significant digits, booleans as true/false, integers in decimal.

#include <cstddef>
#include <string>
#include <vector>

namespace callline {

std::string quoted(const std::string& text);
std::string number(float value);
std::string flag(bool value);
std::string hex(const unsigned char* bytes, std::size_t length);
std::string registers(const unsigned short* values, std::size_t count);

std::string read(int start, int count);
std::string write(int address, int value);
std::string writeMany(int start, int count, const unsigned short* values);
std::string reply(const unsigned short* values, std::size_t count);
std::string error(const std::string& reason);
std::string sendSP(int kind, const unsigned char* data, unsigned int length, bool flag);
std::string checkThreshold(const std::string& id, const std::string& name, float value,
                           int kind);
std::string checkThresholdBool(int level, const std::string& first, const std::string& second,
                               const std::string& third, const std::string& fourth, bool state,
                               unsigned short sequence);
std::string checkAOReport(const std::string& id, float value);
std::string doBatchCheckThreshold(std::size_t entries);
std::string saveDeviceHistory(unsigned int length);
std::string deviceIoControl(int code);

}  // namespace callline
