#pragma once
// One line's thread: its units take turns, one request outstanding on the
// line at a time. Other threads reach the units only through commands
// posted here (units added or removed), which run on the line's thread
// between two cycles, and register writes, which wait in a queue bounded
// per unit and run one between two polls (or while no poll is due), so
// polling keeps its pace however many writes wait. A simulated line starts
// the simulated unit (the demo scenario of the simulator core) inside the
// program, on a free loopback TCP port, and reaches it like any other.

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

class Simulator;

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

    // Before start(): the serial settings to use instead of the layout's.
    void useSerial(SerialSettings serial);
    // Before start(): starts the simulated unit of a simulated line and
    // opens the link now, rather than at the first request (a one-unit run
    // says where it polls before it polls). Throws InputError for a serial
    // device that cannot be opened or a host name that does not resolve,
    // RunError when the simulated unit cannot start; see link().openFailure().
    void openLink();
    // Where the line goes: "TCP 10.0.0.5:502", "the simulated unit on TCP
    // 127.0.0.1:40123".
    std::string description() const;

    void start();
    // Before start(): each unit is polled at most `cycles` cycles, completed
    // or failed (0: until the line stops).
    void setCyclesPerUnit(long cycles) { cyclesPerUnit_ = cycles; }

    // Why the line stopped on its own (a device that threw while polling),
    // empty while it runs as it should. Any thread.
    std::string failure() const;

    // Any thread: how long the line's thread has been at its current piece
    // of work (a poll, a write, a posted command); zero while it waits for
    // the next one, and while it does not run. A line at one piece of work
    // far longer than its requests can take is hung.
    std::chrono::steady_clock::duration busyFor() const;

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
    // After stop(): writes acknowledged but not yet read back end, not
    // confirmed (SiteUnit::endReadBacks).
    void endReadBacks();
    // `readBack`, when given, is told after an acknowledged write what the
    // unit's next cycle read back (SiteUnit::expectReadBack).
    WriteQueueing queueWrite(unsigned int dataId, RegisterWrite request, WriteCallback done,
                             ReadBackCallback readBack = {});

private:
    struct WaitingWrite {
        unsigned int dataId = 0;
        RegisterWrite request;
        WriteCallback done;
        ReadBackCallback readBack;
    };

    void run();
    void pollTurns();
    // The line's own stop, or the program's (a signal).
    bool stopped() const;
    void startSimulatedUnit();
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
    // Line thread: a piece of work starts now; the line waits.
    void markBusy();
    void markIdle();

    LineLayout layout_;
    LineLink link_;
    std::unique_ptr<Simulator> simulator_;  // a simulated line's unit
    HistoryBacklog* history_;
    long cyclesPerUnit_ = 0;
    std::vector<std::unique_ptr<SiteUnit>> units_;
    LineScheduler scheduler_;
    std::shared_ptr<LineBoard> board_ = std::make_shared<LineBoard>();
    std::function<void(const SiteEvent&)> events_;
    std::atomic<bool> stop_{false};
    // The steady clock's count when the current piece of work started;
    // kIdle while the line waits or does not run.
    static constexpr std::chrono::steady_clock::rep kIdle = 0;
    std::atomic<std::chrono::steady_clock::rep> busySince_{kIdle};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> commands_;
    std::deque<WaitingWrite> writes_;
    std::map<unsigned int, std::size_t> waitingWrites_;  // per data ID
    // Units announced disconnected, with why their last cycle failed.
    std::map<unsigned int, std::string> disconnected_;
    bool accepting_ = true;
    std::string failure_;
    std::thread thread_;
};
