#pragma once
// The one connection that writes a site's history, on a thread of its own:
// every line hands its records (and its units' active alarms) here instead
// of opening the store itself, so a site of thousands of lines holds the
// store's files open once, and a store locked by another program never
// holds up a line. Records wait in a queue bounded at kLimit; one beyond it
// is refused at once and counted as not stored. The writer counts each
// unit's records written and lost on the unit's board, and says once per
// unit when its records cannot be written, and when they can again.

#include "site/UnitSnapshot.h"
#include "site/WriteAudit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

class HistoryStore;
class UnitBoard;

// One unit as the writer sees it: where its counts go, and its name for
// messages.
struct HistoryUnit {
    HistoryUnit(unsigned int dataId, std::string label, std::shared_ptr<UnitBoard> board)
        : dataId(dataId), label(std::move(label)), board(std::move(board))
    {
    }
    const unsigned int dataId;
    const std::string label;
    const std::shared_ptr<UnitBoard> board;
    // Under the writer's lock: a failure was said and has not ended yet.
    bool recordsFailing = false;
    bool alarmsFailing = false;
};

class HistoryBacklog {
public:
    static constexpr std::size_t kLimit = 10000;
    // Most records written in one transaction.
    static constexpr std::size_t kBatch = 500;

    // Opens the writing connection now, so a store that cannot be opened or
    // written is refused at start (throws InputError saying why).
    HistoryBacklog(const std::string& path, std::ostream& diagnostics);
    // Writes what waits (while the store lets it, within a few busy
    // time-outs), counts what could not be written as lost, and joins.
    ~HistoryBacklog();
    HistoryBacklog(const HistoryBacklog&) = delete;
    HistoryBacklog& operator=(const HistoryBacklog&) = delete;

    // Any thread. A record refused because kLimit already wait is counted
    // as lost at once (ticket 0); else its ticket for waitSettled().
    std::uint64_t post(const std::shared_ptr<HistoryUnit>& unit, std::int64_t completedMs,
                       const unsigned char* record, std::size_t length);
    // Waits until the record of `ticket` is written or counted as lost, or
    // `limit` passes; true when it was settled.
    bool waitSettled(std::uint64_t ticket, std::chrono::milliseconds limit);
    // Any thread: the unit's active alarms now (replacing the ones kept).
    void keepAlarms(const std::shared_ptr<HistoryUnit>& unit, std::vector<ActiveAlarm> alarms);
    // Any thread: a write attempt as it stands now (WriteAuditTrail.h); a
    // newer state of an attempt still waiting replaces the older one. At
    // most kLimit attempts wait; one beyond is not stored (said once,
    // counted in the message), as a flood of commands must not fill memory.
    void keepWriteAudit(const WriteAuditEntry& entry);

private:
    struct Waiting {
        std::shared_ptr<HistoryUnit> unit;
        std::int64_t completedMs = 0;
        std::vector<unsigned char> record;
        bool alarms = false;  // an alarm replacement, not a record
        std::shared_ptr<WriteAuditEntry> audit;  // a write attempt, not a record
        std::uint64_t ticket = 0;  // of a record
        std::vector<ActiveAlarm> active;
    };
    void run();
    // Writes `batch` in one transaction; false (with `error`) when the
    // store is locked and the batch is to be tried again.
    bool write(std::vector<Waiting>& batch, std::string& error);
    void recordsLost(HistoryUnit& unit, std::size_t count, const std::string& error);
    // False when the store is locked and it is to be tried again.
    bool writeAudit(const WriteAuditEntry& entry, std::string& error);

    std::ostream& diagnostics_;
    std::unique_ptr<HistoryStore> store_;  // the writer thread's once started
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable settledChanged_;
    std::uint64_t posted_ = 0;   // tickets handed out
    std::uint64_t settled_ = 0;  // records up to this ticket written or lost
    std::deque<Waiting> waiting_;
    std::size_t waitingRecords_ = 0;
    std::string lockedBecause_;  // while records wait for a locked store
    // The writer thread's own: the store's row of each attempt not yet ended.
    std::map<std::uint64_t, std::int64_t> auditRows_;
    bool auditFailing_ = false;  // said once until it works again
    // Under the lock: the attempts waiting, by number, to bring up to date.
    std::map<std::uint64_t, std::shared_ptr<WriteAuditEntry>> auditWaiting_;
    std::size_t auditDropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
