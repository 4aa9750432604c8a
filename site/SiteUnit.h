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
#include "wire/RetryingTransport.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class LoadedPlugin;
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
    // completes or fails, or `stopped` says so (the request in flight ends
    // first; a cycle cut short so is interrupted, not failed). A request
    // that timed out or got a malformed reply is sent again up to
    // `retries` times. Returns true when the cycle completed.
    bool poll(ModbusTransport& transport, const std::function<bool()>& stopped, int retries = 0);
    bool poll(ModbusTransport& transport, const std::atomic<bool>& stop, int retries = 0)
    {
        return poll(transport, [&stop] { return stop.load(); }, retries);
    }

    // What a watcher on the line thread is told as each cycle ends, and
    // when a stored record was taken back (a console that prints each
    // cycle as it ends, the one-unit run's).
    struct Turn {
        enum class Kind { Restored, Completed, Failed, Interrupted };
        Kind kind = Kind::Completed;
        long cycle = 0;  // cycles so far, completed or failed
        const std::vector<AlarmChange>* alarmChanges = nullptr;
        const std::vector<ChangeReport>* changeReports = nullptr;
        // A failed cycle: "read 5 of 14, function 3 start 22 count 6,
        // slave 1: timeout (3 tries)", or that the device asked for nothing.
        std::string failure;
    };
    using TurnWatcher = std::function<void(SiteUnit& unit, const Turn& turn)>;
    void setTurnWatcher(TurnWatcher watcher) { turnWatcher_ = std::move(watcher); }

    // For a watcher on the line thread, or anyone once the line has
    // stopped: the device, its controller and the unit's own counts.
    SPModbus& device() { return *device_; }
    UnitController& controller() { return *controller_; }
    const UnitStatistics& counts() const { return working_; }
    // The request of the last write that failed on the wire, null when it
    // did not (line thread).
    const FailedRequest* lastWriteFailure() const
    {
        return writeFailed_ ? &writeFailure_ : nullptr;
    }
    // Line thread: a register write; the device's result (1, 3 or -1).
    int write(ModbusTransport& transport, const RegisterWrite& request,
              const std::function<bool()>& stopped, int retries = 0);
    int write(ModbusTransport& transport, const RegisterWrite& request,
              const std::atomic<bool>& stop, int retries = 0)
    {
        return write(transport, request, [&stop] { return stop.load(); }, retries);
    }
    // Line thread, after an acknowledged write: `told` hears what the next
    // cycle read at the written registers once it ends (failed, it is not
    // confirmed), or that the unit stopped before one.
    void expectReadBack(const RegisterWrite& request, ReadBackCallback told);
    // The line has stopped: what still waits for a read-back is told so.
    void endReadBacks();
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
    enum class CycleEnd { Completed, Failed, Interrupted };
    void cycleEnded(CycleEnd end, std::chrono::steady_clock::time_point started,
                    const std::vector<AlarmChange>& alarmChanges,
                    const std::vector<ChangeReport>& changeReports, const std::string& failure);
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
    TurnWatcher turnWatcher_;
    // Reads of a completed cycle, once one completed (the chain's length).
    std::size_t readsPerCycle_ = 0;
    FailedRequest writeFailure_;
    bool writeFailed_ = false;
    struct PendingReadBack {
        RegisterWrite request;
        ReadBackCallback told;
    };
    std::vector<PendingReadBack> readBacks_;
    void settleReadBacks(bool completed, const std::string& failure);
    std::shared_ptr<UnitBoard> board_;
};
