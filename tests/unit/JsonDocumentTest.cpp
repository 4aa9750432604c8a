// The unit JSON document: every member, its rule and its code table, the
// whole serialised text, and when a completion is rendered.

#include "DeviceHarness.h"

#include "host/IoControlCodes.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const ptime kMorning(date(2024, 3, 5), time_duration(8, 7, 9));

// The document as the host reads it through code 801.
std::string documentText(quorlax& device)
{
    // 8192 bytes is the room the host offers; with the known document's escaped keys the text must
    // fit in it, or the comparisons against kKnownDocument fail.
    std::vector<char> buffer(8192);
    // Starts at -1 so a call that never sets the length yields an empty string rather than a
    // std::string built from a negative size.
    int length = -1;
    // Anything the control call prints is captured and then thrown away on the next step, so test
    // output stays quiet.
    testing::internal::CaptureStdout();
    const int result = device.DeviceIoControl(iocontrol::kDocumentText, nullptr, 0,
                                              buffer.data(), static_cast<int>(buffer.size()),
                                              length);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    return std::string(buffer.data(), static_cast<std::size_t>(length < 0 ? 0 : length));
}

// Writes a 16-bit raw value at a byte offset in native byte order, so one helper serves every
// field without naming its type; memcpy avoids alignment and aliasing problems of a cast store.
void setField(quorlax_Data_t& record, std::size_t offset, std::uint16_t raw)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &raw, sizeof raw);
}

// Completes a cycle on `record` (as a cached record) and renders it.
void renderRecord(DeviceHarness& unit, const quorlax_Data_t& record)
{
    // ASSERT_TRUE inside the lambda returns only from the lambda: a failed cache load skips
    // GenJsonData and marks the test failed, but the caller goes on.
    captureStdout([&] {
        ASSERT_TRUE(unit.device.LoadFromCache(reinterpret_cast<const unsigned char*>(&record),
                                              static_cast<int>(sizeof record)));
        // Rendering follows the load, so jsonData_ holds the cached record's members when
        // renderRecord returns.
        unit.device.GenJsonData();
    });
}

// Register values of a unit in a known state, one row per register.
const std::vector<std::pair<int, unsigned short>> kKnownRegisters = {
    {1, 231},   {2, 55},   {3, 15},     {4, 5},  {7, 20},  {8, 18},  {9, 10},  {10, 8},
    {13, 170},  {14, 1},   {22, 0xFFF6}, {23, 45}, {24, 235}, {25, 60}, {26, 2},  {27, 1},
    {28, 7},    {29, 0},   {30, 0},     {31, 1}, {33, 1},  {34, 0},  {35, 2},  {36, 1},
    {39, 0},    {40, 1},   {41, 0},     {42, 0}, {43, 3},  {45, 45}, {48, 0},  {49, 0},
    {50, 1},    {51, 0},   {54, 0},     {55, 0}, {56, 1},  {62, 1200}, {63, 65535},
    {64, 7},    {65, 0},
};

