#include "site/LineWorker.h"

#include "site/HistoryStore.h"

#include <algorithm>
#include <iostream>

using SteadyClock = std::chrono::steady_clock;

LineWorker::LineWorker(const LineLayout& layout, HistoryBacklog* history)
    : layout_(layout),
      link_(layout.kind, layout.serial, layout.tcp, layout.timing()),
      history_(history)
{
}

LineWorker::~LineWorker() { stop(); }

namespace {
// How long a line waits for its record to be stored before it goes on.
constexpr int kStoreWaitMs = 100;
}  // namespace

void LineWorker::addUnit(std::unique_ptr<SiteUnit> unit)
{
    unit->health().setNextDue(SteadyClock::now());
    // Writes are refused from the moment the unit is announced disconnected.
    unit->setAvailabilityKeeper(
        [this, dataId = unit->dataId()](bool online, const std::string& lastFailure) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (online) {
                disconnected_.erase(dataId);
            } else {
                disconnected_[dataId] = lastFailure;
            }
        });
    if (history_ != nullptr) {
        HistoryBacklog* history = history_;
        auto writing = std::make_shared<HistoryUnit>(unit->dataId(), unit->label(), unit->board());
        unit->setHistoryWriter([history, writing](std::chrono::system_clock::time_point completedAt,
                                                  const unsigned char* record,
                                                  unsigned int length) {
            // A completion is printed once its record is stored, as before
            // the writer had a thread of its own, as long as the store
            // answers within kStoreWaitMs; one held longer leaves the
            // record waiting on the writer's thread, and polling goes on.
            const std::uint64_t ticket =
                history->post(writing, HistoryStore::toMs(completedAt), record, length);
            if (ticket != 0) {
                history->waitSettled(ticket, std::chrono::milliseconds(kStoreWaitMs));
            }
        });
        unit->setAlarmKeeper([history, writing](const std::vector<ActiveAlarm>& alarms) {
            history->keepAlarms(writing, alarms);
        });
    }
    units_.push_back(std::move(unit));
}

void LineWorker::removeUnit(unsigned int dataId)
{
    units_.erase(std::remove_if(units_.begin(), units_.end(),
                                [dataId](const auto& unit) { return unit->dataId() == dataId; }),
                 units_.end());
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_.erase(dataId);
}

SiteUnit* LineWorker::findUnit(unsigned int dataId)
{
    for (auto& unit : units_) {
        if (unit->dataId() == dataId) {
            return unit.get();
        }
    }
    return nullptr;
}

void LineWorker::start()
{
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void LineWorker::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void LineWorker::stop()
{
    requestStop();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Commands that never ran; writes still get their answer.
    std::deque<Command> left;
    std::deque<WaitingWrite> unsent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        left.swap(commands_);
        unsent.swap(writes_);
        waitingWrites_.clear();
    }
    for (Command& command : left) {
        command(*this);
    }
    for (WaitingWrite& write : unsent) {
        if (write.done) {
            write.done(kWriteNoAnswer);
        }
    }
}

bool LineWorker::post(Command command)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) {
            return false;
        }
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
    return true;
}

WriteQueueing LineWorker::queueWrite(unsigned int dataId, RegisterWrite request,
                                     WriteCallback done)
{
    const std::string unit = "unit " + std::to_string(dataId);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) {
            return {"the unit is not running"};
        }
        const auto disconnected = disconnected_.find(dataId);
        if (disconnected != disconnected_.end()) {
            return {unit + " is disconnected" +
                    (disconnected->second.empty() ? "" : " (" + disconnected->second + ")") +
                    "; the write is not sent"};
        }
        std::size_t& waiting = waitingWrites_[dataId];
        if (waiting >= kMostWaitingWrites) {
            return {unit + " has " + std::to_string(waiting) +
                    " writes waiting; the write is not sent, try again once they are answered"};
        }
        ++waiting;
        writes_.push_back({dataId, std::move(request), std::move(done)});
    }
    wake_.notify_all();
    return {};
}

