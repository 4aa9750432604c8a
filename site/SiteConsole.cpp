/*
 * Prints the site's events as text for a person or a journal, running on its own subscription
 * thread so a slow terminal never holds up a line. The constructor subscribes with a queue of
 * kConsoleQueue, and print() chooses by event kind and level: cycle completions go to `out_` (a
 * table block or a document line), and announcements go to `notes_`. At the Events level it prints
 * only each unit's first real reply (tracked in `answered_`), alarms and connection changes.
 * finish(), also run by the destructor, cancels the subscription, which first delivers whatever is
 * already queued.
 */
#include "site/SiteConsole.h"

#include "host/WholeText.h"
#include "site/ConsoleReport.h"
#include "site/DocumentLine.h"
#include "site/JsonText.h"
#include "site/PrintableText.h"
#include "site/TimeText.h"

#include <json/reader.h>
#include <memory>
#include <sstream>

namespace {

// Large enough that a burst of events at a restart of a big site is kept.
constexpr std::size_t kConsoleQueue = 65536;

// The name is shown only when it differs from the default that readSiteFile gives an unnamed unit.
// For example, data ID 3 named "west" gives "unit 3 (west)", while a name of "unit 3" or an empty
// name gives just "unit 3".
std::string label(const SiteEvent& event)
{
    return "unit " + std::to_string(event.dataId) +
           (event.unitName.empty() || event.unitName == "unit " + std::to_string(event.dataId)
                ? ""
                : " (" + printableText(event.unitName) + ")");
}

// "320%": how much of the line's time its units ask for.
std::string loadText(double load)
{
    // The load is rounded to the nearest whole percent: 3.204 becomes 320.4 + 0.5 = 320.9, which
    // truncates to 320, giving "320%".
    return std::to_string(static_cast<long>(load * 100 + 0.5)) + "%";
}

// "3.21": seconds to two places.
std::string secondsText(double seconds)
{
    // The value is rounded to hundredths, then split. For example, 1.25 gives 125, which prints as
    // "1" + "." + "25". For 0.07, hundredths is 7 and the fraction "7" is padded to "07", giving
    // "0.07".
    const long hundredths = static_cast<long>(seconds * 100 + 0.5);
    const std::string fraction = std::to_string(hundredths % 100);
    return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction;
}

}  // namespace

SiteConsole::SiteConsole(Site& site, std::ostream& out, std::ostream& notes,
                         SiteConsoleLevel level)
    : out_(out), notes_(notes), level_(level)
{
    // The handler captures `this`, so it must not outlive the console; the destructor's cancel()
    // waits for the delivery thread, which keeps print() from running on a destroyed object.
    subscription_ = site.events().subscribe([this](const SiteEvent& event) { print(event); },
                                            kConsoleQueue);
}

SiteConsole::~SiteConsole() { finish(); }

void SiteConsole::finish() { subscription_.cancel(); }

void SiteConsole::print(const SiteEvent& event)
{
    // Only the snapshot is read for cycle completions; a completion without one prints nothing at
    // any level.
    const UnitSnapshot* snapshot = event.snapshot.get();
    switch (event.kind) {
    case SiteEventKind::CycleCompleted:
        if (snapshot == nullptr) {
            return;
        }
        if (level_ == SiteConsoleLevel::Events) {
            // A journal says when a unit first answers; a stored record is no answer.
            if (!snapshot->fromHistory && answered_.insert(event.dataId).second) {
                WholeText(notes_) << label(event) << ": connected, first reply at "
                                  << isoTimeText(snapshot->completedAt) << "\n";
            }
            return;
        }
        if (level_ == SiteConsoleLevel::Documents) {
            // One JSON line per cycle; the history flag travels in the line, so restored records
            // can be told apart from live ones.
            WholeText(out_) << documentLine(event.dataId, snapshot->completedAt,
                                            snapshot->document, snapshot->fromHistory)
                            << "\n";
        } else {
            // The unit's lines are assembled first and written as one block,
            // so the statistics never land between them.
            std::ostringstream block;
            // The header reads "unit 3 (west) cycle 12 completed <time>", or "unit 3 (west) stored
            // values of <time>" for a restored record.
            block << label(event)
                  << (snapshot->fromHistory ? " stored values of "
                                            : " cycle " + std::to_string(snapshot->completedCycles) +
                                                  " completed ")
                  << isoTimeText(snapshot->completedAt) << "\n";
            if (snapshot->fromHistory) {
                // Under the stored time, not the time of the restart.
                ConsoleReport(block).storedValues(snapshot->completedAt,
                                                  parseJsonText(snapshot->document));
            } else {
                ConsoleReport(block).signals(snapshot->completedCycles,
                                             parseJsonText(snapshot->document));
            }
            // The whole block goes out in one write, so another unit's block cannot interleave
            // with it.
            writeWhole(out_, block.str());
        }
        return;
    case SiteEventKind::AlarmRaised:
    case SiteEventKind::AlarmCleared:
        // The alarm line is printed at every level, as "unit 3: alarm raised <id> <name>
        // (<detail>)", with the parenthesis left out when there is no detail.
        WholeText(notes_) << label(event) << ": alarm "
                          << (event.kind == SiteEventKind::AlarmRaised ? "raised " : "cleared ")
                          << event.alarmId << " " << event.alarmName
                          << (event.detail.empty() ? "" : " (" + event.detail + ")") << "\n";
        return;
    case SiteEventKind::ChangeReport:
        // Change reports are left out of a journal; the table and document levels show them on
        // `notes_`.
        if (level_ == SiteConsoleLevel::Events) {
            return;
        }
        WholeText(notes_) << label(event) << ": change report " << event.signalId
                          << (event.signalName.empty() ? "" : " " + event.signalName) << " "
                          << event.value << "\n";
        return;
    case SiteEventKind::UnitDisconnected:
        // The detail is the reason carried by the event.
        WholeText(notes_) << label(event) << ": disconnected (" << event.detail
                          << "); polled again with a growing back-off\n";
        return;
    case SiteEventKind::UnitConnected:
        WholeText(notes_) << label(event) << ": connected again\n";
        return;
    case SiteEventKind::LineSaturated:
        // The line is named by its line name, not by a unit, because these events carry data ID 0.
        WholeText(notes_) << "line " << printableText(event.lineName)
                          << ": saturated: its units ask for " << loadText(event.load)
                          << " of its time; each is polled once a pass of "
                          << secondsText(event.passSeconds) << " s, the most overdue first\n";
        return;
    case SiteEventKind::LineRecovered:
        WholeText(notes_) << "line " << printableText(event.lineName)
                          << ": keeps up again: its units ask for " << loadText(event.load)
                          << " of its time\n";
        return;
    }
}
