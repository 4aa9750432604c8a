/*
 * Collects history records, active-alarm lists and write-attempt audits from any thread in one
 * deque, which a single writer thread that owns the HistoryStore drains. The writer takes either
 * one alarm list or one audit, or up to kBatch records in a row, and writes them. When the store
 * is locked it keeps the batch and tries again every 200 ms. Tickets from post() and settled_ let
 * a caller wait for its record with waitSettled(). At destruction a locked batch gets
 * kTriesAtTheEnd more tries; after that everything left is counted as lost and every waiter is
 * woken.
 */
#include "site/HistoryBacklog.h"

#include "host/WholeText.h"
#include "site/HistoryStore.h"
#include "site/UnitBoard.h"
#include "wire/HostError.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace {
// Tries of the last records at the end, each waiting the busy time-out.
constexpr int kTriesAtTheEnd = 2;
}  // namespace

HistoryBacklog::HistoryBacklog(const std::string& path, std::ostream& diagnostics)
    : diagnostics_(diagnostics), store_(std::make_unique<HistoryStore>(path))
{
    // A damaged store is said now, not at the first write or read.
    store_->checkIntact();
    // Started last, after the store is opened and checked, since run() uses store_ at once.
    thread_ = std::thread([this] { run(); });
}

HistoryBacklog::~HistoryBacklog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    // Joined in the body, so the writer's last drain ends before store_ is destroyed after the
    // body.
    thread_.join();
}

std::uint64_t HistoryBacklog::post(const std::shared_ptr<HistoryUnit>& unit,
                                   std::int64_t completedMs, const unsigned char* record,
                                   std::size_t length)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only records count towards this kLimit; alarm lists do not, and audits have their own
        // bound.
        if (waitingRecords_ < kLimit) {
            Waiting next;
            next.unit = unit;
            next.completedMs = completedMs;
            next.record.assign(record, record + length);
            // Tickets rise by one per accepted record; a refused record gets 0, for which
            // waitSettled returns true at once.
            next.ticket = ++posted_;
            waiting_.push_back(std::move(next));
            ++waitingRecords_;
            ready_.notify_one();
            return posted_;
        }
    }
    // The lock is dropped and taken again because recordsLost takes mutex_ itself.
    std::string locked;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        locked = lockedBecause_;
    }
    recordsLost(*unit, 1,
                locked + "; " + std::to_string(kLimit) +
                    " records already wait for it, so this one is dropped");
    return 0;
}

bool HistoryBacklog::waitSettled(std::uint64_t ticket, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // settled_ only grows, so a ticket once reached stays settled.
    return settledChanged_.wait_for(lock, limit, [&] { return settled_ >= ticket; });
}

void HistoryBacklog::keepAlarms(const std::shared_ptr<HistoryUnit>& unit,
                                std::vector<ActiveAlarm> alarms)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the newest list counts: one waiting per unit at most.
        for (Waiting& waiting : waiting_) {
            // Replaced in place, so one list per unit waits and keeps its place in the queue.
            if (waiting.alarms && waiting.unit == unit) {
                waiting.active = std::move(alarms);
                return;
            }
        }
        Waiting next;
        next.unit = unit;
        next.alarms = true;
        next.active = std::move(alarms);
        waiting_.push_back(std::move(next));
    }
    // No record count changes for alarm lists.
    ready_.notify_one();
}

void HistoryBacklog::keepWriteAudit(const WriteAuditEntry& entry)
{
    bool sayDropped = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto waiting = auditWaiting_.find(entry.attempt);
        if (waiting != auditWaiting_.end()) {
            *waiting->second = entry;
            return;
        }
        if (auditWaiting_.size() >= kLimit) {
            // Every drop is counted, but only the first one prints.
            sayDropped = auditDropped_++ == 0;
        } else {
            Waiting next;
            next.audit = std::make_shared<WriteAuditEntry>(entry);
            auditWaiting_[entry.attempt] = next.audit;
            waiting_.push_back(std::move(next));
        }
    }
    if (sayDropped) {
        WholeText(diagnostics_) << "history: " << kLimit
                                << " write attempts already wait for the store; further ones "
                                   "are printed but not stored until it takes them\n";
        return;
    }
    ready_.notify_one();
}

