/*
 * Converts between system_clock time points and ISO 8601 UTC text with milliseconds, in both
 * directions, using day-count arithmetic on the Gregorian calendar rather than the C time
 * functions. isoTimeText splits a time into whole days and the second of the day, flooring both so
 * that earlier times still come out right, and turns the days into a date with civilFromDays.
 * parseTimeText reads a bare run of digits as seconds since 1970. Otherwise it walks the text with
 * TimeReader, checks each field's range and converts the date with daysSince1970. It then
 * subtracts any offset and rejects results outside 1970 to kLastSecond.
 */
#include "site/TimeText.h"

#include <cstdint>
#include <cstdio>

namespace {

// The date of the Gregorian calendar `days` after 1970-01-01, in 64-bit
// arithmetic: a controller whose time_t has 32 bits still prints times
// after 2038 as they are.
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day)
{
    // Traced for days 0: the shift gives 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear
    // 306 and shiftedMonth 10. That yields day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    // Floor division into 400-year eras of 146097 days: a negative count first has 146096 taken
    // off, so truncation rounds down instead of toward zero.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    // Months are counted from March as 0, so the leap day falls at the end of the counted year.
    // Counted months 10 and 11 become January and February, which the next line moves into the
    // following calendar year.
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string isoTimeText(std::chrono::system_clock::time_point time)
{
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Floor division: a time before 1970 still has 0..999 milliseconds.
    std::int64_t seconds = ms / 1000;
    long millis = static_cast<long>(ms % 1000);
    // Example: -1 ms gives seconds 0 and millis -1, corrected to millis 999 and seconds -1. That
    // prints as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // The same floor for the day: second -1 becomes day -1 at second 86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    // %04lld pads but never cuts, so a year wider than four digits prints in full; 80 bytes leave
    // room for it.
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                  static_cast<long long>(year), month, day, static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                  millis);
    return text;
}

namespace {

// The last second accepted: 2261-12-31T23:59:59Z, well inside what a
// time point of nanoseconds holds (to 2262-04-11).
constexpr std::int64_t kLastSecond = 9214646399;

// Days from 1970-01-01 to the given date of the Gregorian calendar.
std::int64_t daysSince1970(int year, int month, int day)
{
    // Only years 1970 to 2261 reach here, so truncating division of the shifted year already acts
    // as floor division. Example: 1970-01-01 shifts to year 1969 with dayOfYear 306 and dayOfEra
    // 135080, and 4 × 146097 + 135080 − 719468 = 0.
    const int shifted = month <= 2 ? year - 1 : year;
    const int era = shifted / 400;
    const int yearOfEra = shifted - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must be 1 to 12, since it indexes the table; parseTimeText checks the month first and
    // relies on short-circuit order.
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads the text left to right; each read is all or nothing.
class TimeReader {
public:
    // Keeps a reference, so the text must outlive the reader.
    explicit TimeReader(const std::string& text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    bool take(char c)
    {
        if (!atEnd() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Exactly `count` digits.
    bool number(std::size_t count, int& value)
    {
        // at_ never passes the size, so this subtraction cannot wrap. A short remainder or any
        // non-digit fails with the position unchanged, though value may hold partial digits.
        if (text_.size() - at_ < count) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return true;
    }
    // One digit or more, as milliseconds (the first three digits count).
    bool fraction(int& millis)
    {
        millis = 0;
        std::size_t digits = 0;
        while (!atEnd() && text_[at_] >= '0' && text_[at_] <= '9') {
            if (digits < 3) {
                millis = millis * 10 + (text_[at_] - '0');
            }
            ++digits;
            ++at_;
        }
        // Pads to three digits: "5" gives 500 and "05" gives 50. "1234" gives 123, because later
        // digits are consumed but ignored.
        for (std::size_t i = digits; i < 3; ++i) {
            millis *= 10;
        }
        return digits > 0;
    }

private:
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseTimeText(const std::string& text)
{
    using std::chrono::system_clock;
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // The length limit is tested first, so stoll never sees a number too large for long long,
        // which would throw; twelve digits always fit. A four-digit text such as "2026" is thus
        // read as seconds, not as a year.
        if (text.size() > 12 || std::stoll(text) > kLastSecond) {
            return std::nullopt;
        }
        return system_clock::time_point(std::chrono::seconds(std::stoll(text)));
    }
    TimeReader reader(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!reader.number(4, year) || !reader.take('-') || !reader.number(2, month) ||
        !reader.take('-') || !reader.number(2, day)) {
        return std::nullopt;
    }
    if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    std::int64_t offsetMinutes = 0;
    // A date alone ends here and stands for its midnight UTC.
    if (!reader.atEnd()) {
        if (!reader.take('T') || !reader.number(2, hour) || !reader.take(':') ||
            !reader.number(2, minute)) {
            return std::nullopt;
        }
        if (reader.take(':')) {
            // A dot must be followed by at least one digit, and a fraction is read only after
            // seconds.
            if (!reader.number(2, second) || (reader.take('.') && !reader.fraction(millis))) {
                return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) {
            return std::nullopt;
        }
        const bool ahead = reader.take('+');
        if (ahead || reader.take('-')) {
            int offsetHours = 0, offsetMinutesPart = 0;
            if (!reader.number(2, offsetHours) || !reader.take(':') ||
                !reader.number(2, offsetMinutesPart) || offsetHours > 14 ||
                offsetMinutesPart > 59) {
                return std::nullopt;
            }
            offsetMinutes = (ahead ? 1 : -1) * (offsetHours * 60 + offsetMinutesPart);
        } else {
            // Without an offset, a trailing Z is optional; either way the time is taken as UTC.
            reader.take('Z');
        }
        if (!reader.atEnd()) {
            return std::nullopt;
        }
    }
    // Example: 2026-12-15T09:30:00+02:00 has offsetMinutes 120, so 7200 seconds come off and the
    // result is 07:30:00 UTC.
    const std::int64_t seconds = daysSince1970(year, month, day) * 86400 + hour * 3600 +
                                 minute * 60 + second - offsetMinutes * 60;
    // The date check alone is not enough: an offset can push a time on 1970-01-01 before the
    // epoch, or one on 2261-12-31 past kLastSecond.
    if (seconds < 0 || seconds > kLastSecond) {
        return std::nullopt;
    }
    // Milliseconds are added to the whole seconds after the range check.
    return system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::milliseconds(millis);
}
