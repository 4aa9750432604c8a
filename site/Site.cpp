/*
 * Owns the running site: one LineWorker per layout line, each carrying its SiteUnits, plus the
 * optional history store, event numbering and write audit. Maps guarded by mutex_ (unit boards,
 * each unit's line, line boards) let other threads read snapshots and statistics and route writes.
 * start() restores units from the history before any line runs. reload() builds every replacement
 * before it swaps anything. stop() winds the lines down before closing the stores they use.
 */
#include "site/Site.h"

#include "site/EventNumbers.h"
#include "site/HistoryBacklog.h"
#include "site/HistoryPruner.h"
#include "site/HistoryStore.h"
#include "site/LineWorker.h"
#include "site/SiteUnit.h"
#include "site/SqliteHandle.h"
#include "site/WritableRange.h"
#include "site/WriteAuditTrail.h"
#include "wire/HostError.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <iomanip>
#include <sstream>

namespace {

// How many of a unit's newest rows are tried for one of the right length.
constexpr int kRestoreCandidates = 10;

// Milliseconds are cut to whole seconds (1999 ms counts as 1 s) and shown in local time without a
// zone; used only to name a skipped stored record.
std::string localTimeText(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%Y-%m-%dT%H:%M:%S");
    return text.str();
}

}  // namespace

// With a history path: lock the store, open the one backlog writer, route audit entries into it,
// then open the event numbers, whose StoreError becomes an InputError. Without one, numbers_ is a
// bare EventNumbers.
Site::Site(SiteLayout layout, LoadedPlugin plugin, SiteOptions options)
    : layout_(std::move(layout)), plugin_(std::move(plugin)), options_(options),
      audit_(std::make_shared<WriteAuditTrail>(options_.writeAudit))
{
    if (!layout_.historyPath.empty()) {
        storeLock_ = std::make_unique<HistoryStoreLock>(layout_.historyPath);
        // The one writing connection, for every line.
        backlog_ = std::make_unique<HistoryBacklog>(
            layout_.historyPath,
            options_.diagnostics != nullptr ? *options_.diagnostics : std::cerr);
        HistoryBacklog* writer = backlog_.get();
        // The lambda holds a raw pointer to the backlog; stop() clears this store before it resets
        // backlog_, so no audit entry reaches a destroyed writer.
        audit_->setStore([writer](const WriteAuditEntry& entry) { writer->keepWriteAudit(entry); });
        // After the history's own checks of the store, which say what is wrong.
        std::vector<unsigned> dataIds;
        // Every unit of every line is passed, so numbering covers the whole site.
        for (const LineLayout& line : layout_.lines) {
            for (const UnitLayout& unit : line.units) {
                dataIds.push_back(unit.dataId);
            }
        }
        try {
            numbers_ = std::make_unique<EventNumbers>(
                layout_.historyPath, dataIds,
                options_.diagnostics != nullptr ? *options_.diagnostics : std::cerr);
        } catch (const StoreError& error) {
            throw InputError(error.what());
        }
    }
    if (!numbers_) {
        numbers_ = std::make_unique<EventNumbers>();
    }
    for (const LineLayout& lineLayout : layout_.lines) {
        lines_.push_back(makeLine(lineLayout));
    }
}

