#pragma once
// A running site: a line thread per line, each polling its units; the
// units' snapshots and counts for everyone to read; the site's events for
// outlets to subscribe to; register writes queued to a unit's line.
//
// Outlets (console, MQTT, web) use only snapshot(), snapshots(),
// statistics(), lineLoad(), events() and queueWrite(): all safe from any
// thread.

#include "site/LineBoard.h"
#include "site/PluginLoader.h"
#include "site/RegisterWrite.h"
#include "site/SiteEvents.h"
#include "site/SiteLayout.h"
#include "site/UnitBoard.h"
#include "site/UnitSnapshot.h"
#include "site/UnitStatistics.h"
#include "site/WriteAudit.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventNumbers;
class HistoryPruner;
class HistoryStore;
class HistoryBacklog;
class HistoryStoreLock;
class LineWorker;
class WriteAuditTrail;
class SiteUnit;

struct SiteOptions {
    std::ostream* trace = &std::cout;  // where --trace lines go
    bool traceOn = false;
    std::ostream* diagnostics = &std::cerr;  // history trouble and the like
    // Where each write attempt's line goes once it has ended (WriteAudit.h);
    // none: nowhere.
    std::ostream* writeAudit = nullptr;
    // Errors setting up a unit name it ("unit 3 (west): ...").
    bool labelUnitErrors = true;
    // Offline units are polled with a back-off (see UnitHealth); off, every
    // unit keeps its interval (the one-unit run).
    bool offlineBackoff = true;
    // Each unit is polled this many cycles, completed or failed, and then
    // left alone (0: until stopped).
    long cyclesPerUnit = 0;
};

class Site {
public:
    // Creates and configures every unit's device and opens the history
    // store (nothing is polled yet). Throws InputError naming the unit a
    // device refuses, or saying why the store cannot be opened or written.
    Site(SiteLayout layout, LoadedPlugin plugin, SiteOptions options = {});
    ~Site();  // stops
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Only for the thread that started the site (a reload replaces it).
    const SiteLayout& layout() const { return layout_; }
    // A copy as it stands now, for any thread.
    SiteLayout currentLayout() const;

    // Hands each unit its newest stored record (subscribers get its
    // completion like any other), then starts the line threads.
    void start();
    // Each line finishes its current request, then its thread ends.
    void stop();

    // Takes a changed site file while running: units added are started,
    // units removed are stopped, units whose settings changed (or whose
    // line changed) are restarted, the rest go on untouched. Every new
    // device is set up first: when one refuses, InputError is thrown and
    // the running site stays as it was. Returns what changed, for people.
    // Call from the thread that started the site.
    std::string reload(SiteLayout next);

    // Before start(), from the thread that made the site: `each` is given
    // every line with its units, to look at or set up before anything is
    // polled (a one-unit run opens its line and watches its unit there).
    void beforeStart(const std::function<void(LineWorker& line)>& each);
    // Why a line stopped on its own (a device threw while polling), empty
    // while every line runs as it should. From the thread that started it.
    std::string failure() const;

    // Every event carries the number its unit's sequence gave it (alarm
    // events and change reports; see EventNumbers), the same for every
    // subscriber.
    SiteEvents& events() { return events_; }
    // Null for a data ID the site does not have.
    UnitSnapshotPtr snapshot(unsigned int dataId) const;
    // In site-file order.
    std::vector<UnitSnapshotPtr> snapshots() const;
    UnitStatistics statistics(unsigned int dataId) const;
    // The sum over a line's units, by line index in the site file.
    UnitStatistics lineStatistics(std::size_t line) const;
    // What a line's schedule achieves (saturated or not, its pass time),
    // by line index in the site file.
    LineLoad lineLoad(std::size_t line) const;

    // Queues a register write to the unit's line thread; `done` gets its
    // result there (1 acknowledged, 3 wrong echo, -1 no answer, -2 not sent
    // as the unit was announced disconnected meanwhile), and after an
    // acknowledgement `readBack` what the unit's next cycle read back.
    // Refused with the reason, and neither called, when the site has no
    // such unit or has stopped, the unit is announced disconnected,
    // kMostWaitingWrites already wait for it, or a value is outside the
    // range the site file declares for its register (whichever outlet asks).
    // Every attempt is audited (WriteAudit.h): who asked (`origin`), when,
    // the values before and after, and how it ended, refusals included.
    WriteQueueing queueWrite(unsigned int dataId, RegisterWrite request, WriteOrigin origin,
                             WriteCallback done, ReadBackCallback readBack = {});
    // A write an outlet refused before asking the site (a register off the
    // unit's writable list, a value out of range, no login, a command it
    // could not read), audited like the site's own refusals. `address` -1
    // when the request named no register.
    void auditRefusedWrite(const WriteOrigin& origin, unsigned int dataId, int address,
                           const std::vector<std::uint16_t>& values, const std::string& reason);
    // The latest write attempts of this run, newest first, as they stand.
    std::vector<WriteAuditEntry> recentWrites(std::size_t limit) const;

    // The names of the lines whose thread has been at one piece of work (a
    // poll, a write) for longer than `limit`, in site-file order: hung, as
    // far as anyone outside can tell. Call from the thread that started
    // the site.
    std::vector<std::string> linesBusyLongerThan(std::chrono::steady_clock::duration limit) const;

private:
    std::unique_ptr<SiteUnit> makeUnit(const UnitLayout& layout);
    std::unique_ptr<LineWorker> makeLine(const LineLayout& layout);
    void loadFromHistory(SiteUnit& unit, HistoryStore& store);
    std::vector<unsigned int> unitOrder() const;

    SiteLayout layout_;
    LoadedPlugin plugin_;
    SiteOptions options_;
    SiteEvents events_;
    // Numbers the events the lines make, before they are published; null
    // once stopped (its last numbers are stored then).
    std::unique_ptr<EventNumbers> numbers_;
    // Before the lines: they hand it records, and it outlives them.
    std::unique_ptr<HistoryStoreLock> storeLock_;
    std::unique_ptr<HistoryBacklog> backlog_;
    // After the writer, before the lines: their last read-backs end here.
    std::shared_ptr<WriteAuditTrail> audit_;
    std::vector<std::unique_ptr<LineWorker>> lines_;
    // Units not yet handed their stored record (until start()).
    std::vector<SiteUnit*> toRestore_;
    std::unique_ptr<HistoryPruner> pruner_;
    bool started_ = false;

    mutable std::mutex mutex_;  // guards the maps below (a reload changes them)
    std::map<unsigned int, std::shared_ptr<UnitBoard>> boards_;
    std::map<unsigned int, LineWorker*> lineOf_;
    std::map<std::string, std::shared_ptr<LineBoard>> lineBoards_;  // by line name
};
