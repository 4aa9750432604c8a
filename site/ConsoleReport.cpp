/*
 * Formats what the host reports onto the streams OutputStreams provides. Documents go to output;
 * alarm changes, change reports and writes with result 1 go to events; failures and skipped writes
 * go to errors; start notes and statistics go to notes. A document is split into numeric and other
 * members. printColumns lays each group out in rows of three cells padded to 30 terminal columns,
 * with displayWidth measuring the UTF-8 text. Output and events lines end in plain newlines and
 * are flushed by endOfCycle.
 */
#include "site/ConsoleReport.h"

#include "site/IsoTime.h"
#include "site/RegisterWrite.h"

#include <iomanip>
#include <sstream>

namespace {

constexpr std::size_t kColumns = 3;
constexpr std::size_t kCellWidth = 30;
const char* const kAlertFlagsMember = "AlertArray";
const char* const kUpdateTime = "更新时间";

// Numbers as people read them: 23.1, not 23.100000381469727.
std::string shortNumber(double value)
{
    std::ostringstream text;
    // Six significant digits in default notation: 23.100000381469727 prints as 23.1, and 1234567
    // as 1.23457e+06.
    text << std::setprecision(6) << value;
    return text.str();
}

std::string cellText(const Json::Value& value)
{
    if (value.isNumeric()) {
        return shortNumber(value.asDouble());
    }
    if (value.isString()) {
        return value.asString();
    }
    if (value.isNull()) {
        return "-";
    }
    if (value.isBool()) {
        return value.asBool() ? "true" : "false";
    }
    return "?";
}

std::string padded(const std::string& text, std::size_t width)
{
    const std::size_t shown = displayWidth(text);
    // Text as wide as the cell or wider still gets one space, so neighbouring cells never run
    // together; a 9-column cell gets 21 spaces to reach 30.
    return shown >= width ? text + " " : text + std::string(width - shown, ' ');
}

}  // namespace

