/*
 * Prints one unit's cycle outcomes as each of its turns ends, and sends the command-line register
 * writes to that unit through the site's queue. watch() installs turnEnded as the unit's turn
 * watcher, and turnEnded then routes each turn by its kind. The first completed cycle queues write
 * 0, and each answer queues the next write, so the writes go out one at a time and in order.
 * checkDone raises done_ once the asked cycle count has ended and every queued write has its
 * answer. finish(), called after the site stops, reports the unsent writes and gathers the
 * statistics from the unit.
 */
#include "site/OneUnitConsole.h"

#include "host/IoControlCodes.h"
#include "host/SPModbus.h"
#include "site/DocumentLine.h"
#include "site/JsonText.h"
#include "site/Site.h"
#include "site/UnitController.h"

namespace {

// The device's own document, read in place: only the unit's line thread
// makes the device render, and this runs there.
const Json::Value* deviceDocument(SPModbus& device)
{
    // The kDocumentAddress call writes a pointer into `document`. It counts only when the call
    // returns 0 and reports exactly a pointer's size as the length; anything else gives null, and
    // the caller then prints no document.
    Json::Value* document = nullptr;
    int length = 0;
    if (device.DeviceIoControl(iocontrol::kDocumentAddress, nullptr, 0, &document,
                               sizeof document, length) != 0 ||
        length != static_cast<int>(sizeof document)) {
        return nullptr;
    }
    return document;
}

}  // namespace

OneUnitConsole::OneUnitConsole(Site& site, OutputStreams& streams,
                               OneUnitConsoleSettings settings)
    : site_(site),
      report_(streams),
      settings_(std::move(settings)),
      started_(std::chrono::steady_clock::now()),
      startedAt_(std::chrono::system_clock::now())
{
}

void OneUnitConsole::watch(SiteUnit& unit)
{
    // queueWrite, writeAnswered and finish all read unit_, so it must be set before any turn can
    // queue a write.
    unit_ = &unit;
    unit.setTurnWatcher(
        [this](SiteUnit& watched, const SiteUnit::Turn& turn) { turnEnded(watched, turn); });
}

void OneUnitConsole::turnEnded(SiteUnit& unit, const SiteUnit::Turn& turn)
{
    switch (turn.kind) {
    case SiteUnit::Turn::Kind::Restored:
        printRestored(unit);
        return;
    case SiteUnit::Turn::Kind::Interrupted:
        return;  // stopped, not failed: not counted
    case SiteUnit::Turn::Kind::Completed:
        printCompletion(unit, turn);
        break;
    case SiteUnit::Turn::Kind::Failed:
        report_.cycleFailed(turn.cycle, turn.failure);
        break;
    }
    // cyclesEnded_ takes the turn's own cycle number instead of counting turns. Restored and
    // interrupted turns return earlier, so they never advance it. For example, with cycles 3 the
    // third completed or failed turn lets checkDone pass its first test.
    cyclesEnded_ = turn.cycle;
    // Only the first completed cycle starts the chain of writes, and writesQueued_ keeps later
    // completions from starting it again. Failed cycles never start it.
    if (turn.kind == SiteUnit::Turn::Kind::Completed && !writesQueued_) {
        writesQueued_ = true;
        queueWrite(0);
    }
    checkDone();
}

void OneUnitConsole::printRestored(SiteUnit& unit)
{
    // What the history holds, shown before any reply, as a site shows it.
    const UnitSnapshotPtr restored = unit.board()->snapshot();
    // Only a snapshot read from the history is printed. When the board holds nothing, or holds a
    // live snapshot, this turn prints nothing.
    if (!restored || !restored->fromHistory) {
        return;
    }
    if (settings_.json) {
        report_.documentLine(
            documentLine(restored->dataId, restored->completedAt, restored->document, true));
    } else {
        report_.storedValues(restored->completedAt, parseJsonText(restored->document));
    }
    report_.endOfCycle();
}

