#pragma once
// The discovery topics published so far, kept in the site's store, so the
// entries of a unit removed from the site (also while the controller was
// stopped) are cleared at the next start.

#include "site/SqliteHandle.h"

#include <set>
#include <string>

class DiscoveryLedger {
public:
    explicit DiscoveryLedger(SqliteHandle& store);

    // Records `current` as published and gives the topics published before
    // that are not in it any more: they are to be cleared.
    std::set<std::string> replace(const std::set<std::string>& current);

private:
    SqliteHandle& store_;
};