// What the host receives for that state, completed at 2024-03-05 08:07:09:
// members in byte order of their UTF-8 keys, "AlertArray" first, every
// number a real, every key and text escaped by the compact writer.
const char* const kKnownDocument =
    "{\"AlertArray\":{"
    "\"\\u5185\\u98ce\\u673a\\u6545\\u969c\":false,"  // 内风机故障: false
    "\"\\u52a0\\u6e7f\\u5668\\u6545\\u969c\":false,"  // 加湿器故障: false
    "\"\\u538b\\u7f29\\u673a\\u6545\\u969c\":true,"  // 压缩机故障: true
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u8fc7\\u4f4e\\u6ce2\\u52a8\\u8d85\\u9650\":false,"  // 回风温度过低波动超限: false
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u8fc7\\u9ad8\\u6ce2\\u52a8\\u8d85\\u9650\":false,"  // 回风温度过高波动超限: false
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u8fc7\\u4f4e\\u6ce2\\u52a8\\u8d85\\u9650\":false,"  // 回风湿度过低波动超限: false
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u8fc7\\u9ad8\\u6ce2\\u52a8\\u8d85\\u9650\":true,"  // 回风湿度过高波动超限: true
    "\"\\u5730\\u9762\\u6709\\u6c34\\u62a5\\u8b66\":true,"  // 地面有水报警: true
    "\"\\u5916\\u673a\\u6545\\u969c\":true,"  // 外机故障: true
    "\"\\u6574\\u673a\\u6545\\u969c\":true,"  // 整机故障: true
    "\"\\u663e\\u793a\\u5c4f\\u901a\\u8baf\\u6545\\u969c\":true,"  // 显示屏通讯故障: true
    "\"\\u6e29\\u5ea6\\u6ce2\\u52a8\\u8d85\\u9650\":false,"  // 温度波动超限: false
    "\"\\u7535\\u52a0\\u70ed\\u6545\\u969c\":false,"  // 电加热故障: false
    "\"\\u7535\\u6e90\\u6545\\u969c\":false,"  // 电源故障: false
    "\"\\u8fc7\\u6ee4\\u5668\\u5835\\u585e\":false},"  // 过滤器堵塞: false
    "\"\\u5185\\u98ce\\u673a\":\"\\u5f00\","  // 内风机: 开
    "\"\\u5185\\u98ce\\u673a\\u6545\\u969c\":\"\\u6b63\\u5e38\","  // 内风机故障: 正常
    "\"\\u5185\\u98ce\\u673a\\u8fd0\\u884c\\u65f6\\u95f4\":1200.0,"  // 内风机运行时间: 1200.0
    "\"\\u52a0\\u6e7f\\u5668\":\"\\u5f00\","  // 加湿器: 开
    "\"\\u52a0\\u6e7f\\u5668\\u6545\\u969c\":\"\\u6b63\\u5e38\","  // 加湿器故障: 正常
    "\"\\u52a0\\u6e7f\\u5668\\u8fd0\\u884c\\u65f6\\u95f4\":7.0,"  // 加湿器运行时间: 7.0
    "\"\\u538b\\u7f29\\u673a\":\"\\u5173\","  // 压缩机: 关
    "\"\\u538b\\u7f29\\u673a\\u6545\\u969c\":\"\\u544a\\u8b66\","  // 压缩机故障: 告警
    "\"\\u538b\\u7f29\\u673a\\u8fd0\\u884c\\u65f6\\u95f4\":65535.0,"  // 压缩机运行时间: 65535.0
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\":-1.0,"  // 回风温度: -1.0
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u6ce2\\u52a8\\u62a5\\u8b66\\u4e0a\\u9650\":20.0,"  // 回风温度波动报警上限: 20.0
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u6ce2\\u52a8\\u62a5\\u8b66\\u4e0b\\u9650\":18.0,"  // 回风温度波动报警下限: 18.0
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u8fc7\\u4f4e\\u6ce2\\u52a8\\u8d85\\u9650\":\"\\u6b63\\u5e38\","  // 回风温度过低波动超限: 正常
    "\"\\u56de\\u98ce\\u6e29\\u5ea6\\u8fc7\\u9ad8\\u6ce2\\u52a8\\u8d85\\u9650\":\"\\u6b63\\u5e38\","  // 回风温度过高波动超限: 正常
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\":45.0,"  // 回风湿度: 45.0
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u6ce2\\u52a8\\u62a5\\u8b66\\u4e0a\\u9650\":10.0,"  // 回风湿度波动报警上限: 10.0
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u6ce2\\u52a8\\u62a5\\u8b66\\u4e0b\\u9650\":8.0,"  // 回风湿度波动报警下限: 8.0
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u8fc7\\u4f4e\\u6ce2\\u52a8\\u8d85\\u9650\":\"\\u6b63\\u5e38\","  // 回风湿度过低波动超限: 正常
    "\"\\u56de\\u98ce\\u6e7f\\u5ea6\\u8fc7\\u9ad8\\u6ce2\\u52a8\\u8d85\\u9650\":\"\\u544a\\u8b66\","  // 回风湿度过高波动超限: 告警
    "\"\\u5730\\u9762\\u6709\\u6c34\\u62a5\\u8b66\":\"\\u544a\\u8b66\","  // 地面有水报警: 告警
    "\"\\u5916\\u673a\\u6545\\u969c\":\"\\u544a\\u8b66\","  // 外机故障: 告警
    "\"\\u5c4f\\u853d\\u89e6\\u6478\\u5c4f\\u8bbe\\u5b9a\":\"\\u5c4f\\u853d\","  // 屏蔽触摸屏设定: 屏蔽
    "\"\\u6574\\u673a\\u6545\\u969c\":\"\\u544a\\u8b66\","  // 整机故障: 告警
    "\"\\u663e\\u793a\\u5c4f\\u901a\\u8baf\\u6545\\u969c\":\"\\u544a\\u8b66\","  // 显示屏通讯故障: 告警
    "\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2024-3-5 8:7:9\","  // 更新时间: 2024-3-5 8:7:9
    "\"\\u673a\\u7ec4\\u5f00/\\u5173\\u673a\\u8bbe\\u5b9a\":\"\\u5f00\\u673a\","  // 机组开/关机设定: 开机
    "\"\\u6e29\\u5ea6\\u6ce2\\u52a8\\u8d85\\u9650\":\"\\u6b63\\u5e38\","  // 温度波动超限: 正常
    "\"\\u6e29\\u5ea6\\u7cbe\\u5ea6\\u8bbe\\u5b9a\":1.5,"  // 温度精度设定: 1.5
    "\"\\u6e7f\\u5ea6\\u7cbe\\u5ea6\\u8bbe\\u5b9a\":5.0,"  // 湿度精度设定: 5.0
    "\"\\u7535\\u52a0\\u70ed\":\"\\u65e0\\u6548\\u503c\","  // 电加热: 无效值
    "\"\\u7535\\u52a0\\u70ed\\u6545\\u969c\":\"\\u6b63\\u5e38\","  // 电加热故障: 正常
    "\"\\u7535\\u52a0\\u70ed\\u8fd0\\u884c\\u65f6\\u95f4\":0.0,"  // 电加热运行时间: 0.0
    "\"\\u7535\\u6e90\\u6545\\u969c\":\"\\u6b63\\u5e38\","  // 电源故障: 正常
    "\"\\u81ea\\u52a8\\u6a21\\u5f0f\":\"\\u81ea\\u52a8\","  // 自动模式: 自动
    "\"\\u8bbe\\u5b9a\\u6e29\\u5ea6\":23.100000381469727,"  // 设定温度: 23.100000381469727
    "\"\\u8bbe\\u5b9a\\u6e7f\\u5ea6\":55.0,"  // 设定湿度: 55.0
    "\"\\u8fc7\\u6ee4\\u5668\\u5835\\u585e\":\"\\u6b63\\u5e38\","  // 过滤器堵塞: 正常
    "\"\\u8fd0\\u884c\\u6a21\\u5f0f\":\"\\u5236\\u51b7\\uff08\\u9664\\u6e7f\\uff09\","  // 运行模式: 制冷（除湿）
    "\"\\u8fd0\\u884c\\u72b6\\u6001\":\"\\u5f00\\u673a\","  // 运行状态: 开机
    "\"\\u9001\\u98ce\\u6e29\\u5ea6\":23.5,"  // 送风温度: 23.5
    "\"\\u9001\\u98ce\\u6e7f\\u5ea6\":60.0,"  // 送风湿度: 60.0
    "\"\\u901a\\u8baf\\u5fc3\\u8df3\":45.0}\n";  // 通讯心跳: 45.0

