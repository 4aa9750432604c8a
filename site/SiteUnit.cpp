/*
 * Runs one unit of a site. It builds the unit's device from the plugin and its configuration,
 * drives its poll cycles and register writes over a transport the caller passes in, and publishes
 * what it learns on a shared board as snapshots and statistics. poll and write run the
 * controller's requests through a counting and a retrying wrapper. cycleEnded then updates the
 * counts, tells the turn watcher, settles pending write read-backs, updates the unit's health and
 * publishes. Each publish step here copies current_, edits the copy and pins it. Alarms are kept
 * by id across cycles in alarms_.
 */
#include "site/SiteUnit.h"

#include "host/IoControlCodes.h"
#include "host/SPModbus.h"
#include "host/WholeText.h"
#include "site/DeviceConfig.h"
#include "site/DeviceSetup.h"
#include "site/DocumentText.h"
#include "site/JsonText.h"
#include "site/PluginLoader.h"
#include "site/SignalDefinitionWarning.h"
#include "site/UnitAlarmList.h"
#include "site/UpdateTime.h"
#include "site/WritableRange.h"
#include "wire/CountingTransport.h"
#include "wire/HostError.h"
#include "wire/ModbusTransport.h"
#include "wire/RetryingTransport.h"

#include <cstdint>
#include <filesystem>

namespace {

using iocontrol::kWriteRegister;
using iocontrol::kWriteRegisters;
using iocontrol::kWriteResult;

// The document's object of the unit's own alarms as booleans.
constexpr const char* kAlertArrayMember = "AlertArray";

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Converts fractional seconds to steady-clock ticks, truncating: 0.25 gives 250 ms.
SteadyClock::duration seconds(double value)
{
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value));
}

// Data ID 7 named "pump" gives "unit 7 (pump)". An empty name, or the default name "unit 7", gives
// just "unit 7".
std::string unitLabel(const UnitLayout& layout)
{
    const std::string plain = "unit " + std::to_string(layout.dataId);
    return plain + (layout.name.empty() || layout.name == plain ? "" : " (" + layout.name + ")");
}

// The device reads its signal-definition file relative to the working
// directory; the directory the controller runs in is restored after.
class WorkingDirectory {
public:
    // A directory removed under the running controller has no path to come
    // back to: the unit is refused rather than set up somewhere else.
    explicit WorkingDirectory(const UnitLayout& layout)
    {
        // The directory is read before anything changes, so a failure here throws with the working
        // directory untouched.
        std::error_code error;
        saved_ = std::filesystem::current_path(error);
        if (error) {
            throw InputError(unitLabel(layout) +
                             ": cannot set up the unit: the controller's working directory is "
                             "gone (" + error.message() + ")");
        }
    }
    // Errors are ignored because a destructor must not throw; if the saved directory cannot be
    // entered, the working directory stays where setup left it.
    ~WorkingDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }

private:
    std::filesystem::path saved_;
};

}  // namespace

SiteUnit::SiteUnit(const UnitLayout& layout, const LoadedPlugin& plugin, std::ostream& trace,
                   bool traceOn, bool labelErrors)
    : layout_(layout),
      controller_(std::make_shared<UnitController>(trace, traceOn)),
      health_(seconds(layout.intervalSeconds)),
      board_(std::make_shared<UnitBoard>())
{
    // Lives to the end of the constructor, so the whole setup and the definition check run in
    // whatever directory the device chose.
    WorkingDirectory restore(layout_);
    try {
        // Read before the device exists, then moved into the device once setUpDevice has returned
        // it.
        auto changeReports = readChangeReports(layout_.config, layout_.configPath);
        device_ = setUpDevice(plugin, controller_, layout_.dataId, layout_.config,
                              ConfigChoice{layout_.configPath, layout_.workDir});
        device_->baoSettings_ = std::move(changeReports);
        // In the unit's working directory still, where the device searched.
        definitionWarning_ = signalDefinitionWarning(layout_.config, layout_.dataId,
                                                     device_->DeviceType(), layout_.workDir);
    } catch (const HostError& error) {
        // Without labelErrors the device's error passes through unchanged. With it, the error
        // becomes an InputError prefixed with the label, such as "unit 7 (pump): ...".
        if (!labelErrors) {
            throw;
        }
        throw InputError(unitLabel(layout_) + ": " + error.what());
    }
    // A slave of 0 leaves the address the device set up itself.
    if (layout_.slave > 0) {
        device_->slaveAddress_ = static_cast<unsigned char>(layout_.slave);
    }

    // Modes other than 1 also take alarms from the document's AlertArray object, after each
    // completion.
    alarmsFromDocument_ = layout_.mode() != 1;

    // Offline until a live reply arrives.
    auto first = std::make_shared<UnitSnapshot>();
    // Pinned at once, so readers of the board find the unit before its first cycle.
    first->dataId = layout_.dataId;
    first->unitName = layout_.name;
    first->deviceType = device_->DeviceType();
    publish(first);
}

