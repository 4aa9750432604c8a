/*
 * Keeps write attempts under one mutex: open ones in a map by attempt number, ended ones in a
 * bounded deque. begin numbers an attempt, and refused, answered and readBack all funnel into
 * change. change updates the open entry, hands each new state to the store sink while still
 * locked, and moves the entry to the ended list once its outcome is final. The console line is
 * written from a copy after the lock is released.
 */
#include "site/WriteAuditTrail.h"

#include "host/WholeText.h"

#include <algorithm>
#include <chrono>

void WriteAuditTrail::setStore(StoreSink store)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = std::move(store);
}

std::uint64_t WriteAuditTrail::begin(WriteAuditEntry entry)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbers start at 1 and grow through the run. The outcome is forced to Waiting whatever
        // the caller set, so tell prints nothing here, and a refusal arrives through refused.
        entry.attempt = ++last_;
        if (entry.askedAt == std::chrono::system_clock::time_point{}) {
            entry.askedAt = std::chrono::system_clock::now();
        }
        entry.outcome = WriteOutcome::Waiting;
        open_[entry.attempt] = entry;
        if (store_) {
            store_(entry);  // under the lock: the store sees the changes in order
        }
    }
    tell(entry);
    return entry.attempt;
}

void WriteAuditTrail::refused(std::uint64_t attempt, const std::string& reason)
{
    change(attempt, WriteOutcome::Refused, reason);
}

void WriteAuditTrail::answered(std::uint64_t attempt, int result)
{
    switch (result) {
    case kWriteAcknowledged: change(attempt, WriteOutcome::Acknowledged, ""); break;
    case kWriteNotSent:
        change(attempt, WriteOutcome::Refused,
               "not sent: the unit was announced disconnected while the write waited");
        break;
    // Any other result code counts as not acknowledged, with writeResultWords as its reason.
    default: change(attempt, WriteOutcome::NotAcknowledged, writeResultWords(result)); break;
    }
}

void WriteAuditTrail::readBack(std::uint64_t attempt, const ReadBack& back)
{
    change(attempt, back.confirmed ? WriteOutcome::Confirmed : WriteOutcome::NotConfirmed,
           back.reason);
}

void WriteAuditTrail::change(std::uint64_t attempt, WriteOutcome outcome,
                             const std::string& reason)
{
    WriteAuditEntry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto open = open_.find(attempt);
        // An attempt already ended, or never begun, is left alone, so a late answer after a
        // refusal changes nothing.
        if (open == open_.end()) {
            return;  // ended already
        }
        WriteAuditEntry& changing = open->second;
        const auto now = std::chrono::system_clock::now();
        // answeredAt is stamped only on the first answer out of Waiting; a later read-back keeps
        // it.
        if (changing.outcome == WriteOutcome::Waiting &&
            (outcome == WriteOutcome::Acknowledged || outcome == WriteOutcome::NotAcknowledged)) {
            changing.answeredAt = now;
        }
        changing.outcome = outcome;
        changing.reason = reason;
        if (writeOutcomeIsFinal(outcome)) {
            changing.endedAt = now;
        }
        entry = changing;
        if (store_) {
            store_(entry);
        }
        if (writeOutcomeIsFinal(outcome)) {
            ended_.push_back(changing);
            open_.erase(open);
            // Keeps the kEndedKept latest ended attempts; open ones are never dropped here.
            while (ended_.size() > kEndedKept) {
                ended_.pop_front();
            }
        }
    }
    tell(entry);
}

void WriteAuditTrail::tell(const WriteAuditEntry& entry)
{
    if (console_ != nullptr && writeOutcomeIsFinal(entry.outcome)) {
        WholeText(*console_) << auditLine(entry) << "\n";
    }
}

std::vector<WriteAuditEntry> WriteAuditTrail::recent(std::size_t limit) const
{
    std::vector<WriteAuditEntry> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& open : open_) {
            all.push_back(open.second);
        }
        all.insert(all.end(), ended_.begin(), ended_.end());
    }
    // Attempt numbers are unique across the open and ended entries, so sorting on them alone puts
    // the newest first.
    std::sort(all.begin(), all.end(), [](const WriteAuditEntry& a, const WriteAuditEntry& b) {
        return a.attempt > b.attempt;
    });
    if (all.size() > limit) {
        all.resize(limit);
    }
    return all;
}