TEST(UnitDocument, IsNullUntilTheFirstCompletion)
{
    // A fresh harness has had no cycle and no cache load, so GenJsonData has nothing to render and
    // the document stays a JSON null, serialised as the four letters plus the writer's newline.
    DeviceHarness unit;
    unit.device.GenJsonData();
    EXPECT_TRUE(unit.device.jsonData_.isNull());
    EXPECT_EQ(documentText(unit.device), "null\n");
}

TEST(UnitDocument, KnownStateRendersTheExpectedText)
{
    FixedClock clock(kMorning);
    DeviceHarness unit;
    unit.device.b_mode_ = 2;  // rendered only on request
    for (const auto& [address, value] : kKnownRegisters) {
        // Every register of the table must be accepted; a rejected address stops the test before
        // the cycle runs.
        ASSERT_TRUE(unit.unit.set(address, value));
    }
    captureStdout([&] { unit.runCycle(); });
    // After the cycle the document is still null, so the rendering checked on the next line
    // happens only when the text is requested through documentText.
    EXPECT_TRUE(unit.device.jsonData_.isNull());
    EXPECT_EQ(documentText(unit.device), kKnownDocument);
}

// One record field set to a raw value, and what its member must show.
struct TextCase {
    // Byte offset of one field inside quorlax_Data_t, taken with AT.
    std::size_t offset;
    // Raw register value written at that offset; every other field stays zero.
    std::uint16_t raw;
    const char* key;
    // Expected text; any code outside a field's table is expected to give 无效值.
    const char* text;
};