// Registers the line board and each unit's board and line under mutex_, and queues each unit in
// toRestore_ so start() can load its history before the line thread runs.
std::unique_ptr<LineWorker> Site::makeLine(const LineLayout& layout)
{
    auto line = std::make_unique<LineWorker>(layout, backlog_.get());
    line->setCyclesPerUnit(options_.cyclesPerUnit);
    // Line events go out as they are; unit events pass through the event numbers first.
    line->setEventSink([this](const SiteEvent& event) { events_.publish(event); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lineBoards_[layout.name] = line->board();
    }
    for (const UnitLayout& unitLayout : layout.units) {
        auto unit = makeUnit(unitLayout);
        toRestore_.push_back(unit.get());
        std::lock_guard<std::mutex> lock(mutex_);
        boards_[unitLayout.dataId] = unit->board();
        lineOf_[unitLayout.dataId] = line.get();
        line->addUnit(std::move(unit));
    }
    return line;
}

Site::~Site() { stop(); }

std::unique_ptr<SiteUnit> Site::makeUnit(const UnitLayout& layout)
{
    auto unit = std::make_unique<SiteUnit>(layout, plugin_, *options_.trace, options_.traceOn,
                                           options_.labelUnitErrors);
    unit->setEventSink([this](const SiteEvent& event) {
        // stop() resets numbers_, so an event published after that goes out unnumbered instead of
        // through a null pointer.
        events_.publish(numbers_ ? numbers_->numbered(event) : event);
    });
    if (!options_.offlineBackoff) {
        unit->health().keepInterval();
    }
    // A site says it per unit; the one-unit run says it in its own words.
    if (options_.labelUnitErrors && options_.diagnostics != nullptr &&
        !unit->definitionWarning().empty()) {
        *options_.diagnostics << unit->label() << ": " << unit->definitionWarning() << std::endl;
    }
    return unit;
}

// Tries up to kRestoreCandidates newest rows in the order store.newest gives them. Rows of the
// wrong size are reported and skipped; the first row the unit accepts ends the search, and with
// none accepted nothing is restored.
void Site::loadFromHistory(SiteUnit& unit, HistoryStore& store)
{
    const std::vector<ActiveAlarm> kept = store.activeAlarms(unit.dataId());
    for (const StoredRecord& row : store.newest(unit.dataId(), kRestoreCandidates)) {
        if (row.record.size() != HistoryStore::kRecordSize) {
            *options_.diagnostics << unit.label() << ": the stored record of "
                                  << localTimeText(row.completedMs) << " in "
                                  << store.path() << " has " << row.record.size()
                                  << " bytes, not " << HistoryStore::kRecordSize
                                  << "; it is skipped" << std::endl;
            continue;
        }
        if (unit.loadFromCache(row.record, HistoryStore::fromMs(row.completedMs), kept)) {
            return;
        }
    }
}

// A second call does nothing. History is restored while no line thread runs, the pruner is made
// only after that, and toRestore_ is emptied in both cases.
void Site::start()
{
    if (started_) {
        return;
    }
    started_ = true;
    if (!layout_.historyPath.empty()) {
        HistoryStore store(layout_.historyPath);
        for (SiteUnit* unit : toRestore_) {
            loadFromHistory(*unit, store);
        }
        pruner_ = std::make_unique<HistoryPruner>(layout_.historyPath, layout_.keepDays);
    }
    toRestore_.clear();
    for (auto& line : lines_) {
        line->start();
    }
}

void Site::beforeStart(const std::function<void(LineWorker& line)>& each)
{
    for (auto& line : lines_) {
        each(*line);
    }
}

std::string Site::failure() const
{
    for (const auto& line : lines_) {
        std::string why = line->failure();
        if (!why.empty()) {
            return why;
        }
    }
    return {};
}

// requestStop reaches every line before any stop() waits, so lines wind down in parallel.
// Read-backs end after all lines stop, while the backlog can still store them, and the audit's
// store is cleared before backlog_ goes.
void Site::stop()
{
    // All lines are told first, so they wind down together.
    for (auto& line : lines_) {
        line->requestStop();
    }
    for (auto& line : lines_) {
        line->stop();
    }
    // Writes acknowledged but not yet read back end now, while they can
    // still be stored.
    for (auto& line : lines_) {
        line->endReadBacks();
    }
    audit_->setStore({});
    pruner_.reset();
    numbers_.reset();  // stores the last numbers given
    backlog_.reset();  // writes what waits, or says what is lost
}

UnitSnapshotPtr Site::snapshot(unsigned int dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = boards_.find(dataId);
    return found == boards_.end() ? nullptr : found->second->snapshot();
}

std::vector<unsigned int> Site::unitOrder() const
{
    std::lock_guard<std::mutex> lock(mutex_);  // a reload replaces the layout
    std::vector<unsigned int> order;
    for (const LineLayout& line : layout_.lines) {
        for (const UnitLayout& unit : line.units) {
            order.push_back(unit.dataId);
        }
    }
    return order;
}

std::vector<UnitSnapshotPtr> Site::snapshots() const
{
    std::vector<UnitSnapshotPtr> all;
    for (unsigned int dataId : unitOrder()) {
        if (auto snapshot = this->snapshot(dataId)) {
            all.push_back(std::move(snapshot));
        }
    }
    return all;
}

UnitStatistics Site::statistics(unsigned int dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = boards_.find(dataId);
    return found == boards_.end() ? UnitStatistics{} : found->second->statistics();
}

// Data IDs are copied under mutex_, and the lock is released before statistics() locks it again; a
// std::mutex taken twice by one thread would deadlock. An index past the end gives an all-default
// sum.
UnitStatistics Site::lineStatistics(std::size_t line) const
{
    std::vector<unsigned int> units;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // a reload replaces the layout
        if (line < layout_.lines.size()) {
            for (const UnitLayout& unit : layout_.lines[line].units) {
                units.push_back(unit.dataId);
            }
        }
    }
    UnitStatistics sum;
    for (unsigned int dataId : units) {
        sum += statistics(dataId);
    }
    return sum;
}

