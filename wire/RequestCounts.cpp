#include "wire/RequestCounts.h"

namespace {
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

void RequestCounts::countFailure(const std::string& reason)
{
    if (startsWith(reason, "timeout")) {
        ++timeouts;
    } else if (startsWith(reason, "exception")) {
        ++exceptions;
    } else if (startsWith(reason, "malformed") || startsWith(reason, "bad") ||
               startsWith(reason, "reply from another") ||
               startsWith(reason, "too many") || reason.find("CRC") != std::string::npos ||
               reason.find("length") != std::string::npos ||
               reason.find("function") != std::string::npos) {
        ++malformed;
    } else {
        ++linkErrors;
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
