/*
 * Connects a Site to an MqttPublisher. The constructor builds the publisher's unit list from the
 * site's layout. It also wraps the site's write queue as the publisher's write sink, logging each
 * write's outcome, and routes refused commands to the site's audit. start pushes the snapshots the
 * site already holds, then subscribes. handle turns each site event into publisher calls.
 * lastOnline_ and lastAlarms_ keep per-unit memory, so availability and alarm lists are published
 * only when they change.
 */
#include "mqtt/MqttSiteOutlet.h"

#include "mqtt/BoundAlarms.h"
#include "site/RegisterWrite.h"
#include "site/Site.h"

namespace {

std::string deviceTypeOf(const Site& site, unsigned int dataId)
{
    const UnitSnapshotPtr snapshot = site.snapshot(dataId);
    return snapshot ? snapshot->deviceType : std::string();
}

// One MqttUnit per unit of every line, in layout order. A unit missing from `writable` gets an
// empty register set, and its bound alarms use the device type of its current snapshot, or an
// empty type when it has none.
std::vector<MqttUnit> unitsOf(const Site& site,
                              const std::map<unsigned, std::set<int>>& writable)
{
    const SiteLayout layout = site.layout();
    std::vector<MqttUnit> units;
    for (const auto& line : layout.lines) {
        for (const auto& unit : line.units) {
            const auto registers = writable.find(unit.dataId);
            units.push_back({unit.dataId, unit.name,
                             registers == writable.end() ? std::set<int>() : registers->second,
                             boundAlarms(unit, deviceTypeOf(site, unit.dataId))});
        }
    }
    return units;
}

// A key for "the same alarms as last time".
std::string alarmsKey(const std::vector<ActiveAlarm>& alarms)
{
    // Order-sensitive: the same alarms listed in another order give a different key and are
    // published again. An empty list gives an empty key.
    std::string key;
    for (const auto& alarm : alarms) {
        key += alarm.id + '\n' + alarm.name + '\n' +
               std::to_string(alarm.since.time_since_epoch().count()) + '\n';
    }
    return key;
}

std::string registerList(const std::set<int>& registers)
{
    std::string list;
    for (int address : registers) {
        // {3, 7} gives "3, 7".
        list += (list.empty() ? "" : ", ") + std::to_string(address);
    }
    return list;
}

}  // namespace

MqttSiteOutlet::MqttSiteOutlet(Site& site, MqttSettings settings, const std::string& storePath,
                               std::map<unsigned, std::set<int>> writable,
                               MqttPublisher::LogSink log,
                               MqttPublisher::RecordDocument recordDocument)
    : site_(site), writable_(writable), log_(log)
{
    publisher_ = std::make_unique<MqttPublisher>(
        std::move(settings), storePath, unitsOf(site, writable),
        [this](unsigned dataId, const WriteCommand& command, MqttPublisher::WriteDone done) {
            // Every write carried out is told, so an operator's journal shows it.
            std::string written = "mqtt: unit " + std::to_string(dataId) + ": write " +
                                  std::to_string(command.firstRegister) + "=";
            for (std::size_t i = 0; i < command.values.size(); ++i) {
                written += (i > 0 ? "," : "") + std::to_string(command.values[i]);
            }
            // The completion captures `this` and the text built above; it logs "…: write 10=1,2:
            // <words> (1)" style lines before passing the result on to the publisher's callback.
            return site_.queueWrite(
                dataId, RegisterWrite{command.firstRegister, command.values},
                WriteOrigin{WriteOutlet::Mqtt, command.sender},
                [this, written, done = std::move(done)](int result) {
                    if (log_) {
                        log_(written + ": " + writeResultWords(result) + " (" +
                             std::to_string(result) + ")");
                    }
                    done(result);
                });
        },
        std::move(log), std::move(recordDocument));
    // Commands refused before they reach the site are audited as well.
    publisher_->setRefusalSink([this](unsigned dataId, const WriteCommand& asked,
                                      const std::string& who, const std::string& reason) {
        site_.auditRefusedWrite(WriteOrigin{WriteOutlet::Mqtt, who}, dataId, asked.firstRegister,
                                asked.values, reason);
    });
}

// Cancels the subscription and stops the publisher while the members its lambdas capture are still
// alive.
MqttSiteOutlet::~MqttSiteOutlet() { stop(); }

