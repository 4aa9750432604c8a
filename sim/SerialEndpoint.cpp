#include "sim/SerialEndpoint.h"

#include "sim/PseudoTerminal.h"
#include "sim/RequestHandler.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace {

// Errors after which the line is gone (unplugged, closed); anything else
// (a bad checksum, a frame cut short) only costs the request.
bool lineLost(int error)
{
    return error == EIO || error == EBADF || error == ENXIO || error == ENODEV ||
           error == ECONNRESET;
}

modbus_t* newContext(const std::string& device, const SerialSettings& settings, int slave)
{
    modbus_t* context = modbus_new_rtu(device.c_str(), settings.baud, settings.parity,
                                       settings.dataBits, settings.stopBits);
    if (context == nullptr) {
        throw std::runtime_error(device + ": serial settings refused: " + modbus_strerror(errno));
    }
    if (modbus_set_slave(context, slave) != 0) {
        const int error = errno;
        modbus_free(context);
        throw std::runtime_error(device + ": slave address " + std::to_string(slave) +
                                 " refused: " + modbus_strerror(error));
    }
    return context;
}

}  // namespace

SerialEndpoint::SerialEndpoint(const std::string& device, const SerialSettings& settings,
                               int slave)
    : context_(newContext(device, settings, slave)), device_(device)
{
    if (modbus_connect(context_) != 0) {
        const int error = errno;
        modbus_free(context_);
        throw std::runtime_error("cannot open " + device + ": " + modbus_strerror(error));
    }
    line_ = modbus_get_socket(context_);
}

SerialEndpoint::SerialEndpoint(PseudoTerminal terminal, int slave)
    : context_(newContext(terminal.slavePath(), SerialSettings{}, slave)),
      device_(terminal.slavePath())
{
    ownedMaster_ = terminal.releaseMaster();
    heldSlave_ = terminal.releaseSlave();
    line_ = ownedMaster_;
    modbus_set_socket(context_, line_);
}

SerialEndpoint::~SerialEndpoint()
{
    if (ownedMaster_ >= 0) {
        // libmodbus did not open this descriptor, so it must not restore
        // settings on it: close both sides here.
        modbus_set_socket(context_, -1);
        ::close(ownedMaster_);
        ::close(heldSlave_);
    } else {
        modbus_close(context_);
    }
    modbus_free(context_);
}

void SerialEndpoint::watch(std::vector<pollfd>& descriptors)
{
    descriptors.push_back({line_, POLLIN, 0});
}

void SerialEndpoint::serve(const std::vector<pollfd>& descriptors, RequestHandler& handler)
{
    for (const pollfd& descriptor : descriptors) {
        if (descriptor.fd != line_ || descriptor.revents == 0) {
            continue;
        }
        if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0) {
            throw std::runtime_error(device_ + ": serial line lost");
        }
        std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
        const int length = modbus_receive(context_, frame);
        if (length > 0) {
            handler.handle(context_, frame, length, true);
        } else if (length < 0) {
            const int error = errno;
            if (lineLost(error)) {
                throw std::runtime_error(device_ + ": serial line lost: " + modbus_strerror(error));
            }
            modbus_flush(context_);
        }
    }
}