void OneUnitConsole::printCompletion(SiteUnit& unit, const SiteUnit::Turn& turn)
{
    if (settings_.json) {
        const UnitSnapshotPtr completed = unit.board()->snapshot();
        // With no snapshot, an empty document line is still printed, so each completed cycle gives
        // exactly one line.
        report_.documentLine(completed ? completed->document : std::string());
    } else {
        // This empty value is used when the device gives no document, so the signal columns are
        // still printed.
        static const Json::Value kNoDocument;
        const Json::Value* document = deviceDocument(unit.device());
        report_.signals(turn.cycle, document != nullptr ? *document : kNoDocument,
                        unit.controller().activeLimitAlarms());
    }
    report_.alarmChanges(*turn.alarmChanges);
    report_.changeReports(*turn.changeReports);
    report_.endOfCycle();
}

void OneUnitConsole::queueWrite(std::size_t index)
{
    // Past the last write the chain ends. With no writes at all, queueWrite(0) returns at once.
    if (index >= settings_.writes.size()) {
        return;
    }
    const WriteRequest& asked = settings_.writes[index];
    RegisterWrite request;
    request.address = asked.address;
    request.values.assign(asked.values.begin(), asked.values.end());
    // The answer callback queues index + 1, so the next write is queued only after this one is
    // answered.
    const WriteQueueing queued = site_.queueWrite(
        unit_->dataId(), std::move(request), WriteOrigin{WriteOutlet::CommandLine, "command line"},
        [this, index](int result) { writeAnswered(index, result); });
    if (!queued) {
        // The line has stopped: the write goes unanswered.
        writeAnswered(index, kWriteNoAnswer);
    }
}

void OneUnitConsole::writeAnswered(std::size_t index, int result)
{
    // The device sees only that the write failed; the wire says why.
    report_.writeResult(settings_.writes[index], result,
                        result == kWriteAcknowledged ? nullptr : unit_->lastWriteFailure());
    // Any result other than kWriteAcknowledged counts as failed, kWriteNoAnswer included.
    if (result != kWriteAcknowledged) {
        ++writesFailed_;
    }
    ++writesAnswered_;
    // writesAnswered_ stays below the write count until the last answer, so only that answer can
    // let checkDone finish.
    checkDone();
    queueWrite(index + 1);
}

void OneUnitConsole::checkDone()
{
    // With cycles 0 this test always returns, so done_ stays false and the run ends only when
    // stopped.
    if (settings_.cycles <= 0 || cyclesEnded_ < settings_.cycles) {
        return;
    }
    // Writes follow the first completed cycle; without one none is sent.
    if (writesQueued_ && writesAnswered_ < settings_.writes.size()) {
        // When no cycle completed, writesQueued_ is false and the run is done at once. For
        // example, with cycles 2 and both cycles failed, the run is done after the second, and
        // finish lists every write as skipped.
        return;
    }
    done_ = true;
}

PollStatistics OneUnitConsole::finish(bool interrupted)
{
    PollStatistics statistics;
    // Writes that were never queued each count as one failure. Queued writes were already counted
    // in writesFailed_ by writeAnswered.
    if (!writesQueued_) {
        for (const WriteRequest& request : settings_.writes) {
            report_.writeSkipped(request);
            ++statistics.writesFailed;
        }
    }
    statistics.writesFailed += writesFailed_;
    if (unit_ != nullptr) {
        const UnitStatistics& counts = unit_->counts();
        statistics.completed = static_cast<long>(counts.completedCycles);
        statistics.failed = static_cast<long>(counts.failedCycles);
        // cycles is derived here as completed plus failed, both taken from the unit's own counts.
        statistics.cycles = statistics.completed + statistics.failed;
        statistics.retries = counts.retries;
        statistics.replies = unit_->controller().replies();
        statistics.failures = unit_->controller().failures();
        statistics.malformed = unit_->controller().malformedReplies();
    }
    statistics.interrupted = interrupted;
    statistics.startedAt = startedAt_;
    // elapsed uses the steady clock, so a change of the wall clock cannot alter it; startedAt and
    // endedAt are wall-clock times.
    statistics.elapsed = std::chrono::steady_clock::now() - started_;
    statistics.endedAt = std::chrono::system_clock::now();
    report_.statistics(statistics);
    return statistics;
}
