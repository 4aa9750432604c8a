// The document's members as one table of {key, record field, rule}, read by
// one loop. Each rule turns a raw 16-bit register value into a JSON value.
// The members already in the document are found in one pass over it, in
// the order it keeps them, rather than looked up by name one by one.

#include "report/UnitDocument.h"

#include "report/MemberCursor.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Text the unit's codes are shown as; a code missing from its table shows
// as kInvalidText, under the member's usual key.
struct CodeText {
    std::uint16_t code;
    const char* text;
};

struct CodeTable {
    const CodeText* entries;
    std::size_t count;
};

template <std::size_t N>
constexpr CodeTable table(const CodeText (&entries)[N])
{
    return CodeTable{entries, N};
}

constexpr const char* kInvalidText = "无效值";
constexpr const char* kAlarmText = "告警";
constexpr const char* kNormalText = "正常";

constexpr CodeText kPowerSetting[] = {{85, "关机"}, {170, "开机"}};
constexpr CodeText kScreenLock[] = {{0, "不屏蔽"}, {1, "屏蔽"}};
constexpr CodeText kRunState[] = {{0, "关机"}, {1, "开机"}};
// The parentheses are full-width, as the unit's own display shows them.
constexpr CodeText kRunMode[] = {
    {0, "关机"},         {1, "制冷"},         {2, "制热"},         {3, "加湿"},
    {4, "除湿"},         {5, "送风"},         {6, "制冷（加湿）"}, {7, "制冷（除湿）"},
    {8, "制热（加湿）"}, {9, "送风（加湿）"},
};
constexpr CodeText kAutoMode[] = {{0, "自动"}, {1, "手动"}};
// The component states use single characters, unlike the unit states.
constexpr CodeText kOnOff[] = {{0, "关"}, {1, "开"}};

enum class Rule {
    TenthsUnsigned,  // value / 10 in single precision
    TenthsSigned,    // the same, of a two's complement value
    Count,           // the value itself
    Alarm,           // alarm text, repeated as a boolean in "AlertArray"
    Code,            // text from a code table
};

struct Member {
    const char* key;
    std::size_t offset;
    Rule rule;
    CodeTable codes;
};

constexpr CodeTable kNoCodes{nullptr, 0};

#define FIELD(name) offsetof(quorlax_Data_t, name)

