/*
 * Takes each received frame through the steps a unit follows. It parses the frame and ignores ids
 * that are not ours. It counts the request, then applies the injected drop and delay. It refuses
 * unsupported, malformed or injected-exception requests, carries out the rest on the unit the id
 * selects, and writes the reply, damaged when the corruption fault fires. Counts are kept only
 * when counts_ is set, and pause_ both waits and says whether to go on.
 */
#include "sim/RequestHandler.h"

#include "sim/RequestFrame.h"
#include "sim/Simulator.h"
#include "sim/WireReply.h"
#include "wire/InMemoryUnit.h"

#include <string>

namespace {

// 0 is the Modbus broadcast id, and 255 the TCP id for the server itself.
constexpr int kBroadcast = 0;
constexpr int kTcpDirect = 255;

ModbusAnswer carryOut(InMemoryUnit& unit, const RegisterRequest& request)
{
    switch (request.kind) {
    case RequestKind::ReadRegisters:
        return unit.readRegisters(request.unitId, request.start, request.count);
    case RequestKind::WriteRegister:
        return unit.writeRegister(request.unitId, request.start, request.values.front());
    case RequestKind::WriteRegisters:
        return unit.writeRegisters(request.unitId, request.start, request.values);
    case RequestKind::Unsupported:
        break;
    }
    // handle() refuses Unsupported before calling this, so this line only gives every path a
    // return.
    return ModbusAnswer::exception(1);
}

}  // namespace

RequestHandler::RequestHandler(InMemoryUnit& unit, const SimulatorOptions& options,
                               std::function<bool(int)> pause)
    : unit_(unit),
      slave_(options.slave),
      delaySlave_(options.delaySlave),
      faults_(FaultSettings{options.dropEvery, options.dropRate, options.delayMs,
                            options.delayRate, options.corruptRate, options.exceptionAt,
                            options.faultSeed}),
      pause_(std::move(pause))
{
}

void RequestHandler::serveAlso(const std::map<int, std::unique_ptr<InMemoryUnit>>& units)
{
    for (const auto& entry : units) {
        // Only bare pointers are kept: the map keeps owning the units, which must outlive this
        // handler.
        moreUnits_[entry.first] = entry.second.get();
    }
}

InMemoryUnit& RequestHandler::unitFor(int unitId)
{
    const auto found = moreUnits_.find(unitId);
    // Every id outside the extra units, including slave_, 0 and 255, goes to the main unit.
    return found == moreUnits_.end() ? unit_ : *found->second;
}

bool RequestHandler::addressedToUs(int unitId, bool serialLine) const
{
    if (unitId == slave_ || unitId == kBroadcast || moreUnits_.count(unitId) != 0) {
        return true;
    }
    // 255 is accepted only over TCP.
    return !serialLine && unitId == kTcpDirect;
}

void RequestHandler::handle(modbus_t* context, const std::uint8_t* frame, int length,
                            bool serialLine)
{
    const int headerLength = modbus_get_header_length(context);
    const RegisterRequest request = parseRequest(frame, length, headerLength);
    if (!addressedToUs(request.unitId, serialLine)) {
        return;
    }
    // Over TCP, unit id 0 is answered like any other id.
    const bool broadcast = serialLine && request.unitId == kBroadcast;
    if (broadcast && request.kind == RequestKind::ReadRegisters) {
        return;  // nobody may answer a broadcast, so a broadcast read means nothing
    }
    if (counts_) {
        ++counts_->requests;
    }
    // The drop comes before the delay and the refusals, so a dropped request never gets an
    // exception either.
    if (faults_.dropsNext()) {
        if (counts_) {
            ++counts_->dropped;
        }
        return;
    }
    const int drawn = faults_.delayNext();
    // The delay is drawn whichever unit is asked, so the fault sequence does not depend on
    // delaySlave_. A delaySlave_ of 0 pauses replies from every unit.
    const int delay = delaySlave_ == 0 || delaySlave_ == request.unitId ? drawn : 0;
    if (counts_ && delay > 0) {
        ++counts_->delayed;
    }
    // False means the simulator is stopping: nothing is sent.
    if (!pause_(delay)) {
        return;
    }

    // Illegal function comes first, then illegal data value, then the injected exception; only the
    // injected one is counted.
    int refusal = 0;
    if (request.kind == RequestKind::Unsupported) {
        refusal = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    } else if (!request.wellFormed) {
        refusal = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else if (faults_.refuses(request.start, request.count)) {
        refusal = FaultInjection::kInjectedException;
    }
    if (refusal == FaultInjection::kInjectedException && counts_) {
        ++counts_->exceptions;
    }
    if (refusal != 0) {
        if (!broadcast) {
            wire::replyException(context, frame, refusal);
        }
        return;
    }

    // For a broadcast, the main unit carries it out here and each extra unit below; no answer is
    // sent.
    const ModbusAnswer answer = carryOut(unitFor(request.unitId), request);
    if (broadcast) {
        for (auto& entry : moreUnits_) {
            carryOut(*entry.second, request);  // every unit on the line takes a broadcast
        }
        return;
    }
    if (!answer.ok) {
        // An exception is answered; any other failure ("timeout") means no reply.
        if (answer.failure == FailureKind::Exception) {
            wire::replyException(context, frame, answer.exceptionCode);
        }
        return;
    }
    if (faults_.corruptsNext()) {
        if (counts_) {
            ++counts_->corrupted;
        }
        wire::replyDamaged(context, frame, serialLine, request, answer.registers);
    } else if (request.kind == RequestKind::ReadRegisters) {
        wire::replyRegisters(context, frame, length, request, answer.registers);
    } else {
        // The unit's answer supplies the echoed value, and .at() throws if that answer is shorter
        // than expected.
        const unsigned short echo = request.kind == RequestKind::WriteRegister
                                        ? answer.registers.at(0)
                                        : answer.registers.at(1);
        wire::replyEcho(context, frame, length, headerLength, request, echo);
    }
}
