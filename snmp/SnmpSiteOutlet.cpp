/*
 * Runs an SNMP engine on a thread of its own and feeds it the site's alarm and unit events. The
 * constructor starts the thread, which builds the inform store, the queue and the engine inside
 * run and reports success or failure back through a promise. queueEvent filters the events
 * arriving from the site, stores them under mutex_ and wakes the loop through an eventfd. Each
 * pass of the loop lets the engine work, turns the queued events into notifications and copies
 * counters into statistics_ under statisticsMutex_. tree() is called back by the engine on the
 * same thread and rebuilds the MIB only when it is stale or older than kTreeFreshness.
 */
#include "snmp/SnmpSiteOutlet.h"

#include "snmp/InformQueue.h"
#include "snmp/SiteMib.h"
#include "site/Site.h"
#include "site/SqliteHandle.h"

#include <future>
#include <map>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A walk sees one tree for this long rather than one per request.
constexpr auto kTreeFreshness = std::chrono::milliseconds(200);
// The loop looks at its queue at least this often.
constexpr auto kLongestWait = std::chrono::milliseconds(200);

}  // namespace

// Created and destroyed only inside run, so every field here is touched by the outlet's thread
// alone and needs no lock.
struct SnmpSiteOutlet::State {
    std::unique_ptr<SqliteHandle> store;
    std::unique_ptr<InformQueue> queue;
    MibTree tree;
    std::chrono::steady_clock::time_point builtAt{};
    // Starts true so the first tree() call always builds, whatever builtAt holds.
    bool stale = true;
    AlarmRows alarmRows;
    // Keyed by unit dataId; filled on UnitDisconnected, erased on UnitConnected, and copied into
    // each rebuilt tree.
    std::map<unsigned, LostUnit> lost;
    long notifications = 0;
};

SnmpSiteOutlet::SnmpSiteOutlet(Site& site, SnmpSettings settings, std::string storePath,
                               LogSink log)
    : site_(site), settings_(std::move(settings)), storePath_(std::move(storePath)),
      log_(std::move(log)), started_(std::chrono::steady_clock::now())
{
    // Non-blocking so the loop's read returns at once when nothing was written; several writes add
    // up in one counter that a single read clears.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw SnmpSettingsError("the SNMP outlet cannot make its wake-up descriptor");
    }
    // The thread reports through this promise whether setup worked, and ready.get() rethrows its
    // exception here, so a store or agent failure surfaces from the constructor.
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    // The lambda holds `started` by reference; run calls its callback exactly once, before
    // ready.get() below can return.
    thread_ = std::thread([this, &started] {
        run([&started](std::exception_ptr failure) {
            if (failure) {
                started.set_exception(failure);
            } else {
                started.set_value();
            }
        });
    });
    try {
        ready.get();
    } catch (...) {
        // On failure run has already returned after reporting, so the join does not block for
        // long.
        thread_.join();
        close(wakeFd_);
        throw;
    }
}

SnmpSiteOutlet::~SnmpSiteOutlet()
{
    // The thread still polls and reads wakeFd_, so it must be joined before the descriptor is
    // closed.
    stop();
    close(wakeFd_);
}

void SnmpSiteOutlet::start()
{
    subscription_ = site_.events().subscribe([this](const SiteEvent& event) { queueEvent(event); });
}

