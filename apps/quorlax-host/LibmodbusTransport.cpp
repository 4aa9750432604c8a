/*
 * Wraps a libmodbus context as a Modbus transport over an RTU serial line or a TCP connection.
 * openRtu and openTcp connect and hand over the context, which the transport then owns and frees.
 * Each request first runs prepare, which reconnects a lost TCP link, selects the slave and clears
 * the line. A failing call goes through failed, which records whether the link is gone or a late
 * reply may arrive, so the next prepare knows what to do. Reads use libmodbus directly; writes are
 * built as raw frames so the echoed reply can be checked and handed back.
 */
#include "LibmodbusTransport.h"

#include "HostError.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <modbus/modbus.h>

namespace {

constexpr int kWriteSingleRegister = MODBUS_FC_WRITE_SINGLE_REGISTER;
constexpr int kWriteMultipleRegisters = MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
constexpr int kExceptionFlag = 0x80;

// Splits milliseconds into the seconds and microseconds libmodbus expects: 2500 ms gives 2 s and
// 500000 µs.
void setTimeout(modbus_t* context, int timeoutMs)
{
    modbus_set_response_timeout(context, static_cast<std::uint32_t>(timeoutMs / 1000),
                                static_cast<std::uint32_t>(timeoutMs % 1000) * 1000);
}

// Big-endian, as Modbus sends words: 0x1234 gives the bytes 0x12 then 0x34.
void appendWord(std::vector<unsigned char>& bytes, int word)
{
    bytes.push_back(static_cast<unsigned char>((word >> 8) & 0xff));
    bytes.push_back(static_cast<unsigned char>(word & 0xff));
}

// Reads a big-endian word: the bytes 0x01, 0x02 give 258.
int wordAt(const unsigned char* bytes) { return (bytes[0] << 8) | bytes[1]; }

// Errors after which the TCP connection is gone and must be made again.
bool linkError(int error)
{
    return error == ECONNRESET || error == EPIPE || error == EBADF || error == ENOTCONN ||
           error == ECONNREFUSED || error == ECONNABORTED;
}

void sleepMilliseconds(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// Takes ownership of `context`; the destructor closes and frees it.
LibmodbusTransport::LibmodbusTransport(modbus_t* context, std::string description, bool serial,
                                       int timeoutMs)
    : context_(context), description_(std::move(description)), serial_(serial),
      timeoutMs_(timeoutMs)
{
}

// The source's context is set to null so that only one of the two objects closes and frees it.
LibmodbusTransport::LibmodbusTransport(LibmodbusTransport&& other) noexcept
    : context_(other.context_),
      description_(std::move(other.description_)),
      serial_(other.serial_),
      timeoutMs_(other.timeoutMs_),
      linkLost_(other.linkLost_),
      replyMayBeLate_(other.replyMayBeLate_)
{
    other.context_ = nullptr;
}

LibmodbusTransport::~LibmodbusTransport()
{
    if (context_ != nullptr) {
        modbus_close(context_);
        modbus_free(context_);
    }
}

LibmodbusTransport LibmodbusTransport::openRtu(const std::string& device, int baud, char parity,
                                               int dataBits, int stopBits, int timeoutMs)
{
    // The C++ wrapper of /proc/self/exe has nothing to do with this: the serial settings go to
    // libmodbus as given, and only connecting opens the device.
    modbus_t* context = modbus_new_rtu(device.c_str(), baud, parity, dataBits, stopBits);
    if (context == nullptr) {
        throw InputError("cannot use the serial device " + device + ": " +
                         modbus_strerror(errno));
    }
    if (modbus_connect(context) == -1) {
        // errno is saved before modbus_free, which could change it.
        const int error = errno;
        modbus_free(context);
        throw InputError("cannot open the serial device " + device + ": " +
                         modbus_strerror(error));
    }
    setTimeout(context, timeoutMs);
    // For example "RTU /dev/ttyS0 9600 8N1": data bits, parity and stop bits are written together.
    const std::string description = "RTU " + device + " " + std::to_string(baud) + " " +
                                    std::to_string(dataBits) + parity + std::to_string(stopBits);
    return LibmodbusTransport(context, description, true, timeoutMs);
}

LibmodbusTransport LibmodbusTransport::openTcp(const std::string& host, int port, int timeoutMs)
{
    const std::string service = std::to_string(port);
    // The port goes in as a service string, as the protocol-independent libmodbus call takes it.
    modbus_t* context = modbus_new_tcp_pi(host.c_str(), service.c_str());
    if (context == nullptr) {
        throw InputError("cannot use the TCP address " + host + ":" + service + ": " +
                         modbus_strerror(errno));
    }
    // Set before connecting, so the time-out applies to the first exchange as soon as the link is
    // up. A failed connect is a RunError, because the address itself was accepted.
    setTimeout(context, timeoutMs);
    if (modbus_connect(context) == -1) {
        const int error = errno;
        modbus_free(context);
        throw RunError("cannot connect to " + host + ":" + service + ": " +
                       modbus_strerror(error));
    }
    return LibmodbusTransport(context, "TCP " + host + ":" + service, false, timeoutMs);
}

std::string LibmodbusTransport::failureReason(int error)
{
    // Checked first: a time-out is the most common failure and has its own wording.
    if (error == ETIMEDOUT) {
        return "timeout";
    }
    // libmodbus reports a slave's exception code n as MODBUS_ENOBASE + n, so an illegal-address
    // exception (code 2) reads "exception 2".
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) {
        return "exception " + std::to_string(error - MODBUS_ENOBASE);
    }
    switch (error) {
    case EMBBADCRC: return "bad CRC";
    case EMBBADDATA: return "bad reply";
    case EMBBADEXC: return "bad exception code";
    case EMBMDATA: return "too many registers";
    case EMBBADSLAVE: return "reply from another slave";
    default: break;
    }
    // Tested before linkError, which also holds these three errors, so they read "not connected"
    // and not "connection lost".
    if (error == EBADF || error == ENOTCONN || error == ECONNREFUSED) {
        return std::string("not connected: ") + modbus_strerror(error);
    }
    if (linkError(error)) {
        return std::string("connection lost: ") + modbus_strerror(error);
    }
    return modbus_strerror(error);
}

bool LibmodbusTransport::prepare(int slave, std::string& reason)
{
    // Set only by failed, and only for TCP. A failed reconnect leaves linkLost_ set, so the next
    // request tries again.
    if (linkLost_) {
        modbus_close(context_);
        if (modbus_connect(context_) == -1) {
            reason = std::string("not connected: ") + modbus_strerror(errno);
            return false;
        }
        linkLost_ = false;
    }
    modbus_set_slave(context_, slave);
    // A reply that comes after its time-out must not pass for the answer to
    // the next request: after a time-out the line is given the time-out
    // again to fall quiet, then everything received is thrown away.
    if (replyMayBeLate_) {
        sleepMilliseconds(timeoutMs_);
        replyMayBeLate_ = false;
    }
    // Flushing on every request also drops any stray bytes received between requests.
    modbus_flush(context_);
    return true;
}

ModbusAnswer LibmodbusTransport::failed(int error)
{
    // A serial line is never reopened; only TCP errors mark the link as lost.
    if (!serial_ && linkError(error)) {
        linkLost_ = true;
    }
    if (error == ETIMEDOUT) {
        replyMayBeLate_ = true;
    }
    return ModbusAnswer::failure(failureReason(error));
}

ModbusAnswer LibmodbusTransport::readRegisters(int slave, int start, int count)
{
    std::string reason;
    if (!prepare(slave, reason)) {
        return ModbusAnswer::failure(reason);
    }
    // Checked after prepare, so even a refused count still reconnects and drains the line.
    // libmodbus allows at most 125 registers in one read.
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        return ModbusAnswer::failure("cannot read " + std::to_string(count) + " registers");
    }
    std::vector<unsigned short> values(static_cast<std::size_t>(count));
    const int got = modbus_read_registers(context_, start, count, values.data());
    if (got == -1) {
        return failed(errno);
    }
    // Trims the vector to the number of registers libmodbus actually stored.
    values.resize(static_cast<std::size_t>(got));
    return ModbusAnswer::success(std::move(values));
}