// Lets gtest name a failing case by key and raw value instead of dumping the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.key << " raw " << c.raw; }

class TextMember : public testing::TestWithParam<TextCase> {};

TEST_P(TextMember, ShowsTheTextOfItsCode)
{
    const TextCase& c = GetParam();
    DeviceHarness unit;
    // Value-initialised, so the record is all zeros except the one field setField writes.
    quorlax_Data_t record{};
    setField(record, c.offset, c.raw);
    renderRecord(unit, record);
    // Comparing whole Json::Value objects also fails if the member is a number or missing rather
    // than a string.
    EXPECT_EQ(unit.device.jsonData_[c.key], Json::Value(c.text));
}

// Short form of offsetof for the case tables; undefined again once the tables end.
#define AT(field) offsetof(quorlax_Data_t, field)

// Only the listed codes have texts: for example unit_power_setting maps 85 and 170 but not 0 or 1,
// and run_mode maps 0 to 9 while 10 and 65535 both fall back to 无效值.
INSTANTIATE_TEST_SUITE_P(CodeTables, TextMember, testing::Values(
    TextCase{AT(unit_power_setting), 85, "机组开/关机设定", "关机"},
    TextCase{AT(unit_power_setting), 170, "机组开/关机设定", "开机"},
    TextCase{AT(unit_power_setting), 0, "机组开/关机设定", "无效值"},
    TextCase{AT(unit_power_setting), 1, "机组开/关机设定", "无效值"},
    TextCase{AT(touch_screen_lock), 0, "屏蔽触摸屏设定", "不屏蔽"},
    TextCase{AT(touch_screen_lock), 1, "屏蔽触摸屏设定", "屏蔽"},
    TextCase{AT(touch_screen_lock), 2, "屏蔽触摸屏设定", "无效值"},
    TextCase{AT(run_state), 0, "运行状态", "关机"},
    TextCase{AT(run_state), 1, "运行状态", "开机"},
    TextCase{AT(run_state), 2, "运行状态", "无效值"},
    TextCase{AT(run_mode), 0, "运行模式", "关机"},
    TextCase{AT(run_mode), 1, "运行模式", "制冷"},
    TextCase{AT(run_mode), 2, "运行模式", "制热"},
    TextCase{AT(run_mode), 3, "运行模式", "加湿"},
    TextCase{AT(run_mode), 4, "运行模式", "除湿"},
    TextCase{AT(run_mode), 5, "运行模式", "送风"},
    TextCase{AT(run_mode), 6, "运行模式", "制冷\xEF\xBC\x88加湿\xEF\xBC\x89"},
    TextCase{AT(run_mode), 7, "运行模式", "制冷\xEF\xBC\x88除湿\xEF\xBC\x89"},
    TextCase{AT(run_mode), 8, "运行模式", "制热\xEF\xBC\x88加湿\xEF\xBC\x89"},
    TextCase{AT(run_mode), 9, "运行模式", "送风\xEF\xBC\x88加湿\xEF\xBC\x89"},
    TextCase{AT(run_mode), 10, "运行模式", "无效值"},
    TextCase{AT(run_mode), 65535, "运行模式", "无效值"},
    TextCase{AT(auto_mode), 0, "自动模式", "自动"},
    TextCase{AT(auto_mode), 1, "自动模式", "手动"},
    TextCase{AT(auto_mode), 2, "自动模式", "无效值"},
    TextCase{AT(indoor_fan_state), 0, "内风机", "关"},
    TextCase{AT(indoor_fan_state), 1, "内风机", "开"},
    TextCase{AT(indoor_fan_state), 2, "内风机", "无效值"},
    TextCase{AT(compressor_state), 0, "压缩机", "关"},
    TextCase{AT(compressor_state), 1, "压缩机", "开"},
    TextCase{AT(compressor_state), 85, "压缩机", "无效值"},
    TextCase{AT(heater_state), 0, "电加热", "关"},
    TextCase{AT(heater_state), 1, "电加热", "开"},
    TextCase{AT(heater_state), 170, "电加热", "无效值"},
    TextCase{AT(humidifier_state), 0, "加湿器", "关"},
    TextCase{AT(humidifier_state), 1, "加湿器", "开"},
    TextCase{AT(humidifier_state), 3, "加湿器", "无效值"}));

// The fifteen alarms: the text at the top level and the flag in "AlertArray".
struct AlarmCase {
    std::size_t offset;
    const char* key;
};