std::size_t displayWidth(const std::string& utf8)
{
    std::size_t width = 0;
    // Each character is measured by its lead byte: 0xF0 and up starts four bytes, 0xE0 three, 0xC0
    // two, anything else one. Three- and four-byte characters count two columns, so two three-byte
    // characters followed by " 5" measure 6 columns in 8 bytes.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 1;
        if (lead >= 0xf0) {
            length = 4;
        } else if (lead >= 0xe0) {
            length = 3;
        } else if (lead >= 0xc0) {
            length = 2;
        }
        // Three- and four-byte sequences here are CJK ideographs and
        // full-width forms.
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

std::string countOf(std::size_t count, const char* noun)
{
    // Only exactly one drops the plural, so 0 gives "0 cycles".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void ConsoleReport::started(const std::string& what) { streams_.notes() << what << std::endl; }

void ConsoleReport::signals(long cycle, const Json::Value& document,
                            const std::vector<std::string>& limitAlarms)
{
    streams_.output() << "cycle " << cycle << " completed at " << isoTimeNow() << '\n';
    printDocument(document, limitAlarms);
}

void ConsoleReport::storedValues(std::chrono::system_clock::time_point storedAt,
                                 const Json::Value& document)
{
    streams_.output() << "stored values of " << isoTime(storedAt) << '\n';
    printDocument(document, {});
}

void ConsoleReport::printDocument(const Json::Value& document,
                                  const std::vector<std::string>& limitAlarms)
{
    std::ostream& out_ = streams_.output();
    if (!document.isObject()) {
        out_ << "  (no document)" << '\n';
        return;
    }
    // Measurements first, then states; the alarm members are summed up in
    // one line from "AlertArray", which holds the same alarms as booleans.
    const Json::Value& alerts = document[kAlertFlagsMember];
    std::vector<std::string> numbers;
    std::vector<std::string> states;
    for (auto member = document.begin(); member != document.end(); ++member) {
        const std::string name = member.name();
        // The update-time member is skipped as well. So is any member whose name appears in the
        // flag array, whatever its own value.
        if (name == kAlertFlagsMember || name == kUpdateTime || alerts.isMember(name)) {
            continue;
        }
        // Numeric values go to the first group and every other kind to the second (null shows as
        // "-"), so all numbers print before all states.
        const Json::Value& value = *member;
        (value.isNumeric() ? numbers : states).push_back(name + " " + cellText(value));
    }
    printColumns(numbers);
    printColumns(states);
    std::string active;
    for (auto alert = alerts.begin(); alert != alerts.end(); ++alert) {
        // Only flags that are boolean true count; a true held as a number or a string is not
        // listed.
        if (alert->isBool() && alert->asBool()) {
            active += (active.empty() ? "" : ", ") + alert.name();
        }
    }
    for (const std::string& limit : limitAlarms) {
        active += (active.empty() ? "" : ", ") + limit;
    }
    out_ << "  alarms: " << (active.empty() ? "none" : active) << '\n';
}

void ConsoleReport::printColumns(const std::vector<std::string>& cells)
{
    std::ostream& out_ = streams_.output();
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell ends its line when it is the third of a row or the last cell; four cells give one
        // full row and a row of one.
        const bool lastInLine = (i + 1) % kColumns == 0 || i + 1 == cells.size();
        // The last cell of a line is left unpadded, so no line ends in spaces.
        line += "  " + (lastInLine ? cells[i] : padded(cells[i], kCellWidth));
        if (lastInLine) {
            out_ << line << '\n';
            line.clear();
        }
    }
}

void ConsoleReport::documentLine(std::string_view text)
{
    std::ostream& out_ = streams_.output();
    out_ << text;
    // A newline is added only when missing, so text that brings its own leaves no blank line, and
    // empty text yields one empty line.
    if (text.empty() || text.back() != '\n') {
        out_ << '\n';
    }
}

void ConsoleReport::endOfCycle()
{
    streams_.output().flush();
    streams_.events().flush();
}

void ConsoleReport::alarmChanges(const std::vector<AlarmChange>& changes)
{
    if (changes.empty()) {
        return;
    }
    // One time stamp for the whole batch, taken only when there is something to report.
    const std::string now = isoTimeNow();
    for (const AlarmChange& change : changes) {
        streams_.events() << (change.raised ? "alarm raised: " : "alarm cleared: ")
                          << change.name << " [" << change.id << "]"
                          << (change.detail.empty() ? "" : " " + change.detail) << " at " << now
                          << '\n';
    }
}

void ConsoleReport::changeReports(const std::vector<ChangeReport>& reports)
{
    for (const ChangeReport& report : reports) {
        streams_.events() << "change report: " << (report.name.empty() ? "" : report.name + " ") << "["
             << report.signalId << "] " << shortNumber(report.value) << '\n';
    }
}

void ConsoleReport::cycleFailed(long cycle, const std::string& reason)
{
    streams_.errors() << "cycle " << cycle << " failed: " << reason << std::endl;
}

void ConsoleReport::writeResult(const WriteRequest& request, int result,
                                const FailedRequest* failure)
{
    // A result of 1 goes to the events stream, any other result to errors.
    std::ostream& out = result == 1 ? streams_.events() : streams_.errors();
    out << "write " << request.text() << ": ";
    const bool refused = failure != nullptr && failure->kind == FailureKind::Exception;
    // When the failure was an exception from the unit, kWriteNoAnswer is worded as a refusal
    // instead of writeResultWords' text; the number follows either way.
    out << (result == kWriteNoAnswer && refused ? "refused by the unit"
                                                : writeResultWords(result));
    out << " (" << result << ")" << (failure == nullptr ? "" : ": " + failure->describe())
        << std::endl;
}

void ConsoleReport::writeSkipped(const WriteRequest& request)
{
    streams_.errors() << "write " << request.text()
                      << ": not sent, no poll cycle completed" << std::endl;
}

void ConsoleReport::statistics(const PollStatistics& statistics)
{
    const double seconds = std::chrono::duration<double>(statistics.elapsed).count();
    std::ostream& out_ = streams_.notes();
    out_ << "statistics: " << countOf(statistics.cycles, "cycle") << ", " << statistics.completed
         << " completed, " << statistics.failed << " failed; " << statistics.replies
         << " replies, " << statistics.failures << " failed requests";
    if (statistics.malformed > 0) {
        out_ << " (" << statistics.malformed << " malformed replies)";
    }
    out_ << ", " << statistics.retries << (statistics.retries == 1 ? " retry" : " retries");
    // The seconds are printed fixed with one decimal, then notation is set back to default for
    // whatever follows on the notes stream.
    out_ << "; "
         << std::fixed << std::setprecision(1) << seconds << std::defaultfloat << " s from "
         << isoTime(statistics.startedAt) << " to " << isoTime(statistics.endedAt)
         << (statistics.interrupted ? " (interrupted)" : "") << std::endl;
}