// In rendering order. The record's data ID is not rendered; the update time
// (last member) has a rule of its own.
constexpr Member kMembers[] = {
    {"设定温度", FIELD(set_temperature), Rule::TenthsUnsigned, kNoCodes},
    {"设定湿度", FIELD(set_humidity), Rule::Count, kNoCodes},
    {"温度精度设定", FIELD(temperature_precision), Rule::TenthsUnsigned, kNoCodes},
    {"湿度精度设定", FIELD(humidity_precision), Rule::Count, kNoCodes},
    {"回风温度波动报警上限", FIELD(return_temp_fluct_upper), Rule::Count, kNoCodes},
    {"回风温度波动报警下限", FIELD(return_temp_fluct_lower), Rule::Count, kNoCodes},
    {"回风湿度波动报警上限", FIELD(return_humi_fluct_upper), Rule::Count, kNoCodes},
    {"回风湿度波动报警下限", FIELD(return_humi_fluct_lower), Rule::Count, kNoCodes},
    {"机组开/关机设定", FIELD(unit_power_setting), Rule::Code, table(kPowerSetting)},
    {"屏蔽触摸屏设定", FIELD(touch_screen_lock), Rule::Code, table(kScreenLock)},
    {"回风温度", FIELD(return_air_temp), Rule::TenthsSigned, kNoCodes},
    {"回风湿度", FIELD(return_air_humidity), Rule::Count, kNoCodes},
    {"送风温度", FIELD(supply_air_temp), Rule::TenthsSigned, kNoCodes},
    {"送风湿度", FIELD(supply_air_humidity), Rule::Count, kNoCodes},
    {"整机故障", FIELD(unit_fault), Rule::Alarm, kNoCodes},
    {"运行状态", FIELD(run_state), Rule::Code, table(kRunState)},
    {"运行模式", FIELD(run_mode), Rule::Code, table(kRunMode)},
    {"自动模式", FIELD(auto_mode), Rule::Code, table(kAutoMode)},
    {"过滤器堵塞", FIELD(filter_blocked), Rule::Alarm, kNoCodes},
    {"地面有水报警", FIELD(floor_water_alarm), Rule::Alarm, kNoCodes},
    {"内风机", FIELD(indoor_fan_state), Rule::Code, table(kOnOff)},
    {"压缩机", FIELD(compressor_state), Rule::Code, table(kOnOff)},
    {"电加热", FIELD(heater_state), Rule::Code, table(kOnOff)},
    {"加湿器", FIELD(humidifier_state), Rule::Code, table(kOnOff)},
    {"内风机故障", FIELD(indoor_fan_fault), Rule::Alarm, kNoCodes},
    {"压缩机故障", FIELD(compressor_fault), Rule::Alarm, kNoCodes},
    {"电加热故障", FIELD(heater_fault), Rule::Alarm, kNoCodes},
    {"加湿器故障", FIELD(humidifier_fault), Rule::Alarm, kNoCodes},
    {"外机故障", FIELD(outdoor_unit_fault), Rule::Alarm, kNoCodes},
    {"通讯心跳", FIELD(comm_heartbeat), Rule::Count, kNoCodes},
    {"回风温度过高波动超限", FIELD(return_temp_high_fluct), Rule::Alarm, kNoCodes},
    {"回风温度过低波动超限", FIELD(return_temp_low_fluct), Rule::Alarm, kNoCodes},
    {"回风湿度过高波动超限", FIELD(return_humi_high_fluct), Rule::Alarm, kNoCodes},
    {"回风湿度过低波动超限", FIELD(return_humi_low_fluct), Rule::Alarm, kNoCodes},
    {"温度波动超限", FIELD(temp_fluct_alarm), Rule::Alarm, kNoCodes},
    {"电源故障", FIELD(power_fault), Rule::Alarm, kNoCodes},
    {"显示屏通讯故障", FIELD(display_comm_fault), Rule::Alarm, kNoCodes},
    {"内风机运行时间", FIELD(indoor_fan_runtime), Rule::Count, kNoCodes},
    {"压缩机运行时间", FIELD(compressor_runtime), Rule::Count, kNoCodes},
    {"加湿器运行时间", FIELD(humidifier_runtime), Rule::Count, kNoCodes},
    {"电加热运行时间", FIELD(heater_runtime), Rule::Count, kNoCodes},
};

#undef FIELD

constexpr const char* kUpdateTimeKey = "更新时间";

// The quotient is rounded to single precision before it is widened, so raw
// 231 reads 23.100000381469727 wherever the document is read.
double tenths(float value)
{
    const float quotient = value / 10.0f;
    return static_cast<double>(quotient);
}

const char* codeText(const CodeTable& codes, std::uint16_t raw)
{
    for (std::size_t i = 0; i < codes.count; ++i) {
        if (codes.entries[i].code == raw) {
            return codes.entries[i].text;
        }
    }
    return kInvalidText;
}

// A member keeps its value when the rendering gives it the same one: a
// unit's values mostly repeat, and an equal value is the same document.
void setNumber(Json::Value& slot, double value)
{
    if (slot.type() == Json::realValue) {
        const double held = slot.asDouble();
        if (std::memcmp(&held, &value, sizeof value) == 0) {
            return;
        }
    }
    slot = Json::Value(value);
}

void setText(Json::Value& slot, const char* text, std::size_t length)
{
    const char* heldBegin = nullptr;
    const char* heldEnd = nullptr;
    if (slot.type() == Json::stringValue && slot.getString(&heldBegin, &heldEnd) &&
        static_cast<std::size_t>(heldEnd - heldBegin) == length &&
        std::memcmp(heldBegin, text, length) == 0) {
        return;
    }
    slot = Json::Value(text, text + length);
}

void setText(Json::Value& slot, const char* text) { setText(slot, text, std::strlen(text)); }

void setFlag(Json::Value& slot, bool value)
{
    if (slot.type() == Json::booleanValue && slot.asBool() == value) {
        return;
    }
    slot = Json::Value(value);
}