SiteUnit::~SiteUnit() { endReadBacks(); }

// The list is swapped out before the callbacks run, so a callback that calls expectReadBack adds
// to the fresh list, not to the one being walked.
void SiteUnit::endReadBacks()
{
    std::vector<PendingReadBack> due;
    due.swap(readBacks_);
    for (PendingReadBack& pending : due) {
        pending.told({false, "acknowledged, but the unit stopped before its next cycle"});
    }
}

// Settled at the end of the next completed or failed cycle, or when the unit is destroyed. An
// interrupted cycle leaves it pending.
void SiteUnit::expectReadBack(const RegisterWrite& request, ReadBackCallback told)
{
    readBacks_.push_back({request, std::move(told)});
}

namespace {

// Every written register must appear in the record with the written value. A write at 40 of {5, 6}
// checks registers 40 and 41, and the first missing or different register decides the answer.
ReadBack readBackFrom(const std::vector<unsigned char>& record, const RegisterWrite& request)
{
    for (std::size_t i = 0; i < request.values.size(); ++i) {
        const int address = request.address + static_cast<int>(i);
        const auto read = registerInRecord(record, address);
        if (!read) {
            return {false, "acknowledged, but the poll cycle does not read register " +
                               std::to_string(address) + " back"};
        }
        if (*read != request.values[i]) {
            return {false, "acknowledged, but the next cycle read " + std::to_string(*read) +
                               " back at register " + std::to_string(address) + ", not " +
                               std::to_string(request.values[i])};
        }
    }
    return {true, ""};
}

}  // namespace

void SiteUnit::settleReadBacks(bool completed, const std::string& failure)
{
    std::vector<PendingReadBack> due;
    due.swap(readBacks_);
    for (PendingReadBack& pending : due) {
        if (!completed) {
            pending.told({false, "acknowledged, but the next cycle failed (" + failure + ")"});
        } else {
            // cycleEnded publishes the completion before it settles, so current_ holds this
            // cycle's record.
            pending.told(readBackFrom(current_ ? current_->record : std::vector<unsigned char>(),
                                      pending.request));
        }
    }
}

void SiteUnit::setHistoryWriter(HistoryWriter writer)
{
    // The hook captures this, so it must not be called after the unit is destroyed. Each record is
    // stamped with the controller's last completion time.
    controller_->setHistoryHook([this, writer](const unsigned char* record, unsigned int length) {
        writer(controller_->lastCompletedAt(), record, length);
    });
}

std::string SiteUnit::label() const { return unitLabel(layout_); }

const std::string& SiteUnit::lastFailure() const { return controller_->lastFailure(); }

