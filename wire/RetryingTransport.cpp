/*
 * Wraps each request of an inner transport in one retry loop. The three request methods each
 * describe their request as a FailedRequest and hand withRetries a closure that sends it.
 * withRetries sends again while the failure is worth retrying, the limit allows and no stop is
 * asked for. It counts requests and resends, and it records the last failure with its reason
 * named.
 */
#include "wire/RetryingTransport.h"

#include "wire/CountingTransport.h"

namespace {

// Maps the standard Modbus exception codes to their names. An unknown code gives null, so
// namedFailure leaves the error as it is.
const char* exceptionName(int code)
{
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return nullptr;
    }
}

}  // namespace

bool worthRetrying(FailureKind kind)
{
    return kind == FailureKind::Timeout || kind == FailureKind::MalformedReply;
}

std::string namedFailure(const ModbusAnswer& answer)
{
    if (answer.failure != FailureKind::Exception) {
        return answer.error;
    }
    const char* name = exceptionName(answer.exceptionCode);
    // A known exception reads as the transport's own error followed by the name.
    return name == nullptr ? answer.error : answer.error + ", " + name;
}

std::string FailedRequest::describe() const
{
    return "function " + std::to_string(function) + " start " + std::to_string(start) +
           " count " + std::to_string(count) + ", slave " + std::to_string(slave) + ": " +
           reason + (tries > 1 ? " (" + std::to_string(tries) + " tries)" : "");
}

RetryingTransport::RetryingTransport(ModbusTransport& inner, int retries,
                                     std::function<bool()> stopped)
    : inner_(inner), retryLimit_(retries), stopped_(std::move(stopped))
{
}

// Each call counts as one request, however often it is sent. With a limit of 2, tries goes 1, 2, 3
// and the loop stops at 3, so there are at most three sends.
ModbusAnswer RetryingTransport::withRetries(const FailedRequest& what,
                                            const std::function<ModbusAnswer()>& send)
{
    ++requests_;
    ModbusAnswer answer = send();
    int tries = 1;
    while (!answer.ok && worthRetrying(answer.failure) && tries <= retryLimit_ && !stopped_()) {
        ModbusAnswer again = send();
        if (keptBackByStop(again)) {
            break;  // not sent again after all: the earlier answer stands
        }
        ++retried_;
        ++tries;
        answer = std::move(again);
    }
    // Only a failure overwrites lastFailure_; a success keeps the earlier failure for messages
    // about it.
    if (!answer.ok) {
        lastFailure_ = what;
        lastFailure_.kind = answer.failure;
        lastFailure_.reason = namedFailure(answer);
        lastFailure_.tries = tries;
    }
    return answer;
}

ModbusAnswer RetryingTransport::readRegisters(int slave, int start, int count)
{
    return withRetries(FailedRequest{3, start, count, slave, {}, {}, 0},
                       [&] { return inner_.readRegisters(slave, start, count); });
}

ModbusAnswer RetryingTransport::writeRegister(int slave, int address, int value)
{
    return withRetries(FailedRequest{6, address, 1, slave, {}, {}, 0},
                       [&] { return inner_.writeRegister(slave, address, value); });
}

ModbusAnswer RetryingTransport::writeRegisters(int slave, int start,
                                               const std::vector<unsigned short>& values)
{
    return withRetries(
        FailedRequest{16, start, static_cast<int>(values.size()), slave, {}, {}, 0},
        [&] { return inner_.writeRegisters(slave, start, values); });
}