class AlarmMember : public testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmMember, ShowsAlarmTextAndFlag)
{
    const AlarmCase& c = GetParam();
    // Zero, small codes and the top 16-bit value cover the rule that every nonzero raw value
    // counts as an alarm.
    for (const std::uint16_t raw : {0, 1, 2, 65535}) {
        SCOPED_TRACE(raw);
        // A new harness and record per raw value, so no earlier rendering carries into the next
        // check.
        DeviceHarness unit;
        quorlax_Data_t record{};
        setField(record, c.offset, raw);
        renderRecord(unit, record);
        const Json::Value& document = unit.device.jsonData_;
        EXPECT_EQ(document[c.key], Json::Value(raw != 0 ? "告警" : "正常"));
        // The flag in AlertArray is a JSON boolean under the same key as the top-level text
        // member.
        EXPECT_EQ(document["AlertArray"][c.key], Json::Value(raw != 0));
    }
}

// Fifteen cases, matching the AlertArray size checked in HasFortyThreeMembersAndFifteenAlarmFlags.
INSTANTIATE_TEST_SUITE_P(FifteenAlarms, AlarmMember, testing::Values(
    AlarmCase{AT(unit_fault), "整机故障"},
    AlarmCase{AT(filter_blocked), "过滤器堵塞"},
    AlarmCase{AT(floor_water_alarm), "地面有水报警"},
    AlarmCase{AT(indoor_fan_fault), "内风机故障"},
    AlarmCase{AT(compressor_fault), "压缩机故障"},
    AlarmCase{AT(heater_fault), "电加热故障"},
    AlarmCase{AT(humidifier_fault), "加湿器故障"},
    AlarmCase{AT(outdoor_unit_fault), "外机故障"},
    AlarmCase{AT(return_temp_high_fluct), "回风温度过高波动超限"},
    AlarmCase{AT(return_temp_low_fluct), "回风温度过低波动超限"},
    AlarmCase{AT(return_humi_high_fluct), "回风湿度过高波动超限"},
    AlarmCase{AT(return_humi_low_fluct), "回风湿度过低波动超限"},
    AlarmCase{AT(temp_fluct_alarm), "温度波动超限"},
    AlarmCase{AT(power_fault), "电源故障"},
    AlarmCase{AT(display_comm_fault), "显示屏通讯故障"}));

// Numbers: tenths in single precision (signed only for the air
// temperatures) and unscaled counts, always as JSON reals.
struct NumberCase {
    std::size_t offset;
    std::uint16_t raw;
    const char* key;
    double value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.key << " raw " << c.raw; }

class NumberMember : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberMember, IsARealOfTheRightScale)
{
    const NumberCase& c = GetParam();
    DeviceHarness unit;
    quorlax_Data_t record{};
    setField(record, c.offset, c.raw);
    renderRecord(unit, record);
    const Json::Value& member = unit.device.jsonData_[c.key];
    // Whole numbers such as 55 must still be reals, so the serialised text carries 55.0 rather
    // than 55.
    EXPECT_EQ(member.type(), Json::realValue);
    // Exact equality works because each expected double is the exact widening of the
    // single-precision result, e.g. 231 / 10 in float is 23.100000381469727.
    EXPECT_EQ(member.asDouble(), c.value);
}

