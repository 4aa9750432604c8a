#pragma once
// One line's thread: its units take turns, one request outstanding on the
// line at a time. Other threads reach the units only through commands
// posted here (units added or removed), which run on the line's thread
// between two cycles, and register writes, which wait in a queue bounded
// per unit and run one between two polls (or while no poll is due), so
// polling keeps its pace however many writes wait.

#include "site/HistoryBacklog.h"
#include "site/LineBoard.h"
#include "site/LineScheduler.h"
#include "site/SiteEvent.h"
#include "site/SiteLayout.h"
#include "site/SiteUnit.h"
#include "wire/LineLink.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LineWorker {
public:
    using Command = std::function<void(LineWorker&)>;

    // With a history writer, every unit added hands it its records and its
    // active alarms: the line itself never opens the store.
    explicit LineWorker(const LineLayout& layout, HistoryBacklog* history = nullptr);
    ~LineWorker();  // stops and joins

    const LineLayout& layout() const { return layout_; }
    // What the line's schedule achieves, for any thread to read.
    const std::shared_ptr<LineBoard>& board() const { return board_; }
    // Before start(): where the line says it became saturated or recovered.
    void setEventSink(std::function<void(const SiteEvent&)> sink) { events_ = std::move(sink); }

    // Before start(), or from the line's thread.
    void addUnit(std::unique_ptr<SiteUnit> unit);
    // From the line's thread; the unit's device is destroyed here.
    void removeUnit(unsigned int dataId);
    SiteUnit* findUnit(unsigned int dataId);
    LineLink& link() { return link_; }

    void start();
    // Before start(): each unit is polled at most `cycles` cycles, completed
    // or failed (0: until the line stops).
    void setCyclesPerUnit(long cycles) { cyclesPerUnit_ = cycles; }

    // For a line the caller polls on its own thread instead of start()
    // (the one-unit run): requests of posted commands go to `transport`,
    // and runPosted() runs what was posted, on that thread.
    void driveWith(ModbusTransport& transport) { transport_ = &transport; }
    void runPosted();

    // Asks the thread to end after its current request; stop() also joins.
    void requestStop();
    void stop();

    // Any thread: runs `command` on the line's thread before its next cycle.
    // False when the line has stopped (the command is not run).
    bool post(Command command);
    // Any thread: queues a register write to a unit of this line; `done`
    // gets the result on the line's thread (-1 when the line stops first).
    // Refused when the line has stopped, the unit was announced
    // disconnected, or kMostWaitingWrites already wait for it.
    WriteQueueing queueWrite(unsigned int dataId, RegisterWrite request, WriteCallback done);

private:
    struct WaitingWrite {
        unsigned int dataId = 0;
        RegisterWrite request;
        WriteCallback done;
    };

    void run();
    void runCommands();
    // Carries out the oldest waiting write; false when none waits.
    bool runOneWrite();
    // Line thread: records whether the unit is announced disconnected, for
    // writes queued from other threads.
    void noteAvailability(SiteUnit& unit);
    SiteUnit* nextDue();
    // After a cycle: the line's load again, pinned up and announced when
    // the line has just become saturated or recovered.
    void noteLoad(SiteUnit& unit, std::chrono::steady_clock::duration took);
    void waitUntil(std::chrono::steady_clock::time_point until);

    LineLayout layout_;
    LineLink link_;
    ModbusTransport* transport_ = &link_;
    HistoryBacklog* history_;
    long cyclesPerUnit_ = 0;
    std::vector<std::unique_ptr<SiteUnit>> units_;
    LineScheduler scheduler_;
    std::shared_ptr<LineBoard> board_ = std::make_shared<LineBoard>();
    std::function<void(const SiteEvent&)> events_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> commands_;
    std::deque<WaitingWrite> writes_;
    std::map<unsigned int, std::size_t> waitingWrites_;  // per data ID
    // Units announced disconnected, with why their last cycle failed.
    std::map<unsigned int, std::string> disconnected_;
    bool accepting_ = true;
    std::thread thread_;
};