bool SiteUnit::poll(ModbusTransport& transport, const std::function<bool()>& stopped, int retries)
{
    const auto started = SteadyClock::now();
    // Counters are taken before the cycle, so success and failure are judged for this call alone.
    const auto completionsBefore = controller_->completions();
    const auto failuresBefore = controller_->failures();
    // The retrying wrapper sits outside the counting one, so each retry is also counted on the
    // wire.
    CountingTransport counted(transport, working_);
    RetryingTransport retrying(counted, retries, stopped);
    // RefreshStatus queues the cycle's requests; runNext sends them one by one until it reports no
    // more or the stop is asked for.
    device_->RefreshStatus();
    while (!stopped() && controller_->runNext(retrying)) {
    }
    working_.retries += retrying.retries();
    const bool completed = controller_->completions() > completionsBefore;
    if (!completed && controller_->hasPending()) {
        controller_->dropPending();  // stopped between two requests
    }
    if (completed) {
        // Kept from the last completed cycle to measure a failed one: "read 3 of 8, ...".
        readsPerCycle_ = retrying.requests();
        cycleEnded(CycleEnd::Completed, started, controller_->takeAlarmChanges(),
                   controller_->takeChangeReports(), {});
        return true;
    }
    if (stopped()) {
        // Cut short by the stop (a wait the stop ended is no failure).
        cycleEnded(CycleEnd::Interrupted, started, {}, {}, {});
        return false;
    }
    // Kept only when no failure was counted, that is when the cycle made no request at all.
    std::string failure = "the device asked for nothing";
    if (controller_->failures() > failuresBefore) {
        failure = "read " + std::to_string(retrying.requests()) +
                  (readsPerCycle_ > 0 ? " of " + std::to_string(readsPerCycle_) : std::string()) +
                  ", " + retrying.lastFailure().describe();
    }
    cycleEnded(CycleEnd::Failed, started, {}, {}, failure);
    return false;
}

void SiteUnit::cycleEnded(CycleEnd end, SteadyClock::time_point started,
                          const std::vector<AlarmChange>& alarmChanges,
                          const std::vector<ChangeReport>& changeReports,
                          const std::string& failure)
{
    Turn turn;
    // The cycles already ended. A completed or failed turn adds one, so the first cycle is 1; an
    // interrupted turn carries the count of earlier cycles.
    turn.cycle = static_cast<long>(working_.completedCycles + working_.failedCycles);
    if (end == CycleEnd::Interrupted) {
        publishStatistics();  // the requests it made still count
        if (turnWatcher_) {
            turn.kind = Turn::Kind::Interrupted;
            turnWatcher_(*this, turn);
        }
        return;  // interrupted, not failed
    }
    const bool completed = end == CycleEnd::Completed;
    ++turn.cycle;
    if (completed) {
        ++working_.completedCycles;
        working_.addCycleTime(SteadyClock::now() - started);
        publishCompletion(controller_->lastCompletedAt(), alarmChanges, changeReports);
    } else {
        ++working_.failedCycles;
    }
    // Told before the unit's health changes, as the cycle's own lines come
    // before what follows from them.
    if (turnWatcher_) {
        turn.kind = completed ? Turn::Kind::Completed : Turn::Kind::Failed;
        turn.alarmChanges = &alarmChanges;
        turn.changeReports = &changeReports;
        turn.failure = failure;
        turnWatcher_(*this, turn);
    }
    // Settled after the watcher and before the health changes, so each callback sees this cycle's
    // record and outcome.
    settleReadBacks(completed, failure);
    // UnitHealth decides from this outcome and its start time whether the unit went offline or
    // came back; only a transition is published.
    const UnitHealth::Change change = health_.cycleEnded(completed, started);
    if (change == UnitHealth::Change::WentOffline) {
        ++working_.disconnections;
    }
    publishAvailability(change);
    publishStatistics();
}

