// Devices and the threads around them, as a controller runs them: each
// device polled on its own line's thread while other threads fetch its
// document (codes 801 and 803). Built with ThreadSanitizer by
// `scripts/test.sh --tsan`, these also show that the record, the completion
// count and the document are only touched under dataMutex_.

#include "DeviceHarness.h"

#include "host/IoControlCodes.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Document members that show a register unscaled: in the document of one
// completion of a unit whose registers all hold k, each of them is k.
const char* const kCountMembers[] = {"设定湿度",         "湿度精度设定",     "回风温度波动报警上限",
                                     "回风湿度",         "送风湿度",         "通讯心跳",
                                     "内风机运行时间",   "压缩机运行时间",   "加湿器运行时间",
                                     "电加热运行时间"};

void setAllRegisters(InMemoryUnit& unit, unsigned short value)
{
    for (int address = InMemoryUnit::kFirstRegister; address <= InMemoryUnit::kLastRegister;
         ++address) {
        unit.set(address, value);
    }
}

std::string documentText(quorlax& device)
{
    std::vector<char> buffer(8192);
    int length = 0;
    if (device.DeviceIoControl(iocontrol::kDocumentText, nullptr, 0, buffer.data(),
                               static_cast<int>(buffer.size()), length) != 0) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// "" when the text is the document of one completion, else what is wrong.
std::string judgeDocument(const std::string& text)
{
    if (text == "null\n") {
        return {};  // before the first completion
    }
    Json::Value document;
    if (text.empty() || text.back() != '\n' || !Json::Reader().parse(text, document)) {
        return "not a whole document: " + text;
    }
    const Json::Value& first = document[kCountMembers[0]];
    for (const char* member : kCountMembers) {
        if (document[member] != first) {
            return std::string("two cycles mixed: ") + member + " " +
                   document[member].toStyledString() + " against " + first.toStyledString();
        }
    }
    return {};
}

// A line's thread polls while another thread fetches the document: every
// text is whole and shows one completion, and no diagnostic line is cut.
class DocumentWhilePolling : public testing::TestWithParam<int> {};

TEST_P(DocumentWhilePolling, IsAlwaysOneWholeCompletion)
{
    constexpr int kCycles = 1000;
    DeviceHarness harness;
    harness.device.b_mode_ = GetParam();
    std::atomic<bool> polling{true};
    std::vector<std::string> faults;

    const std::string out = captureStdout([&] {
        std::thread reader([&] {
            while (polling.load()) {
                const std::string fault = judgeDocument(documentText(harness.device));
                if (!fault.empty() && faults.size() < 5) {
                    faults.push_back(fault);
                }
                void* address = nullptr;
                int length = 0;
                harness.device.DeviceIoControl(iocontrol::kDocumentAddress, nullptr, 0, &address,
                                               sizeof address, length);
            }
        });
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            setAllRegisters(harness.unit, static_cast<unsigned short>(cycle));
            harness.runCycle();
        }
        polling = false;
        reader.join();
    });

    EXPECT_TRUE(faults.empty()) << faults.front();
    std::string last;
    captureStdout([&] { last = judgeDocument(documentText(harness.device)); });
    EXPECT_EQ(last, "");
    const std::set<std::string> known = {"rvSize is 0", "quorlax::DeviceIoControl 801",
                                         "quorlax::DeviceIoControl 803"};
    std::istringstream lines(out);
    int completions = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(known.count(line), 1u) << "a cut line: " << line;
        completions += line == "rvSize is 0" ? 1 : 0;
    }
    EXPECT_EQ(completions, kCycles);
}

INSTANTIATE_TEST_SUITE_P(Modes, DocumentWhilePolling, testing::Values(1, 2, 5),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// Devices on lines of their own, each polled, loaded from a cached record
// and asked for its document and a register write at once: none sees
// another's data.
TEST(DevicesOnTheirOwnThreads, KeepTheirOwnData)
{
    constexpr int kDevices = 4;
    constexpr int kRounds = 60;
    std::vector<std::string> faults(kDevices);

    captureStdout([&] {
        std::vector<std::thread> lines;
        for (int index = 0; index < kDevices; ++index) {
            lines.emplace_back([index, &faults] {
                DeviceHarness harness(static_cast<unsigned int>(index + 1));
                for (int round = 1; round <= kRounds && faults[index].empty(); ++round) {
                    const auto polled = static_cast<unsigned short>(index * 1000 + round);
                    setAllRegisters(harness.unit, polled);
                    harness.runCycle();
                    std::string fault = judgeDocument(documentText(harness.device));
                    Json::Value document;
                    Json::Reader().parse(documentText(harness.device), document);
                    if (fault.empty() && document["通讯心跳"].asInt() != polled) {
                        fault = "polled " + std::to_string(polled) + ", shown " +
                                document["通讯心跳"].toStyledString();
                    }

                    quorlax_Data_t cached = harness.device.data_;
                    cached.comm_heartbeat = static_cast<std::uint16_t>(polled + 1);
                    harness.device.LoadFromCache(reinterpret_cast<const unsigned char*>(&cached),
                                                 static_cast<int>(sizeof cached));
                    Json::Reader().parse(documentText(harness.device), document);
                    if (fault.empty() && document["通讯心跳"].asInt() != polled + 1) {
                        fault = "cached " + std::to_string(polled + 1) + ", shown " +
                                document["通讯心跳"].toStyledString();
                    }

                    const std::uint16_t write[2] = {13, static_cast<std::uint16_t>(round)};
                    int unused = 0;
                    harness.controller->whenIdle(harness.device, [&] {
                        harness.device.DeviceIoControl(iocontrol::kWriteRegister, write,
                                                       sizeof write, nullptr, 0, unused);
                    });
                    harness.pump();
                    std::int32_t result = 0;
                    harness.device.DeviceIoControl(802, nullptr, 0, &result, sizeof result, unused);
                    if (fault.empty() && (result != 1 || harness.unit.get(13) != round)) {
                        fault = "write " + std::to_string(round) + " gave " +
                                std::to_string(result);
                    }
                    faults[index] = fault;
                }
            });
        }
        for (std::thread& line : lines) {
            line.join();
        }
    });
    for (int index = 0; index < kDevices; ++index) {
        EXPECT_EQ(faults[index], "") << "device " << index + 1;
    }
}

}  // namespace
