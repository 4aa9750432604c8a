/*
 * Keeps the web's register writes and follows each to its end. ask numbers a write, lists it and
 * queues it with the site along with two callbacks that come back on line threads. answered
 * records the unit's acknowledgement or failure. readBack then turns an acknowledged write into
 * confirmed or not confirmed. One mutex guards the counter, the list and the alive flag; the
 * destructor clears the flag so later callbacks change nothing.
 */
#include "http/ControlWrites.h"

#include "site/IsoTime.h"
#include "site/RegisterWrite.h"
#include "site/Site.h"

namespace {

constexpr std::size_t kWritesKept = 256;

}  // namespace

Json::Value ControlWrite::json() const
{
    Json::Value out(Json::objectValue);
    out["id"] = id;
    out["dataId"] = dataId;
    out["register"] = address;
    out["value"] = value;
    out["user"] = user;
    out["state"] = state;
    out["askedAt"] = isoTime(askedAt);
    if (!reason.empty()) out["reason"] = reason;
    return out;
}

ControlWrites::ControlWrites(Site& site) : site_(site), alive_(std::make_shared<bool>(true)) {}

ControlWrites::~ControlWrites()
{
    std::lock_guard<std::mutex> lock(mutex_);
    *alive_ = false;
}

std::optional<ControlWrite> ControlWrites::ask(unsigned int dataId, int address,
                                               std::uint16_t value, const std::string& user,
                                               std::string& refusal)
{
    ControlWrite write;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // IDs count up from w-1 and are never reused by one ControlWrites.
        write.id = "w-" + std::to_string(next_++);
    }
    write.dataId = dataId;
    write.address = address;
    write.value = value;
    write.user = user;
    write.askedAt = std::chrono::system_clock::now();
    {
        // In the list before the line can answer it.
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the last 256 are kept: the 257th pushes out the oldest, whose ID then gives nothing
        // from find.
        writes_.push_back(write);
        while (writes_.size() > kWritesKept) writes_.pop_front();
    }
    // Each callback checks the weak reference and then, under the mutex, the flag, before touching
    // the list.
    std::weak_ptr<bool> alive = alive_;
    const std::string id = write.id;
    const WriteQueueing queued = site_.queueWrite(
        dataId, RegisterWrite{address, {value}}, WriteOrigin{WriteOutlet::Http, "user " + user},
        [this, alive, id](int result) {
            if (const auto living = alive.lock()) {
                answered(id, result);
            }
        },
        [this, alive, id](const ReadBack& back) {
            if (const auto living = alive.lock()) {
                readBack(id, back);
            }
        });
    if (!queued) {
        refusal = queued.refusal;
        std::lock_guard<std::mutex> lock(mutex_);
        // A write the site refused is taken back out, so find never shows it.
        for (auto each = writes_.begin(); each != writes_.end(); ++each) {
            if (each->id == id) {
                writes_.erase(each);
                break;
            }
        }
        return std::nullopt;
    }
    return write;
}

void ControlWrites::answered(const std::string& id, int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!*alive_) return;
    for (ControlWrite& write : writes_) {
        if (write.id != id) continue;
        // Any other result ends the write as not confirmed with the site's words for it; a later
        // read-back cannot change that, since it only moves acknowledged writes.
        if (result == kWriteAcknowledged) {
            write.state = "acknowledged";
        } else {
            write.state = "not confirmed";
            write.reason = writeResultWords(result);
        }
    }
}

void ControlWrites::readBack(const std::string& id, const ReadBack& back)
{
    // The site's read-back, the one the audit records too.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!*alive_) return;
    for (ControlWrite& write : writes_) {
        // A read-back for a write not yet acknowledged, or already ended, leaves it as it is.
        if (write.id == id && write.state == "acknowledged") {
            write.state = back.confirmed ? "confirmed" : "not confirmed";
            write.reason = back.reason;
        }
    }
}

std::optional<ControlWrite> ControlWrites::find(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (ControlWrite& write : writes_) {
        if (write.id == id) {
            // A copy, taken under the lock, of the write as it stood.
            return write;
        }
    }
    return std::nullopt;
}