void setMember(Json::Value& slot, const Member& member, std::uint16_t raw)
{
    switch (member.rule) {
    case Rule::TenthsUnsigned:
        setNumber(slot, tenths(static_cast<float>(raw)));
        return;
    case Rule::TenthsSigned:
        setNumber(slot, tenths(static_cast<float>(static_cast<std::int16_t>(raw))));
        return;
    case Rule::Count:
        setNumber(slot, static_cast<double>(raw));
        return;
    case Rule::Alarm:
        setText(slot, raw != 0 ? kAlarmText : kNormalText);
        return;
    case Rule::Code:
        setText(slot, codeText(member.codes, raw));
        return;
    }
}

// Year-month-day hour:minute:second, each a plain decimal number.
void setUpdateTime(Json::Value& slot, const ttime_t& stamp)
{
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", unsigned{stamp.year},
                                     unsigned{stamp.month}, unsigned{stamp.day},
                                     unsigned{stamp.hour}, unsigned{stamp.minute},
                                     unsigned{stamp.second});
    setText(slot, text, static_cast<std::size_t>(length));
}

constexpr std::size_t kMemberCount = sizeof kMembers / sizeof kMembers[0];
constexpr std::size_t kAlarmCount = 15;
// Top-level names: the table's members, the update time and "AlertArray".
constexpr std::size_t kUpdateTimeSlot = kMemberCount;
constexpr std::size_t kAlertArraySlot = kMemberCount + 1;
constexpr std::size_t kTopLevelCount = kMemberCount + 2;

const char* topLevelKey(std::size_t slot)
{
    if (slot == kUpdateTimeSlot) {
        return kUpdateTimeKey;
    }
    return slot == kAlertArraySlot ? kAlertArrayKey : kMembers[slot].key;
}

// Indexes into kMembers of the alarm rows, in table order.
std::array<std::size_t, kAlarmCount> alarmRows()
{
    std::array<std::size_t, kAlarmCount> rows{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        if (kMembers[i].rule == Rule::Alarm) {
            rows.at(next++) = i;
        }
    }
    return rows;
}

// Positions sorted by their names in the object's own order, worked out once.
template <std::size_t N, typename KeyOf>
std::array<std::size_t, N> inNameOrder(KeyOf keyOf)
{
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::string_view(keyOf(a)) < std::string_view(keyOf(b));
    });
    return order;
}

struct NameOrders {
    std::array<std::size_t, kTopLevelCount> topLevel;
    std::array<std::size_t, kAlarmCount> alarmRows;  // rows of the alarms, in name order
};

const NameOrders& nameOrders()
{
    static const NameOrders orders = [] {
        const auto rows = alarmRows();
        const auto alarmOrder =
            inNameOrder<kAlarmCount>([&](std::size_t i) { return kMembers[rows[i]].key; });
        NameOrders made{inNameOrder<kTopLevelCount>(topLevelKey), {}};
        for (std::size_t i = 0; i < kAlarmCount; ++i) {
            made.alarmRows[i] = rows[alarmOrder[i]];
        }
        return made;
    }();
    return orders;
}

// The member of `key`, found by the cursor or else looked up, and made.
Json::Value& slotOf(Json::Value* found, Json::Value& object, const char* key)
{
    return found != nullptr ? *found : object[key];
}

}  // namespace

void renderUnitDocument(const quorlax_Data_t& record, Json::Value& document)
{
    const NameOrders& orders = nameOrders();
    std::array<Json::Value*, kTopLevelCount> slots{};
    MemberCursor cursor(document);
    for (const std::size_t slot : orders.topLevel) {
        const char* key = topLevelKey(slot);
        slots[slot] = cursor.find(key, std::strlen(key));
    }
    for (std::size_t i = 0; i < kMemberCount; ++i) {
        setMember(slotOf(slots[i], document, kMembers[i].key), kMembers[i],
                  recordWord(record, kMembers[i].offset));
    }

    Json::Value& alerts = slotOf(slots[kAlertArraySlot], document, kAlertArrayKey);
    MemberCursor alertCursor(alerts);
    for (const std::size_t row : orders.alarmRows) {
        const char* key = kMembers[row].key;
        setFlag(slotOf(alertCursor.find(key, std::strlen(key)), alerts, key),
                recordWord(record, kMembers[row].offset) != 0);
    }

    ttime_t stamp;
    std::memcpy(&stamp, &record.update_time, sizeof stamp);
    setUpdateTime(slotOf(slots[kUpdateTimeSlot], document, kUpdateTimeKey), stamp);
}