// A bad index and a line board missing for that name both give a default LineLoad.
LineLoad Site::lineLoad(std::size_t line) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (line >= layout_.lines.size()) {
        return {};
    }
    const auto found = lineBoards_.find(layout_.lines[line].name);
    return found == lineBoards_.end() ? LineLoad{} : found->second->load();
}

SiteLayout Site::currentLayout() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return layout_;
}

// Each attempt is opened in the audit before any check, so refusals land under its number. Old
// values come from the latest snapshot: writing {85, 170} at address 13 records what registers 13
// and 14 held, or nullopt with no data yet. Checks run in order: unit known and running, declared
// ranges, then the line's own queue.
WriteQueueing Site::queueWrite(unsigned int dataId, RegisterWrite request, WriteOrigin origin,
                               WriteCallback done, ReadBackCallback readBack)
{
    WriteAuditEntry entry;
    entry.origin = std::move(origin);
    entry.dataId = dataId;
    entry.address = request.address;
    entry.newValues = request.values;
    const UnitSnapshotPtr before = snapshot(dataId);
    for (std::size_t i = 0; i < request.values.size(); ++i) {
        entry.oldValues.push_back(before && before->hasData()
                                      ? registerInRecord(before->record,
                                                         request.address + static_cast<int>(i))
                                      : std::nullopt);
    }
    const std::uint64_t attempt = audit_->begin(std::move(entry));
    LineWorker* line = nullptr;
    bool known = false;
    std::string outside;  // a value out of its declared range
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lineOf_.find(dataId);
        if (found != lineOf_.end()) {
            line = found->second;
        }
        // known tells a unit that has a board but no line apart from an unknown data ID, giving
        // two different refusals.
        known = boards_.count(dataId) != 0;
        // A range the site file declares holds for every outlet's writes.
        if (const UnitLayout* unit = layout_.findUnit(dataId)) {
            // Value i goes to register address + i; the first value outside a declared range stops
            // the search, and its refusal text is kept.
            for (std::size_t i = 0; i < request.values.size() && outside.empty(); ++i) {
                const int address = request.address + static_cast<int>(i);
                for (const WritableRange& range : unit->ranges) {
                    if (range.address == address && outside.empty()) {
                        outside = range.refusal(request.values[i]);
                    }
                }
            }
        }
    }
    if (line == nullptr) {
        const std::string refusal = known ? "the unit is not running"
                                          : "this site has no unit with data ID " +
                                                std::to_string(dataId);
        audit_->refused(attempt, refusal);
        return {refusal};
    }
    if (!outside.empty()) {
        audit_->refused(attempt, outside);
        return {outside};
    }
    // The callbacks share ownership of the audit trail, so it stays alive for as long as the line
    // thread holds them.
    std::shared_ptr<WriteAuditTrail> trail = audit_;
    const WriteQueueing queued = line->queueWrite(
        dataId, std::move(request),
        [trail, attempt, done = std::move(done)](int result) {
            // The audit records the result before the caller's callback runs; a caller may pass no
            // callback.
            trail->answered(attempt, result);
            if (done) {
                done(result);
            }
        },
        [trail, attempt, readBack = std::move(readBack)](const ReadBack& back) {
            trail->readBack(attempt, back);
            if (readBack) {
                readBack(back);
            }
        });
    // A refusal by the line's own queue is recorded as well; per WriteQueueing, its callbacks are
    // then never called.
    if (!queued) {
        audit_->refused(attempt, queued.refusal);
    }
    return queued;
}

