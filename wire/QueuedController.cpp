/*
 * Answers the host's device calls. Non-register calls are only described and return fixed results.
 * Register calls are described, queued as requests in pending_, and return 0 at once. runNext
 * later takes the oldest request, carries it out on the given transport, checks the reply's shape,
 * and hands the answer to onAnswer and then to the device. Operations given to whenIdle wait in
 * waiting_ and start only while the device has no request in pending_. Each answer delivered
 * starts the device's next waiting operation, so the queue and the waiting list together keep one
 * device's operations from overlapping.
 */
#include "wire/QueuedController.h"

#include "host/SPModbus.h"
#include "wire/CallLine.h"

#include <cstring>

bool QueuedController::SendSP(SMDVDevice& device, int kind, const unsigned char* data,
                              unsigned int length, bool flag)
{
    // The lambda runs only when describesCalls() is true, so no call line is built for a
    // controller that does not describe calls.
    describe(device, [&] { return callline::sendSP(kind, data, length, flag); });
    return true;
}

bool QueuedController::Reset(SMDVDevice& device)
{
    describe(device, [&] { return std::string("Reset"); });
    return true;
}

bool QueuedController::OpenPort(SMDVDevice& device)
{
    describe(device, [&] { return std::string("OpenPort"); });
    return true;
}

bool QueuedController::SaveDeviceHistory(SMDVDevice& device, const unsigned char*,
                                         unsigned int length)
{
    // Only the length is described; the bytes themselves are not read.
    describe(device, [&] { return callline::saveDeviceHistory(length); });
    return true;
}

bool QueuedController::CheckThreshold(SMDVDevice& device, const std::string& id,
                                      const std::string& name, float value, int kind)
{
    describe(device, [&] { return callline::checkThreshold(id, name, value, kind); });
    return true;
}

bool QueuedController::CheckThresholdBool(SMDVDevice& device, int level,
                                          const std::string& first, const std::string& second,
                                          const std::string& third, const std::string& fourth,
                                          bool state, unsigned short sequence)
{
    describe(device, [&] {
        return callline::checkThresholdBool(level, first, second, third, fourth, state, sequence);
    });
    return true;
}

bool QueuedController::CheckAOReport(SMDVDevice& device, const std::string& id, float value)
{
    describe(device, [&] { return callline::checkAOReport(id, value); });
    return true;
}

bool QueuedController::DoBatchCheckThreshold(SMDVDevice& device,
                                             const std::vector<rule_value>& rules)
{
    describe(device, [&] { return callline::doBatchCheckThreshold(rules.size()); });
    // The host's verdict is whatever was last stored in batchResult; the rules are only counted
    // for the call line.
    return batchResult;
}

int QueuedController::DeviceIoControl(SMDVDevice& device, int code, const void*, int, void*,
                                      int, int&)
{
    describe(device, [&] { return callline::deviceIoControl(code); });
    // Neither input nor output buffer is touched, and outLen is left as the caller set it.
    return ioControlResult;
}

int QueuedController::ReadRegisters(SPModbus& device, int start, int count)
{
    describe(device, [&] { return callline::read(start, count); });
    // The answer does not come back here: it reaches the device later, through runNext and
    // deliverReply or deliverError.
    pending_.push_back(Request{&device, RequestKind::Read, start, count, {}});
    return 0;
}

int QueuedController::WriteRegister(SPModbus& device, int address, int value)
{
    describe(device, [&] { return callline::write(address, value); });
    // A single write carries its value as one unsigned short; a value outside 0..65535 wraps
    // modulo 65536, so -1 goes out as 65535.
    pending_.push_back(Request{&device, RequestKind::Write, address, 1,
                               {static_cast<unsigned short>(value)}});
    return 0;
}

int QueuedController::WriteRegisters(SPModbus& device, int start, int count,
                                     const unsigned short* values)
{
    // The values are only valid during this call, and may sit at any byte
    // address of the caller's buffer: copy them bytewise.
    std::vector<unsigned short> copy(count > 0 ? static_cast<std::size_t>(count) : 0);
    // A count of zero or less gives an empty copy. A null pointer with a positive count leaves the
    // copy all zeros, because the vector value-initialises them.
    if (!copy.empty() && values != nullptr) {
        std::memcpy(copy.data(), values, copy.size() * sizeof(unsigned short));
    }
    // The call line is built from the copy, not from the caller's pointer.
    describe(device, [&] { return callline::writeMany(start, count, copy.data()); });
    pending_.push_back(Request{&device, RequestKind::WriteMany, start, count, std::move(copy)});
    return 0;
}

