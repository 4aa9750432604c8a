/*
 * Polls one device on the calling thread. run() starts cycles on a fixed beat, and each cycle has
 * the controller ask the device to refresh, then drains the controller's requests over the
 * retrying transport. A completed cycle prints the document or the signals, then the alarm and
 * change reports; a failed cycle prints which read failed. After the first completed cycle the
 * command-line writes run once, in order, each drained before the next. The stop flag is checked
 * between steps and through the transport's stop callback, and the optional observer is told how
 * each cycle ended and given idle calls while the loop waits.
 */
#include "site/PollLoop.h"

#include "host/IoControlCodes.h"
#include "host/SPModbus.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

using iocontrol::kDocumentAddress;
using iocontrol::kDocumentText;
using iocontrol::kWriteRegister;
using iocontrol::kWriteRegisters;
using iocontrol::kWriteResult;

using Clock = std::chrono::steady_clock;

}  // namespace

void PollLoop::waitUntil(Clock::time_point until, const volatile std::sig_atomic_t& stop)
{
    // The 50 ms step bounds how long a stop or the observer's queued work waits; a one-second wait
    // makes about 20 idle calls.
    constexpr auto kStep = std::chrono::milliseconds(50);
    // Even when `until` has already passed, the observer gets one idle call before the return.
    while (stop == 0) {
        if (observer_ != nullptr) {
            observer_->idle();
        }
        const auto now = Clock::now();
        if (now >= until || stop != 0) {
            return;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, until - now));
    }
}

void PollLoop::tellObserver(PollObserver::End end, Clock::time_point started,
                            const std::vector<AlarmChange>& alarmChanges,
                            const std::vector<ChangeReport>& changeReports)
{
    if (observer_ != nullptr) {
        observer_->cycleEnded(end, started, alarmChanges, changeReports);
    }
}

PollLoop::PollLoop(SPModbus& device, HostController& controller, ModbusTransport& transport,
                   ConsoleReport& report, PollSettings settings)
    : device_(device),
      controller_(controller),
      settings_(std::move(settings)),
      transport_(transport, settings_.retries, [this] { return stop_ != nullptr && *stop_ != 0; }),
      report_(report)
{
}

PollStatistics PollLoop::run(const volatile std::sig_atomic_t& stop)
{
    stop_ = &stop;
    PollStatistics statistics;
    const auto started = Clock::now();
    statistics.startedAt = std::chrono::system_clock::now();
    // The interval goes from seconds to clock ticks; for example, 0.25 becomes 250 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings_.intervalSeconds));
    // With no writes, writesDone starts true, so neither the write block nor the skipped block
    // does anything.
    bool writesDone = settings_.writes.empty();
    auto nextStart = started;
    for (long cycle = 1; settings_.cycles == 0 || cycle <= settings_.cycles; ++cycle) {
        waitUntil(nextStart, stop);
        if (stop != 0) {
            break;
        }
        // Cycles start on a fixed beat; one that ran over starts the next at once.
        nextStart += interval;
        const bool completed = runCycle(cycle, stop);
        if (stop != 0 && !completed) {
            // Stopped, not failed: the cycle is not counted.
            controller_.dropPending();
            break;
        }
        ++statistics.cycles;
        ++(completed ? statistics.completed : statistics.failed);
        if (completed && !writesDone) {
            writesDone = true;
            for (const WriteRequest& request : settings_.writes) {
                statistics.writesFailed += runWrite(request, stop) ? 0 : 1;
            }
        }
        if (Clock::now() > nextStart) {
            // After an overrun the beat restarts from now, so missed beats are not run in a burst.
            // A 2.5 s cycle at a 1 s interval is followed by one immediate cycle, not three.
            nextStart = Clock::now();
        }
    }
    // When no cycle completed, each write is reported as skipped and counted as failed.
    if (!writesDone) {
        for (const WriteRequest& request : settings_.writes) {
            report_.writeSkipped(request);
            ++statistics.writesFailed;
        }
    }
    statistics.interrupted = stop != 0;
    statistics.retries = transport_.retries();
    statistics.replies = controller_.replies();
    statistics.failures = controller_.failures();
    statistics.malformed = controller_.malformedReplies();
    statistics.elapsed = Clock::now() - started;
    statistics.endedAt = std::chrono::system_clock::now();
    // Clearing stop_ makes the transport's stop check return false after run() returns.
    stop_ = nullptr;
    return statistics;
}

void PollLoop::runRequests(const volatile std::sig_atomic_t& stop)
{
    // runNext is called while it returns true; stop is checked only between requests.
    while (stop == 0 && controller_.runNext(transport_)) {
    }
}