// Records a write turned away before queueWrite, with the same old-value capture; a negative
// address skips the snapshot, so every old value is nullopt.
void Site::auditRefusedWrite(const WriteOrigin& origin, unsigned int dataId, int address,
                             const std::vector<std::uint16_t>& values, const std::string& reason)
{
    WriteAuditEntry entry;
    entry.origin = origin;
    entry.dataId = dataId;
    entry.address = address;
    entry.newValues = values;
    const UnitSnapshotPtr before = address >= 0 ? snapshot(dataId) : nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        entry.oldValues.push_back(before && before->hasData()
                                      ? registerInRecord(before->record,
                                                         address + static_cast<int>(i))
                                      : std::nullopt);
    }
    audit_->refused(audit_->begin(std::move(entry)), reason);
}

std::vector<WriteAuditEntry> Site::recentWrites(std::size_t limit) const
{
    return audit_->recent(limit);
}

std::vector<std::string> Site::linesBusyLongerThan(std::chrono::steady_clock::duration limit) const
{
    std::vector<std::string> names;
    for (const std::unique_ptr<LineWorker>& line : lines_) {
        if (line->busyFor() > limit) {
            names.push_back(line->layout().name);
        }
    }
    return names;
}

namespace {

const LineLayout* lineNamed(const SiteLayout& site, const std::string& name)
{
    for (const LineLayout& line : site.lines) {
        if (line.name == name) {
            return &line;
        }
    }
    return nullptr;
}

const UnitLayout* unitOn(const LineLayout& line, unsigned int dataId)
{
    for (const UnitLayout& unit : line.units) {
        if (unit.dataId == dataId) {
            return &unit;
        }
    }
    return nullptr;
}

}  // namespace

