// Replies as the reference host receives them from a unit: any bytes over
// TCP (frames taken by their header, stray transaction IDs skipped) or on a
// serial line (address, function, count and checksum), for a read, a
// single write or a multiple write. Whatever arrives, the answer is either
// a failure or exactly what the request asked for.

#include "FuzzSupport.h"

#include "wire/ReplyReceiver.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

modbusframe::Request chooseRequest(fuzz::Input& input)
{
    const int kind = input.byte() % 3;
    const int start = input.word();
    const int count = 1 + input.byte() % 125;
    if (kind == 0) {
        return modbusframe::readRequest(start, count);
    }
    if (kind == 1) {
        return modbusframe::writeRequest(start, input.word());
    }
    return modbusframe::writeManyRequest(
        start, std::vector<unsigned short>(static_cast<std::size_t>(std::min(count, 123)), 7));
}

void checkAnswer(const modbusframe::Request& request, const ModbusAnswer& answer)
{
    if (!answer.ok) {
        if (answer.error.empty()) {
            fuzz::fail("a failure without a reason");
        }
        return;
    }
    std::size_t expected = 2;
    if (request.function == modbusframe::kReadHoldingRegisters) {
        expected = static_cast<std::size_t>(request.count);
    } else if (request.function == modbusframe::kWriteSingleRegister) {
        expected = 1;
    }
    if (answer.registers.size() != expected) {
        fuzz::fail("took " + std::to_string(answer.registers.size()) + " registers for " +
                   std::to_string(expected));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input input(data, size);
    const bool serial = (input.byte() & 1) != 0;
    const int unit = 1 + input.byte() % 247;
    const std::uint16_t transactionId = input.word();
    const modbusframe::Request request = chooseRequest(input);
    const std::vector<std::uint8_t> bytes = input.rest();

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fuzz::fail("socketpair failed");
    }
    (void)!::write(ends[0], bytes.data(), bytes.size());
    // Over TCP the unit hangs up after its bytes, so no read waits for the
    // deadline. A serial line stays open (a hang-up would read as bytes
    // following the frame), with a short deadline instead.
    if (!serial) {
        ::close(ends[0]);
    }
    const Received received =
        serial ? receiveRtuReply(ends[1], unit, request, Deadline(20), 1)
               : receiveTcpReply(ends[1], transactionId, unit, request, Deadline(2000));
    if (serial) {
        ::close(ends[0]);
    }
    ::close(ends[1]);
    checkAnswer(request, received.answer);
    return 0;
}
