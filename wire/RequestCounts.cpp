/*
 * Sorts each failure kind into one of the failure counters, and adds another set of counts into
 * this one field by field.
 */
#include "wire/RequestCounts.h"

void RequestCounts::countFailure(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return;
    case FailureKind::Timeout: ++timeouts; return;
    case FailureKind::Exception: ++exceptions; return;
    // A rejected reply counts as malformed too, and None counts nothing, so passing a success here
    // changes no counter.
    case FailureKind::MalformedReply:
    case FailureKind::RejectedReply: ++malformed; return;
    case FailureKind::NotConnected:
    case FailureKind::ConnectionLost:
    case FailureKind::LinkError: ++linkErrors; return;
    }
}

RequestCounts& RequestCounts::operator+=(const RequestCounts& other)
{
    requests += other.requests;
    retries += other.retries;
    replies += other.replies;
    timeouts += other.timeouts;
    exceptions += other.exceptions;
    malformed += other.malformed;
    linkErrors += other.linkErrors;
    return *this;
}
