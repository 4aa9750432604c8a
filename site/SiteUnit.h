#pragma once
// One unit of a site: its device, its controller, its health and counts.
// Everything here is called only from the unit's line thread; others read
// its board.

#include "site/RegisterWrite.h"
#include "site/SiteEvent.h"
#include "site/SiteLayout.h"
#include "site/UnitBoard.h"
#include "site/UnitController.h"
#include "site/UnitHealth.h"
#include "site/UnitSnapshot.h"
#include "site/UnitStatistics.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class LoadedPlugin;
class ModbusTransport;
class SPModbus;

class SiteUnit {
public:
    using EventSink = std::function<void(const SiteEvent&)>;

    // Creates and configures the device (in the unit's working directory,
    // restoring the current one after). Call from one thread at a time.
    // Throws InputError naming the unit when the device refuses it.
    // `labelErrors`: errors name the unit ("unit 3 (west): ..."); off for
    // a one-unit run, whose errors stay as the plain host words them.
    SiteUnit(const UnitLayout& layout, const LoadedPlugin& plugin, std::ostream& trace,
             bool traceOn, bool labelErrors = true);
    ~SiteUnit();

    const UnitLayout& layout() const { return layout_; }
    unsigned int dataId() const { return layout_.dataId; }

    void setEventSink(EventSink sink) { events_ = std::move(sink); }
    // `store` is handed each record the device saves; the history writer
    // counts them written or lost on the unit's board.
    using HistoryWriter = std::function<void(std::chrono::system_clock::time_point completedAt,
                                             const unsigned char* record, unsigned int length)>;
    void setHistoryWriter(HistoryWriter writer);
    // `keep` is given the unit's active alarms whenever they change after a
    // live reply, so a restart can tell them from new ones.
    using AlarmKeeper = std::function<void(const std::vector<ActiveAlarm>& active)>;
    void setAlarmKeeper(AlarmKeeper keep) { alarmKeeper_ = std::move(keep); }
    // `keep` is told when the unit goes offline (with its last failure) or
    // comes back, before anyone else hears of it: whoever acts on the
    // announcement finds the unit's line already knowing.
    using AvailabilityKeeper = std::function<void(bool online, const std::string& lastFailure)>;
    void setAvailabilityKeeper(AvailabilityKeeper keep) { availabilityKeeper_ = std::move(keep); }

    // Line thread: one poll cycle, request after request, until it
    // completes or fails, or `stop` is set (the request in flight ends first).
    // A request that timed out or got a malformed reply is sent again up
    // to `retries` times. Returns true when the cycle completed.
    bool poll(ModbusTransport& transport, const std::atomic<bool>& stop, int retries = 0);

    // For a caller that runs the unit's cycles with a loop of its own on
    // the unit's thread (the one-unit run): the device and its controller,
    // and what poll() does once a cycle has ended, given the alarm changes
    // and change reports the caller took from the controller.
    enum class CycleEnd { Completed, Failed, Interrupted };
    // Its requests are to be counted by a CountingTransport on `counts()`,
    // its retries added to counts().retries before the cycle's end is told.
    SPModbus& device() { return *device_; }
    UnitController& controller() { return *controller_; }
    UnitStatistics& counts() { return working_; }
    void cycleEnded(CycleEnd end, std::chrono::steady_clock::time_point started,
                    const std::vector<AlarmChange>& alarmChanges,
                    const std::vector<ChangeReport>& changeReports);
    // Line thread: a register write; the device's result (1, 3 or -1).
    int write(ModbusTransport& transport, const RegisterWrite& request,
              const std::atomic<bool>& stop, int retries = 0);
    // Line thread (or before it starts): hands a stored record back to the
    // device, which completes a cycle on it without storing it again. The
    // snapshot is marked as from the history, the unit stays offline, and
    // no alarm or change report is announced: what the record holds was
    // announced when it was live. Its active alarms keep the "since" of
    // `keptAlarms` (the ones kept before the restart), else its own time.
    bool loadFromCache(const std::vector<unsigned char>& record,
                       std::chrono::system_clock::time_point completedAt,
                       const std::vector<ActiveAlarm>& keptAlarms = {});
    // "unit 3 (west)", for messages.
    std::string label() const;
    // The warning that the unit runs without its signal definitions (mode 1
    // with no file, or with a YAML one that is not read); empty when it has them.
    const std::string& definitionWarning() const { return definitionWarning_; }
    // Why the last cycle failed.
    const std::string& lastFailure() const;

    UnitHealth& health() { return health_; }

    // Link errors (not connected, connection lost) counted so far.
    std::size_t linkErrors() const { return working_.linkErrors; }

    // What other threads may read, through the site.
    const std::shared_ptr<UnitBoard>& board() const { return board_; }

private:
    std::string documentText();
    // A record taken back from the history, and the alarms kept with it.
    struct Restored {
        const std::vector<unsigned char>& record;
        const std::vector<ActiveAlarm>& keptAlarms;
    };
    // After a completed cycle: new snapshot, alarm and change events.
    // `restored`: the record restored from the history, whose time is shown.
    void publishCompletion(std::chrono::system_clock::time_point completedAt,
                           std::vector<AlarmChange> alarmChanges,
                           const std::vector<ChangeReport>& changeReports,
                           const Restored* restored = nullptr);
    // In the modes whose device reports none of the unit's own alarms, their
    // changes as the document's "AlertArray" shows them.
    void addDocumentAlarmChanges(const std::string& document,
                                 std::vector<AlarmChange>& changes);
    void publishAvailability(UnitHealth::Change change);
    void publishStatistics();
    void publish(UnitSnapshotPtr snapshot);
    SiteEvent event(SiteEventKind kind) const;

    UnitLayout layout_;
    std::string definitionWarning_;

    UnitStatistics working_;  // line thread's own counts
    std::shared_ptr<UnitController> controller_;
    std::unique_ptr<SPModbus> device_;
    UnitHealth health_;
    EventSink events_;
    std::map<std::string, ActiveAlarm> alarms_;
    AlarmKeeper alarmKeeper_;
    AvailabilityKeeper availabilityKeeper_;
    // Whether the unit's own alarms are read from the document (modes
    // other than 1), and their last states there by key.
    bool alarmsFromDocument_ = false;
    std::map<std::string, bool> documentAlarms_;
    UnitSnapshotPtr current_;  // line thread's latest
    std::shared_ptr<UnitBoard> board_;
};
