#include "site/SiteConsole.h"

#include "ConsoleReport.h"
#include "site/DocumentLine.h"
#include "site/JsonText.h"
#include "site/TimeText.h"

#include <json/reader.h>
#include <memory>

namespace {

// Large enough that a burst of events at a restart of a big site is kept.
constexpr std::size_t kConsoleQueue = 65536;

std::string label(const SiteEvent& event)
{
    return "unit " + std::to_string(event.dataId) +
           (event.unitName.empty() || event.unitName == "unit " + std::to_string(event.dataId)
                ? ""
                : " (" + event.unitName + ")");
}

}  // namespace

SiteConsole::SiteConsole(Site& site, std::ostream& out, std::ostream& notes, bool json)
    : out_(out), notes_(notes), json_(json)
{
    subscription_ = site.events().subscribe([this](const SiteEvent& event) { print(event); },
                                            kConsoleQueue);
}

SiteConsole::~SiteConsole() { finish(); }

void SiteConsole::finish() { subscription_.cancel(); }

void SiteConsole::print(const SiteEvent& event)
{
    const UnitSnapshot* snapshot = event.snapshot.get();
    switch (event.kind) {
    case SiteEventKind::CycleCompleted:
        if (snapshot == nullptr) {
            return;
        }
        if (json_) {
            out_ << documentLine(event.dataId, snapshot->completedAt, snapshot->document,
                                 snapshot->fromHistory)
                 << std::endl;
        } else {
            out_ << label(event)
                 << (snapshot->fromHistory ? " stored values of "
                                           : " cycle " + std::to_string(snapshot->completedCycles) +
                                                 " completed ")
                 << isoTimeText(snapshot->completedAt) << "\n";
            if (snapshot->fromHistory) {
                // Under the stored time, not the time of the restart.
                ConsoleReport(out_).storedValues(snapshot->completedAt,
                                                 parseJsonText(snapshot->document));
            } else {
                ConsoleReport(out_).signals(snapshot->completedCycles,
                                            parseJsonText(snapshot->document));
            }
        }
        return;
    case SiteEventKind::AlarmRaised:
    case SiteEventKind::AlarmCleared:
        notes_ << label(event) << ": alarm "
               << (event.kind == SiteEventKind::AlarmRaised ? "raised " : "cleared ")
               << event.alarmId << " " << event.alarmName
               << (event.detail.empty() ? "" : " (" + event.detail + ")") << std::endl;
        return;
    case SiteEventKind::ChangeReport:
        notes_ << label(event) << ": change report " << event.signalId
               << (event.signalName.empty() ? "" : " " + event.signalName) << " " << event.value
               << std::endl;
        return;
    case SiteEventKind::UnitDisconnected:
        notes_ << label(event) << ": disconnected (" << event.detail
               << "); polled again with a growing back-off" << std::endl;
        return;
    case SiteEventKind::UnitConnected:
        notes_ << label(event) << ": connected again" << std::endl;
        return;
    }
}
