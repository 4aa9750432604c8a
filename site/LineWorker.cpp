#include "site/LineWorker.h"

#include "host/SPModbus.h"
#include "site/HistoryStore.h"
#include "wire/HostError.h"
#include "wire/StopRequest.h"

#include "sim/Simulator.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <pthread.h>
#include <set>

using SteadyClock = std::chrono::steady_clock;

namespace {
// How long a line waits for its record to be stored before it goes on.
constexpr int kStoreWaitMs = 100;
const char* const kLoopback = "127.0.0.1";

// A simulated line is reached over loopback TCP, once its unit listens.
LineKind linkKindOf(LineKind kind) { return kind == LineKind::Simulated ? LineKind::Tcp : kind; }
}  // namespace

LineWorker::LineWorker(const LineLayout& layout, HistoryBacklog* history)
    : layout_(layout),
      link_(linkKindOf(layout.kind), layout.serial, layout.tcp, layout.timing()),
      history_(history)
{
}

LineWorker::~LineWorker()
{
    stop();
    // The link hangs up before the simulated unit it talks to stops.
    link_.reset();
    simulator_.reset();
}

bool LineWorker::stopped() const { return stop_ || stopRequested(); }

void LineWorker::useSerial(SerialSettings serial)
{
    layout_.serial = serial;
    link_.useSerial(std::move(serial));
}

void LineWorker::startSimulatedUnit()
{
    if (layout_.kind != LineKind::Simulated || simulator_) {
        return;
    }
    // One simulated unit answers every slave address the line's units use.
    std::set<int> slaves;
    for (const auto& unit : units_) {
        slaves.insert(unit->device().slaveAddress_);
    }
    SimulatorOptions simulated;
    simulated.scenario = "demo";
    if (!slaves.empty()) {
        simulated.slave = *slaves.begin();
        simulated.moreSlaves.assign(std::next(slaves.begin()), slaves.end());
    }
    // The demo moves faster than the polls, so a short run shows it moving.
    const double interval = units_.empty() ? 1.0 : units_.front()->layout().intervalSeconds;
    simulated.stepMs = std::clamp(static_cast<int>(interval * 1000 / 2), 100, 1000);
    try {
        simulator_ = std::make_unique<Simulator>(simulated);
        simulator_->startTcp(kLoopback, 0);
    } catch (const std::exception& error) {
        simulator_.reset();
        throw RunError(std::string("cannot start the simulated unit: ") + error.what());
    }
    link_.useTcp(TcpSettings{kLoopback, simulator_->port()});
}

void LineWorker::openLink()
{
    startSimulatedUnit();
    link_.openNow();
}

std::string LineWorker::description() const
{
    if (layout_.kind == LineKind::Simulated) {
        return simulator_ ? "the simulated unit on " + link_.description() : "the simulated unit";
    }
    return link_.description();
}

std::string LineWorker::failure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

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

void LineWorker::endReadBacks()
{
    for (auto& unit : units_) {
        unit->endReadBacks();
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
                                     WriteCallback done, ReadBackCallback readBack)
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
        writes_.push_back({dataId, std::move(request), std::move(done), std::move(readBack)});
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
    } else if (unit != nullptr && !stopped()) {
        const std::size_t linkErrorsBefore = unit->linkErrors();
        result = unit->write(link_, write.request, [this] { return stopped(); }, layout_.retries);
        if (unit->linkErrors() > linkErrorsBefore) {
            link_.reset();  // opened afresh, as after a poll
        }
    }
    if (write.done) {
        write.done(result);
    }
    if (result == kWriteAcknowledged && unit != nullptr && write.readBack) {
        unit->expectReadBack(write.request, std::move(write.readBack));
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

void LineWorker::markBusy()
{
    // A count of 0 would read as idle; the steady clock is that only at its epoch.
    busySince_.store(std::max<SteadyClock::rep>(SteadyClock::now().time_since_epoch().count(), 1));
}

void LineWorker::markIdle() { busySince_.store(kIdle); }

SteadyClock::duration LineWorker::busyFor() const
{
    const SteadyClock::rep since = busySince_.load();
    if (since == kIdle) {
        return SteadyClock::duration::zero();
    }
    return SteadyClock::now() - SteadyClock::time_point(SteadyClock::duration(since));
}

void LineWorker::run()
{
    // The program's signals are its main thread's: a request on this line
    // is never cut short by one, and the stop reaches it as a request.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        startSimulatedUnit();
        pollTurns();
    } catch (const std::exception& error) {
        // What a device throws is a fault of the device: the line stops and
        // says why, for the program to end on.
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = error.what();
        stop_ = true;
    }
    markIdle();
}

void LineWorker::pollTurns()
{
    constexpr auto kIdleWait = std::chrono::seconds(1);
    while (!stopped()) {
        markBusy();
        runCommands();
        if (stopped()) {
            break;
        }
        SiteUnit* unit = nextDue();
        auto due = unit == nullptr ? SteadyClock::now() + kIdleWait : unit->health().nextDue();
        // A link that failed to open is not tried again before its back-off ends.
        if (unit != nullptr && !link_.isOpen()) {
            due = std::max(due, link_.nextOpenAt());
        }
        if (unit == nullptr || due > SteadyClock::now()) {
            // No poll is due: waiting writes take the time, one at a time,
            // so a poll that comes due waits for one write at most.
            if (runOneWrite()) {
                continue;
            }
            markIdle();
            waitUntil(due);
            continue;
        }
        const std::size_t linkErrorsBefore = unit->linkErrors();
        // A unit announced disconnected is asked once per turn, not again
        // on a time-out: it costs the line one time-out per back-off period.
        const int retries = unit->health().online() ? layout_.retries : 0;
        const auto started = SteadyClock::now();
        unit->poll(link_, [this] { return stopped(); }, retries);
        if (!stopped()) {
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