// set_temperature is unsigned: 0xFFF6 is 65526, giving 6552.6f, i.e. 6552.60009765625;
// return_air_temp is signed: 0x8000 is -32768, giving -3276.8f; humidity, limits and runtimes are
// unscaled, so 0xFFF6 shows as 65526.0.
INSTANTIATE_TEST_SUITE_P(TenthsAndCounts, NumberMember, testing::Values(
    NumberCase{AT(set_temperature), 231, "设定温度", 23.100000381469727},
    NumberCase{AT(set_temperature), 235, "设定温度", 23.5},
    NumberCase{AT(set_temperature), 0xFFF6, "设定温度", 6552.60009765625},
    NumberCase{AT(temperature_precision), 15, "温度精度设定", 1.5},
    NumberCase{AT(temperature_precision), 65535, "温度精度设定", 6553.5},
    NumberCase{AT(return_air_temp), 0xFFF6, "回风温度", -1.0},
    NumberCase{AT(return_air_temp), 0x8000, "回风温度", -3276.800048828125},
    NumberCase{AT(return_air_temp), 0x7FFF, "回风温度", 3276.699951171875},
    NumberCase{AT(supply_air_temp), 0xFFF6, "送风温度", -1.0},
    NumberCase{AT(supply_air_temp), 231, "送风温度", 23.100000381469727},
    NumberCase{AT(set_humidity), 55, "设定湿度", 55.0},
    NumberCase{AT(humidity_precision), 65535, "湿度精度设定", 65535.0},
    NumberCase{AT(return_temp_fluct_upper), 0xFFF6, "回风温度波动报警上限", 65526.0},
    NumberCase{AT(return_temp_fluct_lower), 3, "回风温度波动报警下限", 3.0},
    NumberCase{AT(return_humi_fluct_upper), 4, "回风湿度波动报警上限", 4.0},
    NumberCase{AT(return_humi_fluct_lower), 5, "回风湿度波动报警下限", 5.0},
    NumberCase{AT(return_air_humidity), 0xFFF6, "回风湿度", 65526.0},
    NumberCase{AT(supply_air_humidity), 61, "送风湿度", 61.0},
    NumberCase{AT(comm_heartbeat), 45, "通讯心跳", 45.0},
    NumberCase{AT(indoor_fan_runtime), 1200, "内风机运行时间", 1200.0},
    NumberCase{AT(compressor_runtime), 1300, "压缩机运行时间", 1300.0},
    NumberCase{AT(humidifier_runtime), 1400, "加湿器运行时间", 1400.0},
    NumberCase{AT(heater_runtime), 1500, "电加热运行时间", 1500.0}));

#undef AT

TEST(UnitDocument, UpdateTimeIsWrittenWithoutPadding)
{
    const struct {
        ptime completion;
        const char* text;
    } cases[] = {
        {ptime(date(2024, 12, 31), time_duration(23, 59, 5)), "2024-12-31 23:59:5"},
        {ptime(date(2024, 3, 5), time_duration(8, 7, 9)), "2024-3-5 8:7:9"},
        {ptime(date(2000, 1, 1), time_duration(0, 0, 0)), "2000-1-1 0:0:0"},
    };
    // Each completion time gets its own clock and harness, so the update time shown is that case's
    // only completion.
    for (const auto& c : cases) {
        FixedClock clock(c.completion);
        DeviceHarness unit;
        // An all-zero record is enough here; only the update time member is checked.
        renderRecord(unit, quorlax_Data_t{});
        EXPECT_EQ(unit.device.jsonData_["更新时间"], Json::Value(c.text));
    }
}

TEST(UnitDocument, HasFortyThreeMembersAndFifteenAlarmFlags)
{
    DeviceHarness unit;
    quorlax_Data_t record{};
    // Filling every byte with 0xFF makes every 16-bit alarm field 65535, which is nonzero, so
    // every alarm text must read 告警.
    std::memset(&record, 0xFF, sizeof record);
    renderRecord(unit, record);
    const Json::Value& document = unit.device.jsonData_;
    ASSERT_TRUE(document.isObject());
    // Forty-three top-level members counts AlertArray itself as one of them.
    EXPECT_EQ(document.size(), 43u);
    ASSERT_TRUE(document["AlertArray"].isObject());
    EXPECT_EQ(document["AlertArray"].size(), 15u);
    // document is a const reference, so document[key] does not insert; a key present only in
    // AlertArray would read as null and fail this check.
    for (const std::string& key : document["AlertArray"].getMemberNames()) {
        EXPECT_EQ(document[key], Json::Value("告警")) << key;
    }
}

TEST(UnitDocument, RenderingReplacesValuesAndKeepsOtherMembers)
{
    FixedClock clock(kMorning);
    DeviceHarness unit;
    quorlax_Data_t record{};
    record.set_humidity = 40;
    renderRecord(unit, record);
    // The non-const operator[] of Json::Value inserts a null member under an unknown key, the
    // leftover this test must keep.
    unit.device.jsonData_["未配置"];  // what a lookup of an unknown key leaves behind

    // Advancing the clock gives the second cache load its own completion time.
    clock.advanceSeconds(1);
    record.set_humidity = 41;
    renderRecord(unit, record);
    const Json::Value& document = unit.device.jsonData_;
    // 43 rendered members plus the inserted one: the second rendering assigns into the existing
    // object rather than starting a new one.
    EXPECT_EQ(document.size(), 44u);
    EXPECT_TRUE(document.isMember("未配置"));
    EXPECT_TRUE(document["未配置"].isNull());
    EXPECT_EQ(document["设定湿度"], Json::Value(41.0));
}

