#pragma once
// Register writes asked for from the page or the web API, followed to
// their end. A write is queued to its unit's line like any other (the
// site's queued write, the one path of MQTT and the command line); it is
// "confirmed" only once the unit acknowledged it AND its next cycle read the
// new value back (the site's read-back, which the audit records too);
// otherwise it ends "not confirmed" with the reason (no answer, a wrong
// echo, another value read back, a failed cycle). It waits for the site's
// verdict however long the unit's interval: a limit of its own would say
// "not confirmed" where the audit later says "confirmed".

#include "site/RegisterWrite.h"
#include "site/WritableRange.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <json/value.h>
#include <mutex>
#include <optional>
#include <string>

class Site;

struct ControlWrite {
    std::string id;  // "w-17"
    unsigned int dataId = 0;
    int address = 0;
    std::uint16_t value = 0;
    std::string user;
    std::string state = "waiting";  // "acknowledged", "confirmed", "not confirmed"
    std::string reason;
    std::chrono::system_clock::time_point askedAt;

    Json::Value json() const;
};

class ControlWrites {
public:
    explicit ControlWrites(Site& site);
    ~ControlWrites();

    // Queues the write; the refusal when the site takes none (unit
    // disconnected, too many waiting), else the write as it starts.
    std::optional<ControlWrite> ask(unsigned int dataId, int address, std::uint16_t value,
                                    const std::string& user, std::string& refusal);
    // The write as it stands now; none for an ID not (or no longer) known.
    std::optional<ControlWrite> find(const std::string& id);

private:
    void answered(const std::string& id, int result);
    void readBack(const std::string& id, const ReadBack& back);

    Site& site_;
    std::mutex mutex_;
    long next_ = 1;
    std::deque<ControlWrite> writes_;  // the last few hundred, oldest first
    // Callbacks may still come from line threads after this outlet ends.
    std::shared_ptr<bool> alive_;
};