// Two phases. The first only builds: a fresh LineWorker with all-new units for a new line or a
// changed endpoint, and on kept lines a new unit for each unit that is new or differs. An
// exception there leaves the running site untouched. The second stops, swaps and starts, returning
// one text line per change, e.g. "unit 7 restarted".
std::string Site::reload(SiteLayout next)
{
    next.historyPath = layout_.historyPath;  // the store stays the one opened at start
    std::ostringstream changes;
    // First everything that can fail: the new lines and the new units.
    std::vector<std::unique_ptr<LineWorker>> newLines(next.lines.size());
    std::vector<std::vector<std::unique_ptr<SiteUnit>>> newUnits(next.lines.size());
    std::vector<LineWorker*> kept(next.lines.size(), nullptr);
    const auto restoreBefore = toRestore_.size();
    try {
        for (std::size_t l = 0; l < next.lines.size(); ++l) {
            const LineLayout& line = next.lines[l];
            const LineLayout* before = lineNamed(layout_, line.name);
            // A changed endpoint counts as a new line: the old worker is stopped below and every
            // unit is built again.
            if (before == nullptr || !before->sameEndpoint(line)) {
                newLines[l] = std::make_unique<LineWorker>(line, backlog_.get());
                newLines[l]->setCyclesPerUnit(options_.cyclesPerUnit);
                newLines[l]->setEventSink([this](const SiteEvent& event) { events_.publish(event); });
                for (const UnitLayout& unit : line.units) {
                    newUnits[l].push_back(makeUnit(unit));
                }
                continue;
            }
            for (auto& worker : lines_) {
                if (worker->layout().name == line.name) {
                    kept[l] = worker.get();
                }
            }
            for (const UnitLayout& unit : line.units) {
                const UnitLayout* old = unitOn(*before, unit.dataId);
                if (old == nullptr || *old != unit) {
                    newUnits[l].push_back(makeUnit(unit));
                }
            }
        }
    } catch (...) {
        // toRestore_ is put back to its earlier size before the exception goes on.
        toRestore_.resize(restoreBefore);
        throw;
    }

    // Then the change, which cannot fail.
    std::unique_ptr<HistoryStore> store;
    if (!layout_.historyPath.empty()) {
        store = std::make_unique<HistoryStore>(layout_.historyPath);
    }
    std::vector<std::unique_ptr<LineWorker>> stopped;
    for (auto& worker : lines_) {
        const LineLayout* now = lineNamed(next, worker->layout().name);
        // A line gone from the new layout, or with a changed endpoint, is stopped; as in stop(),
        // every such line is asked first and waited on after.
        if (now == nullptr || !now->sameEndpoint(worker->layout())) {
            changes << "line " << worker->layout().name << " stopped\n";
            worker->requestStop();
            stopped.push_back(std::move(worker));
        }
    }
    lines_.erase(std::remove(lines_.begin(), lines_.end(), nullptr), lines_.end());
    for (auto& worker : stopped) {
        worker->stop();
    }
    // mutex_ is held from here to the end, so readers see the maps and layout_ change together.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& worker : stopped) {
        lineBoards_.erase(worker->layout().name);
        for (const UnitLayout& unit : worker->layout().units) {
            // Only entries still pointing at the stopped worker are removed.
            if (lineOf_[unit.dataId] == worker.get()) {
                boards_.erase(unit.dataId);
                lineOf_.erase(unit.dataId);
            }
        }
    }
    for (std::size_t l = 0; l < next.lines.size(); ++l) {
        const LineLayout& line = next.lines[l];
        // A new line gets its units restored and registered before start(), so its thread begins
        // with all of them.
        if (newLines[l]) {
            for (auto& unit : newUnits[l]) {
                if (store) {
                    loadFromHistory(*unit, *store);
                }
                boards_[unit->dataId()] = unit->board();
                lineOf_[unit->dataId()] = newLines[l].get();
                newLines[l]->addUnit(std::move(unit));
            }
            changes << "line " << line.name << " started (" << line.endpointText() << ")\n";
            lineBoards_[line.name] = newLines[l]->board();
            newLines[l]->start();
            lines_.push_back(std::move(newLines[l]));
            continue;
        }
        LineWorker* worker = kept[l];
        const LineLayout* before = lineNamed(layout_, line.name);
        // Units the new layout drops are removed on the line's own thread through post(), since
        // that thread is running.
        for (const UnitLayout& old : before->units) {
            if (unitOn(line, old.dataId) == nullptr) {
                worker->post([id = old.dataId](LineWorker& self) { self.removeUnit(id); });
                if (lineOf_[old.dataId] == worker) {
                    boards_.erase(old.dataId);
                    lineOf_.erase(old.dataId);
                }
                changes << "unit " << old.dataId << " stopped\n";
            }
        }
        for (auto& unit : newUnits[l]) {
            const unsigned int id = unit->dataId();
            const bool restart = unitOn(*before, id) != nullptr;
            if (store) {
                loadFromHistory(*unit, *store);
            }
            boards_[id] = unit->board();
            lineOf_[id] = worker;
            // The unique_ptr is held through a shared_ptr so that the lambda carrying it can be
            // copied.
            auto moved = std::make_shared<std::unique_ptr<SiteUnit>>(std::move(unit));
            // One posted step removes whatever unit has this ID and adds the new one, so a changed
            // unit is swapped in a single step on the line's thread.
            worker->post([id, moved](LineWorker& self) {
                self.removeUnit(id);
                self.addUnit(std::move(*moved));
            });
            changes << "unit " << id << (restart ? " restarted\n" : " started\n");
        }
    }
    toRestore_.clear();
    layout_ = std::move(next);
    return changes.str();
}
