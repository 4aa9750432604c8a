/*
 * Probes a range of slave addresses with the poll chain's first read and reports which ones
 * answer, then renders the result as a table or as JSON. scanBus opens one transport over TCP, or
 * one per baud rate on a serial line, and hands each to scanSlaves. scanSlaves asks every address
 * in turn and passes each reply to judge. All findings go into one BusScanResult shared by both
 * loops, and a stop request seen between addresses ends them both.
 */
#include "site/BusScan.h"

#include "acquisition/PollChain.h"
#include "site/UnitPayloads.h"
#include "wire/HostError.h"
#include "wire/LibmodbusTransport.h"
#include "wire/StopRequest.h"

#include <json/value.h>
#include <memory>
#include <sstream>

namespace {

// The exception codes a device may answer with, in words.
std::string exceptionName(int code)
{
    // Codes without a name here, such as 5, still get text ("code 5"), so the reply column is
    // never blank.
    switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 6: return "server device busy";
    default: return "code " + std::to_string(code);
    }
}

// What the scan asks each address: the poll chain's first read.
const PollStep& firstRead() { return kPollChain.front(); }

std::string frameText(const SerialSettings& serial)
{
    return std::to_string(serial.dataBits) + serial.parity + std::to_string(serial.stopBits);
}

// What an address said, for the table; false when it said nothing.
bool judge(const ModbusAnswer& answer, BusScanAnswer& judged)
{
    const PollStep& read = firstRead();
    if (answer.ok) {
        // A reply counts as like our unit only when it carries exactly as many registers as the
        // read asked for; any other successful reply is listed as another device.
        judged.likeOurUnit =
            answer.registers.size() == static_cast<std::size_t>(read.registerCount);
        judged.reply = "registers " + std::to_string(read.startRegister) + " to " +
                       std::to_string(read.startRegister + read.registerCount - 1);
        return true;
    }
    // An exception still proves a device sits at the address, so it is listed with the library's
    // error text and the code's name.
    if (answer.failure == FailureKind::Exception) {
        judged.reply = answer.error + " (" + exceptionName(answer.exceptionCode) + ")";
        return true;
    }
    // A time-out, or a frame that fits no reply to this request: at a
    // wrong speed or framing, or the late reply of the address before.
    return false;
}

void scanSlaves(ModbusTransport& transport, int baud, const BusScanSettings& settings,
                BusScanResult& result, const std::function<void(const BusScanAnswer&)>& onAnswer)
{
    const PollStep& read = firstRead();
    for (int slave = settings.firstSlave; slave <= settings.lastSlave; ++slave) {
        // Checked before each address. The exchange already under way completes, and the next
        // address is neither sent nor counted in `tried`.
        if (stopRequested()) {
            result.stopped = true;
            return;
        }
        ++result.tried;
        BusScanAnswer judged;
        judged.baud = baud;
        judged.slave = slave;
        const ModbusAnswer answer =
            transport.readRegisters(slave, read.startRegister, read.registerCount);
        // Malformed and rejected replies are counted here, but judge drops them, so they appear in
        // the summary and never as an answer.
        if (answer.failure == FailureKind::MalformedReply ||
            answer.failure == FailureKind::RejectedReply) {
            ++result.garbled;
        }
        if (judge(answer, judged)) {
            result.answers.push_back(judged);
            if (onAnswer) {
                onAnswer(judged);
            }
        }
    }
}

}  // namespace

int scanTimeoutMs(const SerialSettings& serial, int baud)
{
    // Bits per character on the wire: a start bit, the data bits, a parity bit unless parity is
    // 'N', and the stop bits; 8N1 gives 10.
    const int bits = 1 + serial.dataBits + (serial.parity == 'N' ? 0 : 1) + serial.stopBits;
    // The request (8 characters) and the reply (5 and 2 per register).
    const int characters = 8 + 5 + 2 * firstRead().registerCount;
    // Milliseconds on the wire, rounded up. For a read of 4 registers at 9600 8N1: 21 characters
    // times 10 bits times 1000 is 210000, which over 9600 gives 22, and 50 plus 3 times 22 is 116.
    const int wireMs = (characters * bits * 1000 + baud - 1) / baud;
    return 50 + 3 * wireMs;
}