void MqttSiteOutlet::start()
{
    // The publisher is started before snapshots are handed to it, and the subscription comes last,
    // so handle never runs before the initial states are queued.
    publisher_->start();
    // What the site already knows (a unit restored from history).
    for (const auto& snapshot : site_.snapshots()) {
        if (snapshot && snapshot->hasData()) {
            publisher_->unitState(snapshot->dataId, snapshot->document, snapshot->completedAt,
                                  snapshot->fromHistory);
        }
    }
    subscription_ = site_.events().subscribe([this](const SiteEvent& event) { handle(event); });
}

void MqttSiteOutlet::stop()
{
    // Cancelled first, so no event reaches the publisher after it has stopped.
    subscription_.cancel();
    publisher_->stop();
}

void MqttSiteOutlet::siteReloaded(std::map<unsigned, std::set<int>> writable)
{
    // Replaces the publisher's units before the comparison below; writable_ still holds the
    // previous map until the end of this method.
    publisher_->setUnits(unitsOf(site_, writable));
    std::set<unsigned> dataIds;
    // The union of old and new IDs, so a unit that lost all its registers is compared too.
    for (const auto& each : writable) dataIds.insert(each.first);
    for (const auto& each : writable_) dataIds.insert(each.first);
    for (unsigned dataId : dataIds) {
        const std::set<int> now = writable.count(dataId) ? writable.at(dataId) : std::set<int>();
        const std::set<int> before =
            writable_.count(dataId) ? writable_.at(dataId) : std::set<int>();
        // Units no longer in the layout are not logged.
        if (log_ && now != before && site_.layout().findUnit(dataId) != nullptr) {
            log_("mqtt: unit " + std::to_string(dataId) +
                 (now.empty() ? " may no longer be written"
                              : " may now be written at registers " + registerList(now)));
        }
    }
    writable_ = std::move(writable);
}

void MqttSiteOutlet::setAvailability(unsigned dataId, bool online)
{
    const auto last = lastOnline_.find(dataId);
    // The first report for a unit is always published; afterwards only a change is, so
    // UnitConnected followed by an online cycle sends one announcement.
    if (last == lastOnline_.end() || last->second != online) {
        lastOnline_[dataId] = online;
        publisher_->unitAvailability(dataId, online);
    }
}

void MqttSiteOutlet::handle(const SiteEvent& event)
{
    const unsigned dataId = event.dataId;
    switch (event.kind) {
    case SiteEventKind::CycleCompleted:
        if (event.snapshot && event.snapshot->hasData()) {
            publisher_->unitState(dataId, event.snapshot->document, event.snapshot->completedAt,
                                  event.snapshot->fromHistory);
            if (!event.snapshot->fromHistory) {
                // Only live cycles add a record to the history; restored ones are already there.
                publisher_->unitReadingStored(dataId);
            }
        }
        break;
    case SiteEventKind::AlarmRaised:
    case SiteEventKind::AlarmCleared:
        publisher_->unitEvent(dataId, event.sequence,
                              alarmEvent(event.kind == SiteEventKind::AlarmRaised, event.alarmId,
                                         event.alarmName, event.time));
        break;
    case SiteEventKind::ChangeReport:
        publisher_->unitEvent(dataId, event.sequence,
                              changeReportEvent(event.signalId, event.value, event.time));
        break;
    case SiteEventKind::UnitConnected:
        setAvailability(dataId, true);
        break;
    case SiteEventKind::UnitDisconnected:
        setAvailability(dataId, false);
        break;
    case SiteEventKind::LineSaturated:
    case SiteEventKind::LineRecovered:
        // Returns before the snapshot handling below, which these events do not need.
        return;  // about a line, not a unit: the statistics carry it
    }
    if (event.snapshot) {
        // A unit's first live cycle makes it online without an announcement;
        // a record restored from the history leaves it offline.
        if (event.kind == SiteEventKind::CycleCompleted) {
            setAvailability(dataId, event.snapshot->online);
        }
        const std::string key = alarmsKey(event.snapshot->alarms);
        const auto last = lastAlarms_.find(dataId);
        // A unit's first snapshot publishes its alarms even when the list is empty.
        if (last == lastAlarms_.end() || last->second != key) {
            lastAlarms_[dataId] = key;
            publisher_->unitAlarms(dataId, event.snapshot->alarms);
        }
    }
}