TEST(UnitDocument, RendersOnceForOneCompletion)
{
    FixedClock clock(kMorning);
    DeviceHarness unit;
    unit.device.b_mode_ = 2;
    unit.setRegister(2, 40);
    captureStdout([&] { unit.runCycle(); });
    // An explicit GenJsonData after a cycle renders the completed record; afterwards the rendered
    // time equals the completion time.
    unit.device.GenJsonData();
    EXPECT_EQ(unit.device.jsonData_["设定湿度"], Json::Value(40.0));
    EXPECT_EQ(unit.device.lastJsonTime_, unit.device.lastUpdateTime_);

    // A change of the record that no completion followed is not rendered.
    unit.device.data_.set_humidity = 99;
    unit.device.GenJsonData();
    EXPECT_EQ(unit.device.jsonData_["设定湿度"], Json::Value(40.0));
}

// Two completions within one second are two renderings: the one-second
// completion time alone would leave the document on the first cycle.
TEST(UnitDocument, RendersEveryCompletionWithinOneSecond)
{
    // Each of these b_mode_ values is checked with its own clock and harness.
    for (const int mode : {1, 5, 2}) {
        SCOPED_TRACE(mode);
        // The clock is never advanced here, so both cycles complete within the same second of
        // kMorning.
        FixedClock clock(kMorning);
        DeviceHarness unit;
        unit.device.b_mode_ = mode;
        unit.setRegister(2, 40);
        captureStdout([&] { unit.runCycle(); });
        unit.device.GenJsonData();
        EXPECT_EQ(unit.device.jsonData_["设定湿度"], Json::Value(40.0));

        // A new value for register 2 makes the second rendering distinguishable: 41 instead of 40
        // for the set humidity member.
        unit.setRegister(2, 41);
        captureStdout([&] { unit.runCycle(); });
        unit.device.GenJsonData();
        EXPECT_EQ(unit.device.jsonData_["设定湿度"], Json::Value(41.0));
    }
}

TEST(UnitDocument, PollAfterACacheLoadInTheSameSecondIsRendered)
{
    // The clock stays at kMorning for both the cache load and the poll, so the two completions
    // share one second.
    FixedClock clock(kMorning);
    DeviceHarness unit;
    quorlax_Data_t cached{};
    cached.run_mode = 1;
    renderRecord(unit, cached);
    EXPECT_EQ(unit.device.jsonData_["运行模式"], Json::Value("制冷"));

    // Register 28 feeds the run mode member: the known table's 7 gives code 7's text, so 2 here
    // must give 制热.
    unit.setRegister(28, 2);
    // With no b_mode_ set and no explicit GenJsonData, the document already shows the polled value
    // after the cycle.
    captureStdout([&] { unit.runCycle(); });
    EXPECT_EQ(unit.device.jsonData_["运行模式"], Json::Value("制热"));
    EXPECT_NE(documentText(unit.device).find("\\u5236\\u70ed"), std::string::npos);  // 制热
}

// The document of a completion shows that completion's record, even when it
// is first rendered while the next cycle has filled part of the record.
TEST(UnitDocument, ShowsTheLastCompletionNotACycleInProgress)
{
    // Each b_mode_ value runs in its own harness with the clock fixed at kMorning.
    for (const int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        FixedClock clock(kMorning);
        DeviceHarness unit;
        unit.device.b_mode_ = mode;
        unit.setRegister(1, 231);
        captureStdout([&] { unit.runCycle(); });

        // The new value is read by the next cycle's first block, which runs without finishing the
        // cycle.
        unit.setRegister(1, 250);
        captureStdout([&] {
            unit.device.RefreshStatus();
            unit.controller->runNext(unit.unit);  // the first block of the next cycle
        });
        // The live record already holds 250, so a document built from data_ would show 25.0.
        EXPECT_EQ(unit.device.data_.set_temperature, 250);
        Json::Value document;
        // Parsing the served text checks what the host would read, not just jsonData_ in memory.
        ASSERT_TRUE(Json::Reader().parse(documentText(unit.device), document));
        // 231.0f / 10.0f is float division, matching the single-precision tenths of the completed
        // cycle rather than the 250 still in progress.
        EXPECT_EQ(document["设定温度"], Json::Value(231.0f / 10.0f));
    }
}

}  // namespace
