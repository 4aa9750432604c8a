// The least a Modbus master does for one unit: the poll chain's fourteen
// reads, cycle after cycle, with libmodbus and nothing else. The end-to-end
// benchmark runs quorlax-host beside it against the same server.
//   plain_client HOST:PORT CYCLES

#include "acquisition/PollChain.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <modbus/modbus.h>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT CYCLES\n", argv[0]);
        return 2;
    }
    const std::string where = argv[1];
    const auto colon = where.rfind(':');
    const std::string host = where.substr(0, colon);
    const std::string port = where.substr(colon + 1);
    const long cycles = std::atol(argv[2]);

    modbus_t* context = modbus_new_tcp_pi(host.c_str(), port.c_str());
    if (context == nullptr || modbus_connect(context) == -1) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", where.c_str(), modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(context, 1);
    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    long failed = 0;
    for (long cycle = 0; cycle < cycles; ++cycle) {
        for (const PollStep& step : kPollChain) {
            if (modbus_read_registers(context, step.startRegister, step.registerCount,
                                      registers) != step.registerCount) {
                ++failed;
            }
        }
    }
    modbus_close(context);
    modbus_free(context);
    if (failed > 0) {
        std::fprintf(stderr, "%ld reads failed\n", failed);
        return 1;
    }
    return 0;
}