void SnmpSiteOutlet::stop()
{
    // Cancelled first so no new event is queued while the loop is finishing.
    subscription_.cancel();
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // The joinable check lets stop run twice, once called directly and again from the destructor.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SnmpSiteOutlet::queueEvent(const SiteEvent& event)
{
    // Only these four kinds become notifications; every other kind returns without waking the
    // loop.
    switch (event.kind) {
    case SiteEventKind::AlarmRaised:
    case SiteEventKind::AlarmCleared:
    case SiteEventKind::UnitConnected:
    case SiteEventKind::UnitDisconnected:
        break;
    default:
        return;  // the tree is made from the snapshots when it is asked
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

SnmpStatistics SnmpSiteOutlet::statistics() const
{
    // eventsLost is read from the subscription at call time, while the other counters are the
    // loop's last copy.
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    SnmpStatistics statistics = statistics_;
    statistics.eventsLost = static_cast<long>(subscription_.dropped());
    return statistics;
}

const MibTree& SnmpSiteOutlet::tree()
{
    State& state = *state_;
    const auto now = std::chrono::steady_clock::now();
    // Two requests of one walk 50 ms apart get the same tree; after 200 ms, or once handle sets
    // stale, the tree is rebuilt.
    if (!state.stale && now - state.builtAt < kTreeFreshness) {
        return state.tree;
    }
    SiteMibInput input;
    const SiteLayout layout = site_.currentLayout();
    input.siteName = layout.name;
    input.lineCount = layout.lines.size();
    // Hundredths of a second: 12,345 ms since the outlet was made gives 1234 ticks.
    input.uptimeTicks =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count() / 10;
    for (const LineLayout& line : layout.lines) {
        for (const UnitLayout& unit : line.units) {
            // One entry per unit, line by line in layout order, each with the site's current
            // snapshot.
            input.units.push_back({unit.dataId, unit.name, line.name, site_.snapshot(unit.dataId)});
        }
    }
    input.lost = state.lost;
    // Without a store there is no queue, and the inform counts keep their defaults.
    if (state.queue) {
        input.informsWaiting = state.queue->depth();
        input.informsDropped = state.queue->dropped();
    }
    state.tree = siteMibTree(input, state.alarmRows);
    state.builtAt = now;
    state.stale = false;
    return state.tree;
}

void SnmpSiteOutlet::handle(SnmpEngine& engine, const SiteEvent& event)
{
    State& state = *state_;
    SnmpNotification notification;
    notification.dataId = event.dataId;
    notification.time = event.time;
    notification.alarmId = event.alarmId;
    notification.alarmName = event.alarmName;
    notification.value = event.detail;
    switch (event.kind) {
    case SiteEventKind::AlarmRaised:
        notification.kind = quorlax_mib::kAlarmRaised;
        break;
    case SiteEventKind::AlarmCleared:
        notification.kind = quorlax_mib::kAlarmCleared;
        break;
    case SiteEventKind::UnitDisconnected:
        notification.kind = quorlax_mib::kUnitLost;
        notification.alarmName = event.unitName;
        // Recorded before notifying, so the next tree already lists the unit as lost.
        state.lost[event.dataId] = LostUnit{event.time, event.detail};
        break;
    case SiteEventKind::UnitConnected:
        notification.kind = quorlax_mib::kUnitBack;
        notification.alarmName = event.unitName;
        state.lost.erase(event.dataId);
        break;
    default:
        return;
    }
    // Forces the next tree() to rebuild even within kTreeFreshness, so the MIB matches what was
    // just notified.
    state.stale = true;
    // The site's one numbering: the number MQTT and the webhooks carry for
    // the same alarm event; a unit lost or back is not numbered (0).
    notification.sequence = event.sequence;
    engine.notify(notification);
    ++state.notifications;
}

void SnmpSiteOutlet::run(const std::function<void(std::exception_ptr)>& ready)
{
    std::unique_ptr<SnmpEngine> engine;
    try {
        state_ = std::make_unique<State>();
        // The store and queue exist only with a path and when the settings send informs; otherwise
        // the engine is given a null queue.
        if (!storePath_.empty() && settings_.sendsInforms()) {
            state_->store = std::make_unique<SqliteHandle>(storePath_);
            state_->queue =
                std::make_unique<InformQueue>(*state_->store, settings_.informQueueLimit);
            std::set<std::string> keys;
            for (const SnmpReceiver& receiver : settings_.receivers) {
                keys.insert(receiver.key());
            }
            // Informs stored for receivers no longer in the settings are deleted before the engine
            // starts.
            if (const long removed = state_->queue->keepOnly(keys); removed > 0) {
                log_("snmp: " + std::to_string(removed) +
                     " informs waited for receivers no longer in the settings; removed");
            }
        }
        // The engine gets a callback rather than a tree, so the MIB is built only when a request
        // needs it.
        engine = std::make_unique<SnmpEngine>(
            settings_, [this]() -> const MibTree& { return tree(); }, state_->queue.get(), log_);
    } catch (...) {
        // The engine holds a raw pointer to the queue inside state_, so it is destroyed first.
        engine.reset();
        state_.reset();
        ready(std::current_exception());
        return;
    }
    ready(nullptr);

    // Swapping the whole deque out keeps the lock short, so queueEvent is never blocked while
    // handle notifies.
    const auto takeEvents = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<SiteEvent> taken;
        taken.swap(events_);
        return taken;
    };
    while (true) {
        // Read before the pass: after stop sets stopping_ and wakes the loop, this pass still
        // notifies every event queued so far, then the loop ends.
        const bool last = stopping_;
        engine->runOnce(wakeFd_, kLongestWait);
        std::uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
        for (const SiteEvent& event : takeEvents()) {
            handle(*engine, event);
        }
        {
            std::lock_guard<std::mutex> lock(statisticsMutex_);
            statistics_.notifications = state_->notifications;
            statistics_.informsWaiting = state_->queue ? state_->queue->depth() : 0;
            statistics_.informsDropped = state_->queue ? state_->queue->dropped() : 0;
            statistics_.receivers = engine->receivers();
            // Deliveries are rebuilt from the receivers on every pass, so none is left over from
            // an earlier pass.
            statistics_.deliveries.clear();
            for (const auto& receiver : statistics_.receivers) {
                ReceiverDelivery delivery;
                delivery.outlet = "snmp";
                delivery.receiver = receiver.key;
                delivery.delivered = receiver.sent;
                delivery.retries = receiver.attempts;
                if (state_->queue) {
                    delivery.waiting = state_->queue->depth(receiver.key);
                    delivery.dropped = state_->queue->dropped(receiver.key);
                }
                delivery.lastError = receiver.lastError;
                delivery.lastSuccess = receiver.lastSuccess;
                statistics_.deliveries.push_back(std::move(delivery));
            }
        }
        if (last) {
            break;
        }
    }
    // Same order as the failure path: the engine before the state whose queue it points into.
    engine.reset();
    state_.reset();
}