ModbusAnswer LibmodbusTransport::exchangeWrite(int slave, const std::vector<unsigned char>& request)
{
    std::string reason;
    if (!prepare(slave, reason)) {
        return ModbusAnswer::failure(reason);
    }
    // The raw request starts with the slave and the function code; libmodbus adds the TCP header
    // or the RTU CRC.
    if (modbus_send_raw_request(context_, request.data(), static_cast<int>(request.size())) ==
        -1) {
        return failed(errno);
    }
    unsigned char reply[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive_confirmation(context_, reply);
    if (length == -1) {
        return failed(errno);
    }
    // A length of zero is taken as a reply that came from a different slave.
    if (length == 0) {
        return ModbusAnswer::failure("reply from another slave");
    }
    // The function code follows the header: 1 byte on RTU, 7 on TCP.
    const int header = modbus_get_header_length(context_);
    const int function = reply[header];
    // An exception reply carries the function code with 0x80 set, followed by the code: 0x86 0x02
    // gives "exception 2".
    if ((function & kExceptionFlag) != 0 && length >= header + 2) {
        return ModbusAnswer::failure("exception " + std::to_string(reply[header + 1]));
    }
    // Function, then two words: the address and the echoed value or count.
    if (function != request[1] || length < header + 5) {
        return ModbusAnswer::failure("bad reply");
    }
    // Bytes header+1 and header+2 hold the address; header+3 and header+4 hold the echoed value or
    // count.
    const auto echoed = static_cast<unsigned short>(wordAt(reply + header + 3));
    if (function == kWriteSingleRegister) {
        return ModbusAnswer::success({echoed});
    }
    // A multiple-register reply is given as {16, count}, so the caller can tell it from a single
    // write's {value} by its size.
    return ModbusAnswer::success({static_cast<unsigned short>(kWriteMultipleRegisters), echoed});
}

ModbusAnswer LibmodbusTransport::writeRegister(int slave, int address, int value)
{
    // Slave 1, address 100, value 500 gives the frame 01 06 00 64 01 F4.
    std::vector<unsigned char> request{static_cast<unsigned char>(slave),
                                       static_cast<unsigned char>(kWriteSingleRegister)};
    appendWord(request, address);
    appendWord(request, value);
    return exchangeWrite(slave, request);
}

ModbusAnswer LibmodbusTransport::writeRegisters(int slave, int start,
                                                const std::vector<unsigned short>& values)
{
    // libmodbus allows at most 123 registers in one write, so the byte count 2 × 123 = 246 still
    // fits in the single byte used below.
    if (values.size() > MODBUS_MAX_WRITE_REGISTERS) {
        return ModbusAnswer::failure("cannot write " + std::to_string(values.size()) +
                                     " registers in one request");
    }
    std::vector<unsigned char> request{static_cast<unsigned char>(slave),
                                       static_cast<unsigned char>(kWriteMultipleRegisters)};
    appendWord(request, start);
    appendWord(request, static_cast<int>(values.size()));
    request.push_back(static_cast<unsigned char>(values.size() * 2));
    for (unsigned short value : values) {
        appendWord(request, value);
    }
    return exchangeWrite(slave, request);
}