bool PollLoop::runCycle(long cycle, const volatile std::sig_atomic_t& stop)
{
    const auto started = Clock::now();
    // These counters are snapshotted so the cycle is judged only by what changed during it.
    const auto completionsBefore = controller_.completions();
    const auto failuresBefore = controller_.failures();
    const auto requestsBefore = transport_.requests();
    // Through the controller, so a cycle never starts while an answer to
    // another operation of the device is outstanding.
    controller_.whenIdle(device_, [this] { device_.RefreshStatus(); });
    runRequests(stop);
    // Any new completion makes the cycle complete. readsPerCycle_ then records this cycle's
    // request count, which failedRead uses for its "of N".
    if (controller_.completions() > completionsBefore) {
        readsPerCycle_ = transport_.requests() - requestsBefore;
        reportCompletion(cycle, started);
        return true;
    }
    if (stop != 0) {
        tellObserver(PollObserver::End::Interrupted, started);
        return false;
    }
    tellObserver(PollObserver::End::Failed, started);
    // New failures mean a read failed. With none, the device sent no request at all.
    if (controller_.failures() > failuresBefore) {
        report_.cycleFailed(cycle, failedRead(requestsBefore));
    } else {
        report_.cycleFailed(cycle, "the device asked for nothing");
    }
    return false;
}

std::string PollLoop::failedRead(std::size_t requestsBefore) const
{
    // For example, 5 requests this cycle and readsPerCycle_ 14 give "read 5 of 14, ...". Before
    // any completed cycle, the "of" part is left out.
    const std::size_t step = transport_.requests() - requestsBefore;
    return "read " + std::to_string(step) +
           (readsPerCycle_ > 0 ? " of " + std::to_string(readsPerCycle_) : std::string()) +
           ", " + transport_.lastFailure().describe();
}

bool PollLoop::documentText()
{
    // One buffer for the run: a document is a few kilobytes.
    if (documentText_.empty()) {
        documentText_.resize(8 * 1024);
    }
    int length = 0;
    if (device_.DeviceIoControl(kDocumentText, nullptr, 0, documentText_.data(),
                                static_cast<int>(documentText_.size()), length) != 0) {
        // Too small: the device said how much it needs.
        if (length <= static_cast<int>(documentText_.size())) {
            return false;
        }
        // The buffer grows to the exact size needed and is kept across cycles; a second failure
        // gives false.
        documentText_.resize(static_cast<std::size_t>(length));
        if (device_.DeviceIoControl(kDocumentText, nullptr, 0, documentText_.data(), length,
                                    length) != 0) {
            return false;
        }
    }
    // The buffer may be larger than the text, so the text's length is kept apart.
    documentLength_ = static_cast<std::size_t>(length);
    return true;
}

const Json::Value* PollLoop::documentObject()
{
    // The device's own document, read in place: this thread is the only
    // one that makes the device render.
    Json::Value* document = nullptr;
    int length = 0;
    if (device_.DeviceIoControl(kDocumentAddress, nullptr, 0, &document, sizeof document,
                                length) != 0 ||
        length != static_cast<int>(sizeof document)) {
        return nullptr;
    }
    return document;
}

void PollLoop::reportCompletion(long cycle, Clock::time_point started)
{
    if (settings_.json) {
        const bool made = documentText();
        // When the device gives no text, an empty line is still printed.
        report_.documentLine(std::string_view(documentText_.data(), made ? documentLength_ : 0));
    } else {
        static const Json::Value kNoDocument;
        const Json::Value* document = documentObject();
        report_.signals(cycle, document != nullptr ? *document : kNoDocument,
                        controller_.activeLimitAlarms());
    }
    // The same lists go to both the report and the observer.
    const std::vector<AlarmChange> alarmChanges = controller_.takeAlarmChanges();
    const std::vector<ChangeReport> changeReports = controller_.takeChangeReports();
    report_.alarmChanges(alarmChanges);
    report_.changeReports(changeReports);
    report_.endOfCycle();
    tellObserver(PollObserver::End::Completed, started, alarmChanges, changeReports);
}

bool PollLoop::runWrite(const WriteRequest& request, const volatile std::sig_atomic_t& stop)
{
    const auto failuresBefore = controller_.failures();
    // Request data: the address, then the value or values, 16-bit words in
    // this processor's byte order.
    std::vector<std::uint16_t> words;
    // The address, cut to 16 bits, comes first; the byte count passed below is the word count
    // times 2.
    words.push_back(static_cast<std::uint16_t>(request.address));
    words.insert(words.end(), request.values.begin(), request.values.end());
    const int code = request.isMultiple() ? kWriteRegisters : kWriteRegister;
    // The words are copied: a write that waits may start after this returns.
    controller_.whenIdle(device_, [this, code, words] {
        int unused = 0;
        device_.DeviceIoControl(code, words.data(), static_cast<int>(words.size() * 2), nullptr,
                                0, unused);
    });
    runRequests(stop);

    // The result stays -1 unless the device writes exactly four bytes; only 1 counts as
    // acknowledged.
    std::int32_t result = -1;
    int length = 0;
    device_.DeviceIoControl(kWriteResult, nullptr, 0, &result, sizeof result, length);
    if (length != static_cast<int>(sizeof result)) {
        result = -1;
    }
    // The device sees only that the write failed; the host says why.
    const bool wireFailed = controller_.failures() > failuresBefore;
    report_.writeResult(request, result, wireFailed ? &transport_.lastFailure() : nullptr);
    return result == 1;
}
