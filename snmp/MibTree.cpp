/*
 * Looks values up by exact OID, or by the next OID after one, in the map's lexicographic order of
 * arc vectors. Also formats OIDs as text and joins them.
 */
#include "snmp/MibTree.h"

const MibValue* MibTree::find(const Oid& name) const
{
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
}

const std::pair<const Oid, MibValue>* MibTree::after(const Oid& name) const
{
    // upper_bound is strictly greater, and a prefix sorts before all its extensions. So a walk
    // from an instance or from a prefix lands on the next instance.
    const auto next = values_.upper_bound(name);
    return next == values_.end() ? nullptr : &*next;
}

std::string oidText(const Oid& name)
{
    std::string text;
    for (std::uint32_t arc : name) {
        text += (text.empty() ? "" : ".") + std::to_string(arc);
    }
    return text;
}

Oid operator+(Oid prefix, const Oid& suffix)
{
    prefix.insert(prefix.end(), suffix.begin(), suffix.end());
    return prefix;
}