BusScanResult scanBus(const BusScanSettings& settings,
                      const std::function<void(const BusScanAnswer&)>& onAnswer)
{
    BusScanResult result;
    result.firstSlave = settings.firstSlave;
    result.lastSlave = settings.lastSlave;
    if (settings.kind == LineKind::Tcp) {
        // Over TCP no wire time can be derived, so without a set time-out 200 ms is used.
        const int timeoutMs = settings.timeoutMs > 0 ? settings.timeoutMs : 200;
        LibmodbusTransport transport =
            LibmodbusTransport::openTcp(settings.tcp.host, settings.tcp.port, timeoutMs);
        result.line = transport.description();
        result.timeoutsMs.push_back(timeoutMs);
        // Baud 0 marks TCP answers, and `bauds` stays empty; the table and the JSON use both to
        // leave the baud out.
        scanSlaves(transport, 0, settings, result, onAnswer);
        return result;
    }
    const SerialSettings& serial = settings.serial;
    result.line = "RTU " + serial.device + " " + frameText(serial);
    // With no rates listed, only the serial settings' own rate is tried.
    result.bauds = settings.bauds.empty() ? std::vector<int>{serial.baud} : settings.bauds;
    for (int baud : result.bauds) {
        // A stop inside scanSlaves sets `stopped`, and this check keeps later rates from being
        // opened.
        if (result.stopped) {
            break;
        }
        const int timeoutMs = settings.timeoutMs > 0 ? settings.timeoutMs
                                                     : scanTimeoutMs(serial, baud);
        result.timeoutsMs.push_back(timeoutMs);
        // A new transport per rate, with that rate's time-out; its guard pause is derived from the
        // same settings with this baud in place of the configured one.
        LibmodbusTransport transport = LibmodbusTransport::openRtu(
            serial.device, baud, serial.parity, serial.dataBits, serial.stopBits, timeoutMs);
        transport.setPauses(defaultGuardMs(SerialSettings{serial.device, baud, serial.parity,
                                                          serial.dataBits, serial.stopBits}),
                            0);
        scanSlaves(transport, baud, settings, result, onAnswer);
    }
    return result;
}

std::string busScanTable(const BusScanResult& result)
{
    std::ostringstream table;
    table << "quorlax-host: scanned " << result.line << ", slaves " << result.firstSlave
          << " to " << result.lastSlave;
    if (!result.bauds.empty()) {
        table << " at";
        for (std::size_t b = 0; b < result.bauds.size(); ++b) {
            table << (b == 0 ? " " : ", ") << result.bauds[b];
        }
        table << " baud";
    }
    table << (result.stopped ? " (stopped early)" : "") << "\n";
    if (!result.answers.empty()) {
        // The headers "  baud" and "  slave" are six and seven characters wide, matching the
        // right-aligned columns below.
        table << (result.bauds.empty() ? "" : "  baud") << "  slave  answer\n";
    }
    for (const BusScanAnswer& answer : result.answers) {
        if (!result.bauds.empty()) {
            const std::string baud = std::to_string(answer.baud);
            // The min keeps the pad count from going below zero for a number longer than six
            // digits, which is then printed unpadded.
            table << std::string(6 - std::min<std::size_t>(6, baud.size()), ' ') << baud;
        }
        const std::string slave = std::to_string(answer.slave);
        // Slave numbers are right-aligned in seven characters; slave 12 gets five spaces.
        table << std::string(7 - slave.size(), ' ') << slave << "  "
              << (answer.likeOurUnit ? "like our unit (" + answer.reply + ")"
                                     : "another device: " + answer.reply)
              << "\n";
    }
    table << "quorlax-host: " << result.answers.size() << " of " << result.tried
          << " addresses tried answered";
    // Shown only when non-zero, as a hint that the speed or framing may be wrong.
    if (result.garbled > 0) {
        table << "; " << result.garbled
              << " replies fitted no request (another speed or framing, or a late reply)";
    }
    table << "\n";
    return table.str();
}

std::string busScanJson(const BusScanResult& result)
{
    Json::Value root(Json::objectValue);
    root["line"] = result.line;
    root["firstSlave"] = result.firstSlave;
    root["lastSlave"] = result.lastSlave;
    Json::Value& bauds = root["bauds"] = Json::Value(Json::arrayValue);
    for (int baud : result.bauds) {
        bauds.append(baud);
    }
    Json::Value& timeouts = root["timeoutsMs"] = Json::Value(Json::arrayValue);
    for (int timeout : result.timeoutsMs) {
        timeouts.append(timeout);
    }
    root["tried"] = Json::UInt64(result.tried);
    root["garbled"] = Json::UInt64(result.garbled);
    root["stopped"] = result.stopped;
    Json::Value& answers = root["answers"] = Json::Value(Json::arrayValue);
    for (const BusScanAnswer& answer : result.answers) {
        Json::Value entry(Json::objectValue);
        // Baud 0 marks a TCP answer, so the member is left out rather than written as 0.
        if (answer.baud != 0) {
            entry["baud"] = answer.baud;
        }
        entry["slave"] = answer.slave;
        entry["likeOurUnit"] = answer.likeOurUnit;
        entry["reply"] = answer.reply;
        answers.append(entry);
    }
    return jsonText(root) + "\n";
}