int SiteUnit::write(ModbusTransport& transport, const RegisterWrite& request,
                    const std::function<bool()>& stopped, int retries)
{
    CountingTransport counted(transport, working_);
    RetryingTransport retrying(counted, retries, stopped);
    const auto failuresBefore = controller_->failures();
    // Request data: the address, then the value or values, 16-bit words in
    // this processor's byte order.
    std::vector<std::uint16_t> words;
    // The address is truncated to 16 bits, like each value.
    words.push_back(static_cast<std::uint16_t>(request.address));
    words.insert(words.end(), request.values.begin(), request.values.end());
    const int code = request.isMultiple() ? kWriteRegisters : kWriteRegister;
    int unused = 0;
    // The length is in bytes, two per word: an address and three values give 8 bytes.
    device_->DeviceIoControl(code, words.data(), static_cast<int>(words.size() * 2), nullptr, 0,
                             unused);
    while (!stopped() && controller_->runNext(retrying)) {
    }
    working_.retries += retrying.retries();
    // Dropped whatever the outcome, so no request left over from this write is sent by the next
    // poll.
    controller_->dropPending();
    // The device sees only that the write failed; the wire says why.
    writeFailed_ = controller_->failures() > failuresBefore;
    if (writeFailed_) {
        writeFailure_ = retrying.lastFailure();
    }
    // If the device returns anything other than exactly one 32-bit result, the answer is
    // kWriteNoAnswer.
    std::int32_t result = kWriteNoAnswer;
    int length = 0;
    device_->DeviceIoControl(kWriteResult, nullptr, 0, &result, sizeof result, length);
    publishStatistics();
    return length == static_cast<int>(sizeof result) ? result : kWriteNoAnswer;
}

bool SiteUnit::loadFromCache(const std::vector<unsigned char>& record,
                             SystemClock::time_point completedAt,
                             const std::vector<ActiveAlarm>& keptAlarms)
{
    controller_->holdHistory(true);
    const bool loaded = device_->LoadFromCache(record.data(), static_cast<int>(record.size()));
    controller_->holdHistory(false);
    if (loaded) {
        // The device's own baseline of change reports is now the stored
        // values; the reports themselves were sent when they were live.
        controller_->takeChangeReports();
        const Restored restored{record, keptAlarms};
        // With restored set, publishCompletion announces only CycleCompleted and leaves out the
        // alarm and change events.
        publishCompletion(completedAt, controller_->takeAlarmChanges(), {}, &restored);
        if (turnWatcher_) {
            Turn turn;
            turn.kind = Turn::Kind::Restored;
            turnWatcher_(*this, turn);
        }
    }
    return loaded;
}

std::string SiteUnit::documentText()
{
    return documentTextOf(*device_);
}

SiteEvent SiteUnit::event(SiteEventKind kind) const
{
    SiteEvent made;
    made.kind = kind;
    made.dataId = layout_.dataId;
    made.unitName = layout_.name;
    made.time = SystemClock::now();
    made.snapshot = current_;
    return made;
}

void SiteUnit::addDocumentAlarmChanges(const std::string& document,
                                       std::vector<AlarmChange>& changes)
{
    // A document without an AlertArray object adds no change.
    const Json::Value alerts = parseJsonText(document)[kAlertArrayMember];
    if (!alerts.isObject()) {
        return;
    }
    for (const UnitAlarmEntry& alarm : unitAlarmList()) {
        const Json::Value& flag = alerts[alarm.key];
        if (!flag.isBool()) {
            continue;
        }
        // Each known alarm starts as false: a flag first seen true raises it, one first seen false
        // is no change. A flag that is not a boolean is skipped and keeps its last state.
        bool& known = documentAlarms_[alarm.key];
        if (flag.asBool() != known) {
            known = flag.asBool();
            AlarmChange change;
            change.raised = known;
            change.id = alarm.id;
            change.name = alarm.key;
            changes.push_back(change);
        }
    }
}

