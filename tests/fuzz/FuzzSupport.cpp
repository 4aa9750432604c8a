/*
 * Prepares a fuzz process, builds device configurations, drives a quorlax device through whole
 * poll cycles, checks its code-801 document and reads the fuzzer's bytes. prepareProcess has to
 * come first, because it sets the working directory that relative paths such as ./ini and
 * writeFile's targets resolve against. A FuzzDevice binds its device to a SilentController at
 * construction; configure, runCycle and checkDocument then act on that one device and its
 * in-memory unit. Input hands out the fuzzer's data front to back and never reads past its end.
 */
#include "FuzzSupport.h"

#include "host/IoControlCodes.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <json/reader.h>
#include <unistd.h>

namespace fuzz {

void prepareProcess()
{
    // A function-local flag, so each call after the first returns at once and the directory is
    // made only once per process.
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "quorlax-fuzz-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards `pattern` is the new
    // directory's path; a null return aborts through fail.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("cannot make a temporary directory");
    }
    fs::create_directories(fs::path(pattern) / "ini");
    fs::copy_file(fs::path(QUORLAX_SOURCE_DIR) / "examples/mode1/ini/quorlax.ini",
                  fs::path(pattern) / "ini/quorlax.ini");
    // From here on, relative paths such as ini/quorlax.ini resolve inside the temporary directory.
    fs::current_path(pattern);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Flushed before the descriptor is swapped, so text already buffered goes to the real standard
    // output and not to /dev/null.
    std::cout.flush();
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

Json::Value configForMode(int mode)
{
    // Parsed on the first call only and then kept; if the example does not parse, the process
    // aborts with the reader's errors.
    static const Json::Value mode5 = [] {
        std::ifstream file(std::string(QUORLAX_SOURCE_DIR) + "/examples/mode5/config.json");
        Json::Value config;
        Json::CharReaderBuilder builder;
        std::string errors;
        if (!Json::parseFromStream(builder, file, &config, &errors)) {
            fail("the mode-5 example does not parse: " + errors);
        }
        return config;
    }();
    // Mode 1 starts from an empty object; every other mode gets a copy of the mode-5 example. In
    // both cases b_mode is overwritten with `mode`.
    Json::Value config = mode == 1 ? Json::Value(Json::objectValue) : mode5;
    config["appSetting"]["b_mode"] = mode;
    return config;
}

FuzzDevice::FuzzDevice(unsigned int dataId) : controller(std::make_shared<SilentController>())
{
    device.Init(controller, dataId, Json::Value());
}

void FuzzDevice::configure(int mode) { device.InitSetting(configForMode(mode)); }

// RefreshStatus starts the cycle, and runUntilIdle then carries the device's requests out on
// `unit` until none are left.
void FuzzDevice::runCycle()
{
    device.RefreshStatus();
    controller->runUntilIdle(unit);
}

void FuzzDevice::checkDocument()
{
    std::vector<char> text(64 * 1024);
    int length = 0;
    if (device.DeviceIoControl(iocontrol::kDocumentText, nullptr, 0, text.data(),
                               static_cast<int>(text.size()), length) != 0) {
        // A non-zero return means no document was given, so there is nothing to check.
        return;
    }
    // A length below zero or beyond the 64 KiB buffer is treated as a broken promise, not read.
    if (length < 0 || length > static_cast<int>(text.size())) {
        fail("code 801 answered with length " + std::to_string(length));
    }
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Null until the first completion has been rendered, then an object.
    if (!reader->parse(text.data(), text.data() + length, &document, &errors) ||
        !(document.isObject() || document.isNull())) {
        fail("code 801 answered with text that is not a JSON object: " +
             std::string(text.data(), static_cast<std::size_t>(length)) + errors);
    }
}

// At or past the end it returns 0 and leaves offset_ where it is.
std::uint8_t Input::byte() { return offset_ < size_ ? data_[offset_++] : 0; }

std::uint16_t Input::word()
{
    const std::uint16_t high = byte();
    // The high byte is read in its own statement because the two operands of | are unsequenced;
    // bytes 0x12 then 0x34 give 0x1234.
    return static_cast<std::uint16_t>((high << 8) | byte());
}

std::vector<std::uint8_t> Input::bytes(std::size_t count)
{
    // Allocated at its exact size, so reading past its end is caught.
    const std::size_t taken = empty() ? 0 : std::min(count, size_ - offset_);
    std::vector<std::uint8_t> result(data_ + offset_, data_ + offset_ + taken);
    offset_ += taken;
    return result;
}

// Takes everything left; once offset_ has reached size_, this is bytes(0), an empty vector.
std::vector<std::uint8_t> Input::rest() { return bytes(size_ - std::min(offset_, size_)); }

void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz target: %s\n", what.c_str());
    // abort rather than exit, so the fuzzer sees a crash and saves the input.
    std::abort();
}

}  // namespace fuzz
