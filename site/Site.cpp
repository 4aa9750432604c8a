#include "site/Site.h"

#include "site/HistoryPruner.h"
#include "site/HistoryStore.h"
#include "site/LineWorker.h"
#include "site/SiteUnit.h"

#include <ctime>
#include <iomanip>
#include <sstream>

namespace {

// How many of a unit's newest rows are tried for one of the right length.
constexpr int kRestoreCandidates = 10;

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

Site::Site(SiteSpec spec, LoadedPlugin plugin, SiteOptions options)
    : spec_(std::move(spec)), plugin_(std::move(plugin)), options_(options)
{
    if (!spec_.historyPath.empty()) {
        HistoryStore check(spec_.historyPath);  // a clear error now, not at the first write
    }
    for (const LineSpec& lineSpec : spec_.lines) {
        auto line = std::make_unique<LineWorker>(lineSpec, spec_.historyPath,
                                                 options_.diagnostics);
        for (const UnitSpec& unitSpec : lineSpec.units) {
            auto unit = makeUnit(unitSpec);
            toRestore_.push_back(unit.get());
            boards_[unitSpec.dataId] = unit->board();
            lineOf_[unitSpec.dataId] = line.get();
            line->addUnit(std::move(unit));
        }
        lines_.push_back(std::move(line));
    }
}

Site::~Site() { stop(); }

std::unique_ptr<SiteUnit> Site::makeUnit(const UnitSpec& spec)
{
    auto unit = std::make_unique<SiteUnit>(spec, plugin_, *options_.trace, options_.traceOn);
    unit->setEventSink([this](const SiteEvent& event) { events_.publish(event); });
    return unit;
}

void Site::loadFromHistory(SiteUnit& unit, HistoryStore& store)
{
    for (const StoredRecord& row : store.newest(unit.dataId(), kRestoreCandidates)) {
        if (row.record.size() != HistoryStore::kRecordSize) {
            *options_.diagnostics << unit.label() << ": the stored record of "
                                  << localTimeText(row.completedMs) << " in "
                                  << store.path() << " has " << row.record.size()
                                  << " bytes, not " << HistoryStore::kRecordSize
                                  << "; it is skipped" << std::endl;
            continue;
        }
        if (unit.loadFromCache(row.record, HistoryStore::fromMs(row.completedMs))) {
            return;
        }
    }
}

void Site::start()
{
    if (started_) {
        return;
    }
    started_ = true;
    if (!spec_.historyPath.empty()) {
        HistoryStore store(spec_.historyPath);
        for (SiteUnit* unit : toRestore_) {
            loadFromHistory(*unit, store);
        }
        pruner_ = std::make_unique<HistoryPruner>(spec_.historyPath, spec_.keepDays);
    }
    toRestore_.clear();
    for (auto& line : lines_) {
        line->start();
    }
}

void Site::stop()
{
    // All lines are told first, so they wind down together.
    for (auto& line : lines_) {
        line->requestStop();
    }
    for (auto& line : lines_) {
        line->stop();
    }
    pruner_.reset();
}

UnitSnapshotPtr Site::snapshot(unsigned int dataId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = boards_.find(dataId);
    return found == boards_.end() ? nullptr : found->second->snapshot();
}

std::vector<unsigned int> Site::unitOrder() const
{
    std::vector<unsigned int> order;
    for (const LineSpec& line : spec_.lines) {
        for (const UnitSpec& unit : line.units) {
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

UnitStatistics Site::lineStatistics(std::size_t line) const
{
    UnitStatistics sum;
    if (line < spec_.lines.size()) {
        for (const UnitSpec& unit : spec_.lines[line].units) {
            sum += statistics(unit.dataId);
        }
    }
    return sum;
}

bool Site::queueWrite(unsigned int dataId, RegisterWrite request, WriteCallback done)
{
    LineWorker* line = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lineOf_.find(dataId);
        if (found == lineOf_.end()) {
            return false;
        }
        line = found->second;
    }
    return line->queueWrite(dataId, std::move(request), std::move(done));
}
