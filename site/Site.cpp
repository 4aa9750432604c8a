#include "site/Site.h"

#include "site/LineWorker.h"
#include "site/SiteUnit.h"

Site::Site(SiteSpec spec, LoadedPlugin plugin, SiteOptions options)
    : spec_(std::move(spec)), plugin_(std::move(plugin)), options_(options)
{
    for (const LineSpec& lineSpec : spec_.lines) {
        auto line = std::make_unique<LineWorker>(lineSpec);
        for (const UnitSpec& unitSpec : lineSpec.units) {
            auto unit = makeUnit(unitSpec);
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

void Site::start()
{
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
