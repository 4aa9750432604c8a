/*
 * Builds a failure's human text from its kind. None and Timeout ignore the detail, Exception shows
 * only its code, and the other kinds carry the detail.
 */
#include "wire/ModbusTransport.h"

std::string failureText(FailureKind kind, int exceptionCode, const std::string& detail)
{
    switch (kind) {
    case FailureKind::None: return {};
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Exception: return "exception " + std::to_string(exceptionCode);
    case FailureKind::MalformedReply: return "malformed reply: " + detail;
    case FailureKind::NotConnected: return "not connected: " + detail;
    case FailureKind::ConnectionLost: return "connection lost: " + detail;
    case FailureKind::RejectedReply:
    case FailureKind::LinkError: return detail;
    }
    // Reached only for a value outside the listed kinds, which gets the bare detail.
    return detail;
}