bool HistoryBacklog::writeAudit(const WriteAuditEntry& entry, std::string& error)
{
    // The row from the first insert is kept, so later states of the attempt update that row.
    const auto row = auditRows_.find(entry.attempt);
    bool written = false;
    try {
        if (row == auditRows_.end()) {
            std::int64_t rowId = 0;
            written = store_->insertWriteAudit(entry, rowId, error);
            if (written) {
                auditRows_[entry.attempt] = rowId;
            }
        } else {
            written = store_->updateWriteAudit(row->second, entry, error);
        }
        if (!written && store_->lastWriteWasLocked()) {
            // Returns before the cleanup and the message, so the retry repeats the same insert or
            // update.
            return false;
        }
    } catch (const HostError& failure) {
        written = false;
        error = failure.what();
    }
    if (writeOutcomeIsFinal(entry.outcome)) {
        // A final outcome forgets the row even when the write failed, so ended attempts do not
        // pile up in the map.
        auditRows_.erase(entry.attempt);
    }
    // Speaks only on a change: a failure while all was well, or a success while failing.
    if (written == auditFailing_) {
        auditFailing_ = !written;
        WholeText(diagnostics_)
            << (written ? "history: write attempts are stored again\n"
                        : "history: cannot store the audit of write attempts (" + error +
                              "); they are still printed, polling goes on\n");
    }
    return true;
}

void HistoryBacklog::recordsLost(HistoryUnit& unit, std::size_t count, const std::string& error)
{
    // Counted on every loss, though the message is said once per outage.
    unit.board->countHistory(0, count);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unit.recordsFailing) {
            return;  // once until it works again
        }
        unit.recordsFailing = true;
    }
    WholeText(diagnostics_) << unit.label << ": cannot write history: " << error
                            << "; records are counted as lost until it can be written again, "
                               "polling goes on\n";
}

bool HistoryBacklog::write(std::vector<Waiting>& batch, std::string& error)
{
    // run() always takes an audit or alarm list alone, so such a batch has one entry.
    if (batch.front().audit) {
        return writeAudit(*batch.front().audit, error);
    }
    if (batch.front().alarms) {
        HistoryUnit& unit = *batch.front().unit;
        const bool kept = store_->keepActiveAlarms(unit.dataId, batch.front().active, error);
        // Locked: run() tries again later; other failures are said once per unit and the entry is
        // done.
        if (!kept && store_->lastWriteWasLocked()) {
            return false;
        }
        bool say = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            say = !kept && !unit.alarmsFailing;
            unit.alarmsFailing = !kept;
        }
        if (say) {
            WholeText(diagnostics_)
                << unit.label << ": cannot keep the active alarms in the history (" << error
                << "); after a restart they are shown since the time of the stored record\n";
        }
        return true;
    }
    // The whole batch is one transaction; the first failure stops the appends and the rollback
    // undoes the earlier ones.
    bool written = store_->begin(error);
    for (const Waiting& record : batch) {
        if (!written) {
            break;
        }
        written = store_->append(record.unit->dataId, record.completedMs, record.record.data(),
                                 record.record.size(), error);
    }
    written = written && store_->commit(error);
    if (!written) {
        // Taken before the rollback, since it belongs to the failed write.
        const bool locked = store_->lastWriteWasLocked();
        store_->rollback();
        if (locked) {
            return false;
        }
    }
    // E.g. 300 records of unit A and 200 of B add 300 and 200 on their boards, as written or as
    // lost.
    std::map<HistoryUnit*, std::size_t> counts;
    for (const Waiting& record : batch) {
        ++counts[record.unit.get()];
    }
    for (const auto& [unit, count] : counts) {
        if (!written) {
            recordsLost(*unit, count, error);
            continue;
        }
        unit->board->countHistory(count, 0);
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read and reset under the lock, because recordsLost sets it from posting threads.
            again = unit->recordsFailing;
            unit->recordsFailing = false;
        }
        if (again) {
            WholeText(diagnostics_) << unit->label << ": history is written again\n";
        }
    }
    return true;
}