void SiteUnit::publishCompletion(SystemClock::time_point completedAt,
                                 std::vector<AlarmChange> alarmChanges,
                                 const std::vector<ChangeReport>& changeReports,
                                 const Restored* restored)
{
    // Copies the current snapshot, so fields this cycle does not touch carry over.
    auto next = std::make_shared<UnitSnapshot>(*current_);
    next->document = documentText();
    next->record = controller_->lastRecord();
    if (restored != nullptr) {
        // The device stamped the restored record with the time of now.
        next->record = restored->record;
        next->document = withUpdateTime(next->document, completedAt);
    }
    if (alarmsFromDocument_) {
        addDocumentAlarmChanges(next->document, alarmChanges);
    }
    // Since when each alarm cleared now had been active, for its event.
    std::map<std::string, SystemClock::time_point> clearedSince;
    for (const AlarmChange& change : alarmChanges) {
        if (!change.raised) {
            const auto active = alarms_.find(change.id);
            // A cleared alarm that was not held as active is given the completion time as its
            // start.
            clearedSince[change.id] = active == alarms_.end() ? completedAt : active->second.since;
            alarms_.erase(change.id);
            continue;
        }
        ActiveAlarm active{change.id, change.name, completedAt, change.value, change.limit};
        // A restored raised alarm keeps the start time of the kept alarm with the same id; if
        // several match, the last one wins.
        if (restored != nullptr) {
            for (const ActiveAlarm& kept : restored->keptAlarms) {
                if (kept.id == change.id) {
                    active.since = kept.since;
                }
            }
        }
        // An alarm raised again replaces its entry, and its start time becomes this completion
        // unless it was restored.
        alarms_[change.id] = active;
    }
    next->alarms.clear();
    // Rebuilt from alarms_ in the map's key order, so the snapshot lists alarms by id.
    for (const auto& entry : alarms_) {
        next->alarms.push_back(entry.second);
    }
    next->completedAt = completedAt;
    // Only the stored record itself: the first reply after it is live.
    next->fromHistory = restored != nullptr;
    // Online means a live reply since the start.
    next->online = restored == nullptr || current_->online;
    next->completedCycles = static_cast<long>(working_.completedCycles);
    publish(next);
    // Kept only on live changes; a restore does not write its alarms back.
    if (restored == nullptr && !alarmChanges.empty() && alarmKeeper_) {
        alarmKeeper_(next->alarms);
    }

    if (!events_) {
        return;
    }
    events_(event(SiteEventKind::CycleCompleted));
    if (restored != nullptr) {
        return;  // announced when they were live
    }
    for (const AlarmChange& change : alarmChanges) {
        SiteEvent alarm = event(change.raised ? SiteEventKind::AlarmRaised
                                              : SiteEventKind::AlarmCleared);
        alarm.time = completedAt;
        // A raised alarm starts now; a cleared one carries when it had been raised.
        alarm.since = change.raised ? completedAt : clearedSince[change.id];
        alarm.alarmId = change.id;
        alarm.alarmName = change.name;
        alarm.detail = change.detail;
        events_(alarm);
    }
    for (const ChangeReport& report : changeReports) {
        SiteEvent changed = event(SiteEventKind::ChangeReport);
        changed.time = completedAt;
        changed.signalId = report.signalId;
        changed.signalName = report.name;
        changed.value = report.value;
        events_(changed);
    }
}

void SiteUnit::publishAvailability(UnitHealth::Change change)
{
    // No transition means no snapshot and no event.
    if (change == UnitHealth::Change::None) {
        return;
    }
    auto next = std::make_shared<UnitSnapshot>(*current_);
    next->online = change == UnitHealth::Change::CameBack;
    if (availabilityKeeper_) {
        // Going offline passes along the controller's last failure; coming back passes an empty
        // text.
        availabilityKeeper_(next->online, next->online ? std::string() : controller_->lastFailure());
    }
    publish(next);
    if (events_) {
        SiteEvent announced = event(next->online ? SiteEventKind::UnitConnected
                                                 : SiteEventKind::UnitDisconnected);
        if (!next->online) {
            announced.detail = controller_->lastFailure();
        }
        events_(announced);
    }
}

void SiteUnit::publish(UnitSnapshotPtr snapshot)
{
    // current_ stays the base that the next publish copies; the board gets the same snapshot.
    current_ = snapshot;
    board_->pin(std::move(snapshot));
}

// Pinned after every cycle, interrupted ones included, and after each write, so the wire counts
// stay current.
void SiteUnit::publishStatistics() { board_->pin(working_); }
