#!/usr/bin/python3
"""Modbus clients that no one here wrote, against quorlax-sim.

    foreign_client_test.py QUORLAX_SIM mbpoll|pymodbus tcp|pty

Starts the simulator with a registers file that gives each of the
registers 1 to 65 a value of its own, has the client read registers 1 to 65,
write register 13 and read them all again, and checks that the client saw
what the simulator holds: the file's values, then the file's values with
the written one in register 13.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def held_values():
    """Register -> value the unit holds (two's complement for negatives), and the file text."""
    values = {address: 100 * address + 7 for address in range(1, 66)}
    keys = {str(address): value for address, value in values.items()}
    # The two signed temperatures, one by field name and one by number.
    del keys["22"]
    keys["return_air_temp"] = -123
    keys["24"] = -45
    values[22] = 65536 - 123
    values[24] = 65536 - 45
    text = "{" + ", ".join('"%s": %d' % item for item in keys.items()) + "}"
    return values, text


class Simulator:
    def __init__(self, program, line, registers_file):
        where = ["--tcp", "127.0.0.1:0"] if line == "tcp" else ["--pty"]
        self.process = subprocess.Popen(
            target_program.command(program, *where, "--scenario", "static",
                                   "--registers", registers_file),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            fail("quorlax-sim printed no address: " + self.process.stderr.read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=10)
        if status != 0:
            fail("quorlax-sim ended with status %d after SIGTERM" % status)


class Mbpoll:
    """mbpoll numbers references from 1 unless told -0; the unit's register
    numbers are the addresses on the wire, so -0 is needed."""

    def __init__(self, line, address):
        if line == "tcp":
            host, port = address.rsplit(":", 1)
            self.line = ["-m", "tcp", "-p", port]
            self.target = host
        else:
            self.line = ["-m", "rtu", "-b", "9600", "-P", "none", "-d", "8", "-s", "1"]
            self.target = address

    def run(self, options, values=()):
        command = ["mbpoll", *self.line, "-a", "1", "-1", "-o", "2", *options,
                   self.target, *[str(v) for v in values]]
        return subprocess.run(command, capture_output=True, text=True, timeout=30)

    def read(self, start, count, zero_based=True):
        result = self.run((["-0"] if zero_based else []) +
                          ["-r", str(start), "-c", str(count), "-t", "4:hex"])
        if result.returncode != 0:
            return None, result.stdout + result.stderr
        found = {int(reference): int(value, 16) for reference, value in
                 re.findall(r"^\[(\d+)\]:\s+0x([0-9A-Fa-f]+)$", result.stdout, re.MULTILINE)}
        return found, result.stdout

    def write(self, address, value):
        result = self.run(["-0", "-r", str(address), "-t", "4"], [value])
        return result.returncode == 0 and "Written 1 references" in result.stdout, \
            result.stdout + result.stderr


class Pymodbus:
    def __init__(self, line, address):
        from pymodbus.client import ModbusSerialClient, ModbusTcpClient
        if line == "tcp":
            host, port = address.rsplit(":", 1)
            self.client = ModbusTcpClient(host, port=int(port), timeout=2)
        else:
            self.client = ModbusSerialClient(port=address, baudrate=9600, parity="N",
                                             bytesize=8, stopbits=1, timeout=2)
        if not self.client.connect():
            fail("pymodbus cannot connect to " + address)

    def read(self, start, count):
        reply = self.client.read_holding_registers(start, count, slave=1)
        if reply.isError():
            return None, str(reply)
        return {start + i: value for i, value in enumerate(reply.registers)}, str(reply)

    def write(self, address, value):
        reply = self.client.write_register(address, value, slave=1)
        return not reply.isError() and reply.address == address and reply.value == value, \
            str(reply)

    def refused(self, start, count):
        reply = self.client.read_holding_registers(start, count, slave=1)
        return reply.isError() and getattr(reply, "exception_code", None) == 2


def check_all(client, expected, when):
    seen, text = client.read(1, 65)
    if seen != expected:
        fail("%s: read of registers 1 to 65 gave %s\n%s" % (when, seen, text))


def main():
    program, client_name, line = sys.argv[1:4]
    values, text = held_values()
    with tempfile.TemporaryDirectory() as folder:
        registers_file = os.path.join(folder, "registers.json")
        with open(registers_file, "w") as out:
            out.write(text)
        simulator = Simulator(program, line, registers_file)
        client = (Mbpoll if client_name == "mbpoll" else Pymodbus)(line, simulator.address)

        check_all(client, values, "before the write")

        written, reply = client.write(13, 85)
        if not written:
            fail("write of 85 to register 13 not acknowledged: " + reply)
        values[13] = 85
        check_all(client, values, "after the write")

        # Registers outside 1 to 65 are refused with exception 2.
        if client_name == "mbpoll":
            # Without -0, mbpoll's reference 1 is wire address 0, outside the unit.
            seen, output = client.read(1, 1, zero_based=False)
            if seen is not None or "Illegal data address" not in output:
                fail("mbpoll reference 1 (address 0) was not refused: " + output)
        elif not client.refused(66, 1):
            fail("pymodbus read of register 66 was not refused with exception 2")

        simulator.stop()
    print("OK: %s over %s read registers 1 to 65 and wrote register 13" % (client_name, line))


if __name__ == "__main__":
    main()