bool QueuedController::runNext(ModbusTransport& transport)
{
    if (pending_.empty()) {
        return false;
    }
    // The request leaves the queue before the device hears its answer. So when its last request is
    // answered, isBusy already reports the device idle, and any requests the device issues in
    // reaction join the back of the queue.
    Request request = std::move(pending_.front());
    pending_.pop_front();
    SPModbus& device = *request.device;
    // The slave address is read when the request runs, not when it was queued.
    const int slave = device.slaveAddress_;

    ModbusAnswer answer;
    switch (request.kind) {
    case RequestKind::Read:
        answer = transport.readRegisters(slave, request.start, request.count);
        break;
    case RequestKind::Write:
        // WriteRegister always stores exactly one value, so front() is that value.
        answer = transport.writeRegister(slave, request.start, request.values.front());
        break;
    case RequestKind::WriteMany:
        answer = transport.writeRegisters(slave, request.start, request.values);
        break;
    }

    // A reply with the wrong register count becomes a MalformedReply here, so neither onAnswer nor
    // the device ever sees it as data.
    answer = checkedShape(request, std::move(answer));
    // onAnswer sees every answer, even when calls are not described.
    onAnswer(device, answer);
    if (answer.ok) {
        describe(device, [&] {
            return callline::reply(answer.registers.data(), answer.registers.size());
        });
        device.deliverReply(answer.registers.data(), answer.registers.size());
    } else {
        describe(device, [&] { return callline::error(answer.error); });
        device.deliverError();
    }
    // Only now, after delivery, may the device's next waiting operation start. This happens only
    // if delivering left no request of this device pending.
    startWaiting(device);
    return true;
}

// A failed answer passes through unchanged. Otherwise the register count must match: a read of 10
// registers answered with 8 becomes "8 registers where 10 were expected".
ModbusAnswer QueuedController::checkedShape(const Request& request, ModbusAnswer answer)
{
    if (!answer.ok) {
        return answer;
    }
    // A read gives the registers asked for; a single write its echoed
    // value; a multiple write the function code and the echoed count.
    std::size_t expected = 2;
    if (request.kind == RequestKind::Read) {
        // A read of zero or fewer registers expects an empty reply.
        expected = request.count > 0 ? static_cast<std::size_t>(request.count) : 0;
    } else if (request.kind == RequestKind::Write) {
        expected = 1;
    }
    if (answer.registers.size() == expected) {
        return answer;
    }
    return ModbusAnswer::failed(FailureKind::MalformedReply,
                                std::to_string(answer.registers.size()) + " registers where " +
                                    std::to_string(expected) + " were expected");
}

// A linear scan of the whole queue, so its cost grows with the number of pending requests.
bool QueuedController::isBusy(const SPModbus& device) const
{
    for (const Request& request : pending_) {
        if (request.device == &device) {
            return true;
        }
    }
    return false;
}

void QueuedController::whenIdle(SPModbus& device, std::function<void()> operation)
{
    // The operation is queued even when the device is idle, so an idle device still starts its
    // operations oldest first through startWaiting.
    waiting_.push_back(Operation{&device, std::move(operation)});
    startWaiting(device);
}

void QueuedController::startWaiting(SPModbus& device)
{
    // Each started operation may queue requests, which makes the device busy and ends the loop. An
    // operation that queues none lets the next one start at once.
    while (!isBusy(device)) {
        auto next = waiting_.begin();
        while (next != waiting_.end() && next->device != &device) {
            ++next;
        }
        if (next == waiting_.end()) {
            return;
        }
        // The operation is moved out and erased before it runs. start() may call whenIdle or
        // dropPending and change waiting_, which would leave `next` pointing at nothing.
        const std::function<void()> start = std::move(next->start);
        waiting_.erase(next);
        start();
    }
}

std::size_t QueuedController::runUntilIdle(ModbusTransport& transport, std::size_t limit)
{
    std::size_t ran = 0;
    // Answers can queue new requests, so the limit keeps a device that always issues another
    // request from holding this loop forever.
    while (ran < limit && runNext(transport)) {
        ++ran;
    }
    return ran;
}

// By default an answer is not looked at before its device gets it.
void QueuedController::onAnswer(SMDVDevice&, const ModbusAnswer&) {}