bool LineWorker::runOneWrite()
{
    WaitingWrite write;
    bool announcedDisconnected = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writes_.empty()) {
            return false;
        }
        write = std::move(writes_.front());
        writes_.pop_front();
        const auto waiting = waitingWrites_.find(write.dataId);
        if (waiting != waitingWrites_.end() && --waiting->second == 0) {
            waitingWrites_.erase(waiting);
        }
        announcedDisconnected = disconnected_.count(write.dataId) != 0;
    }
    SiteUnit* unit = findUnit(write.dataId);
    int result = kWriteNoAnswer;
    if (announcedDisconnected) {
        result = kWriteNotSent;
    } else if (unit != nullptr && !stop_) {
        result = unit->write(*transport_, write.request, stop_, layout_.retries);
    }
    if (write.done) {
        write.done(result);
    }
    return true;
}

void LineWorker::noteAvailability(SiteUnit& unit)
{
    // Announced disconnected: as many failed cycles in a row as going
    // offline takes.
    const bool disconnected =
        unit.health().failuresInRow() >= UnitHealth::kFailuresToOffline;
    std::lock_guard<std::mutex> lock(mutex_);
    if (disconnected) {
        disconnected_[unit.dataId()] = unit.lastFailure();
    } else {
        disconnected_.erase(unit.dataId());
    }
}

void LineWorker::runPosted()
{
    runCommands();
    for (auto& unit : units_) {
        noteAvailability(*unit);
    }
    runOneWrite();
}

void LineWorker::runCommands()
{
    for (;;) {
        Command command;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (commands_.empty()) {
                return;
            }
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        command(*this);
    }
}

SiteUnit* LineWorker::nextDue() { return LineScheduler::next(units_, cyclesPerUnit_); }

void LineWorker::noteLoad(SiteUnit& unit, SteadyClock::duration took)
{
    const LineScheduler::Change change = scheduler_.cycleRan(unit, took, units_);
    const LineLoad& load = scheduler_.load();
    board_->pin(load);
    if (change == LineScheduler::Change::None || !events_) {
        return;
    }
    SiteEvent event;
    event.kind = change == LineScheduler::Change::Saturated ? SiteEventKind::LineSaturated
                                                             : SiteEventKind::LineRecovered;
    event.lineName = layout_.name;
    event.time = load.changedAt;
    event.load = load.load;
    event.passSeconds = load.passSeconds;
    events_(event);
}

void LineWorker::waitUntil(SteadyClock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, until,
                     [this] { return stop_ || !commands_.empty() || !writes_.empty(); });
}

void LineWorker::run()
{
    constexpr auto kIdleWait = std::chrono::seconds(1);
    while (!stop_) {
        runCommands();
        if (stop_) {
            break;
        }
        SiteUnit* unit = nextDue();
        if (unit == nullptr || unit->health().nextDue() > SteadyClock::now()) {
            // No poll is due: waiting writes take the time, one at a time,
            // so a poll that comes due waits for one write at most.
            if (runOneWrite()) {
                continue;
            }
            waitUntil(unit == nullptr ? SteadyClock::now() + kIdleWait : unit->health().nextDue());
            continue;
        }
        const std::size_t linkErrorsBefore = unit->linkErrors();
        // A unit announced disconnected is asked once per turn, not again
        // on a time-out: it costs the line one time-out per back-off period.
        const int retries = unit->health().online() ? layout_.retries : 0;
        const auto started = SteadyClock::now();
        unit->poll(link_, stop_, retries);
        if (!stop_) {
            noteLoad(*unit, SteadyClock::now() - started);
            // Offline, the unit waits at least two passes of the others.
            unit->health().stretchBackoff(std::chrono::duration_cast<SteadyClock::duration>(
                std::chrono::duration<double>(2 * scheduler_.load().passSeconds)));
        }
        // A lost link is opened afresh before the next request: a gateway
        // that came back, a serial adapter plugged in again.
        if (unit->linkErrors() > linkErrorsBefore) {
            link_.reset();
        }
        noteAvailability(*unit);
        // One waiting write between two polls, however many wait.
        runOneWrite();
    }
}
