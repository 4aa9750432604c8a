#pragma once
// How a controller reaches a unit: an in-memory register table, a serial
// line or a TCP connection all answer the same three requests.

#include <string>
#include <vector>

// Why a request failed. Whatever is done about a failure (sending it again,
// the count it moves, how the console words it) is decided on its kind; its
// text is for people and is never read back.
enum class FailureKind {
    None,            // answered
    Timeout,         // no reply in time
    Exception,       // the unit answered with an exception code
    MalformedReply,  // a reply that does not fit the request (the detail says how)
    RejectedReply,   // a reply libmodbus refused ("bad CRC", "reply from another slave", ...)
    NotConnected,    // no link to the unit (the detail says why)
    ConnectionLost,  // the link broke during the request (the detail says how)
    LinkError,       // any other failure to carry the request out (the detail says what)
};

// The text of a failure: "timeout", "exception 2", "malformed reply: empty",
// "not connected: Connection refused", "connection lost: Broken pipe", or
// the detail itself for a refused reply or another link error.
std::string failureText(FailureKind kind, int exceptionCode, const std::string& detail);

struct ModbusAnswer {
    bool ok = false;
    // Read: the registers. Single write: the echoed value.
    // Multiple write: 16 (the function code) and the echoed count.
    std::vector<unsigned short> registers;
    FailureKind failure = FailureKind::None;
    int exceptionCode = 0;  // of an Exception
    // Why it failed, in words (failureText).
    std::string error;

    static ModbusAnswer success(std::vector<unsigned short> registers)
    {
        ModbusAnswer answer;
        answer.ok = true;
        answer.registers = std::move(registers);
        return answer;
    }
    static ModbusAnswer failed(FailureKind kind, const std::string& detail = {})
    {
        ModbusAnswer answer;
        answer.failure = kind;
        answer.error = failureText(kind, 0, detail);
        return answer;
    }
    static ModbusAnswer exception(int code)
    {
        ModbusAnswer answer;
        answer.failure = FailureKind::Exception;
        answer.exceptionCode = code;
        answer.error = failureText(FailureKind::Exception, code, {});
        return answer;
    }
};

class ModbusTransport {
public:
    virtual ~ModbusTransport() = default;
    virtual ModbusAnswer readRegisters(int slave, int start, int count) = 0;
    virtual ModbusAnswer writeRegister(int slave, int address, int value) = 0;
    virtual ModbusAnswer writeRegisters(int slave, int start,
                                        const std::vector<unsigned short>& values) = 0;
};
