#include "site/LineWorker.h"

#include <algorithm>
#include <iostream>

using SteadyClock = std::chrono::steady_clock;

namespace {
// With a backlog, a line waits this long for a store another connection
// holds (another line's write takes a few milliseconds), then hands the
// record on.
constexpr int kLineBusyTimeoutMs = 100;
}  // namespace

LineWorker::LineWorker(const LineLayout& layout, const std::string& historyPath,
                       std::ostream* diagnostics, HistoryBacklog* backlog)
    : layout_(layout), link_(layout), diagnostics_(diagnostics), backlog_(backlog)
{
    if (!historyPath.empty()) {
        history_ = std::make_unique<HistoryStore>(historyPath);
        if (backlog_ != nullptr) {
            history_->setBusyTimeout(kLineBusyTimeoutMs);
        }
    }
}

LineWorker::~LineWorker() { stop(); }

void LineWorker::addUnit(std::unique_ptr<SiteUnit> unit)
{
    unit->health().setNextDue(SteadyClock::now());
    if (history_) {
        const unsigned int dataId = unit->dataId();
        HistoryStore* store = history_.get();
        HistoryBacklog* backlog = backlog_;
        unit->setHistoryWriter(
            [store, backlog, dataId](std::chrono::system_clock::time_point completedAt,
                                     const unsigned char* record, unsigned int length,
                                     std::string& error) {
                const std::int64_t completedMs = HistoryStore::toMs(completedAt);
                if (store->append(dataId, completedMs, record, length, error)) {
                    return true;
                }
                if (backlog == nullptr || !store->lastAppendWasLocked()) {
                    return false;
                }
                if (backlog->post(dataId, completedMs, record, length)) {
                    return true;  // stored by the backlog's thread
                }
                error += "; " + std::to_string(HistoryBacklog::kLimit) +
                         " records already wait for it, so this one is dropped";
                return false;
            },
            diagnostics_ != nullptr ? *diagnostics_ : std::cerr);
    }
    units_.push_back(std::move(unit));
}

void LineWorker::removeUnit(unsigned int dataId)
{
    units_.erase(std::remove_if(units_.begin(), units_.end(),
                                [dataId](const auto& unit) { return unit->dataId() == dataId; }),
                 units_.end());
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
    // Commands that never ran: writes still get their answer.
    std::deque<Command> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        left.swap(commands_);
    }
    for (Command& command : left) {
        command(*this);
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

bool LineWorker::queueWrite(unsigned int dataId, RegisterWrite request, WriteCallback done)
{
    return post([dataId, request = std::move(request), done = std::move(done)](LineWorker& line) {
        SiteUnit* unit = line.findUnit(dataId);
        int result = kWriteNoAnswer;
        if (unit != nullptr && !line.stop_) {
            result = unit->write(*line.transport_, request, line.stop_, line.layout_.retries);
        }
        if (done) {
            done(result);
        }
    });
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

SiteUnit* LineWorker::nextDue()
{
    SiteUnit* earliest = nullptr;
    for (auto& unit : units_) {
        if (earliest == nullptr || unit->health().nextDue() < earliest->health().nextDue()) {
            earliest = unit.get();
        }
    }
    return earliest;
}

void LineWorker::waitUntil(SteadyClock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, until, [this] { return stop_ || !commands_.empty(); });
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
        if (unit == nullptr) {
            waitUntil(SteadyClock::now() + kIdleWait);
            continue;
        }
        if (unit->health().nextDue() > SteadyClock::now()) {
            waitUntil(unit->health().nextDue());
            continue;
        }
        const std::size_t linkErrorsBefore = unit->linkErrors();
        unit->poll(link_, stop_, layout_.retries);
        // A lost link is opened afresh before the next request: a gateway
        // that came back, a serial adapter plugged in again.
        if (unit->linkErrors() > linkErrorsBefore) {
            link_.reset();
        }
    }
}