void HistoryBacklog::run()
{
    int triesAtTheEnd = 0;
    bool waitSaid = false;
    std::string lastError;
    std::vector<Waiting> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A batch kept after a locked write is tried again before anything new is taken.
            if (batch.empty()) {
                ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (waiting_.empty()) {
                    // Stopping with nothing waiting ends the thread here, with no loss report.
                    return;
                }
                // One alarm list or write attempt, or the records before
                // the next one.
                const bool single = waiting_.front().alarms || waiting_.front().audit;
                // E.g. with records R1 and R2, then an alarm list, then R3 waiting, this round
                // takes R1 and R2 and the next round takes the list alone.
                do {
                    if (waiting_.front().audit) {
                        // Taken: a later change of it waits anew.
                        auditWaiting_.erase(waiting_.front().audit->attempt);
                    }
                    batch.push_back(std::move(waiting_.front()));
                    waiting_.pop_front();
                } while (!single && batch.size() < kBatch && !waiting_.empty() &&
                         !waiting_.front().alarms && !waiting_.front().audit);
            } else if (stopping_ && triesAtTheEnd >= kTriesAtTheEnd) {
                // While stopping, a kept batch ends the loop only after kTriesAtTheEnd failed
                // tries.
                break;
            }
        }
        std::string error;
        if (write(batch, error)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lockedBecause_.clear();
                // Only record batches leave the record count.
                waitingRecords_ -=
                    batch.front().alarms || batch.front().audit ? 0 : batch.size();
                // Records wait in the order of their tickets.
                settled_ = std::max(settled_, batch.back().ticket);
                batch.clear();
            }
            // notify_all, since several posters may be waiting on different tickets.
            settledChanged_.notify_all();
            continue;
        }
        // Locked by another program (the write waited its busy time-out):
        // tried again after a pause; at the end only a few times.
        lastError = error;
        // Said once for the whole run.
        if (!waitSaid) {
            waitSaid = true;
            WholeText(diagnostics_) << "history: records wait on their own thread: " << error
                                    << "; polling goes on\n";
        }
        std::unique_lock<std::mutex> lock(mutex_);
        lockedBecause_ = error;
        if (stopping_) {
            // No pause while stopping; each locked try, which already waited the busy time-out,
            // counts towards the end.
            ++triesAtTheEnd;
        } else {
            // Pauses 200 ms, cut short by stopping.
            ready_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
        }
    }
    // Still locked at the end: what waits is lost, and counted so.
    std::map<HistoryUnit*, std::size_t> lost;
    std::size_t records = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kept batch plus everything still queued; alarm lists among them are dropped without
        // a count.
        for (Waiting& waiting : waiting_) {
            batch.push_back(std::move(waiting));
        }
        waiting_.clear();
        auditWaiting_.clear();
    }
    std::size_t attempts = 0;
    for (const Waiting& waiting : batch) {
        if (waiting.audit) {
            ++attempts;
        } else if (!waiting.alarms) {
            ++lost[waiting.unit.get()];
            ++records;
        }
    }
    for (const auto& [unit, count] : lost) {
        unit->board->countHistory(0, count);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every ticket handed out counts as settled, so no waitSettled caller waits out its limit.
        settled_ = posted_;
    }
    settledChanged_.notify_all();
    WholeText(diagnostics_) << "history: " << records
                            << " records waiting for the store are lost: " << lastError << "\n";
    if (attempts > 0) {
        WholeText(diagnostics_) << "history: " << attempts
                                << " changes of write attempts waiting for the store are not "
                                   "stored (they were printed): "
                                << lastError << "\n";
    }
}
