#!/usr/bin/python3
"""Writes the binary seeds of tests/fuzz/corpus/ from the repository's
examples: the demo registers (examples/registers-demo.json) as a stored
record, as the unit's replies to the poll chain, and as request frames.
The text targets are seeded from the example files directly (scripts/fuzz.sh).

    tests/fuzz/make_seeds.py
"""

import json
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

FIELDS = [1, 2, 3, 4, 7, 8, 9, 10, 13, 14, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33, 34,
          35, 36, 39, 40, 41, 42, 43, 45, 48, 49, 50, 51, 54, 55, 56, 62, 63, 64, 65]
NAMES = ["set_temperature", "set_humidity", "temperature_precision", "humidity_precision",
         "return_temp_fluct_upper", "return_temp_fluct_lower", "return_humi_fluct_upper",
         "return_humi_fluct_lower", "unit_power_setting", "touch_screen_lock", "return_air_temp",
         "return_air_humidity", "supply_air_temp", "supply_air_humidity", "unit_fault",
         "run_state", "run_mode", "auto_mode", "filter_blocked", "floor_water_alarm",
         "indoor_fan_state", "compressor_state", "heater_state", "humidifier_state",
         "indoor_fan_fault", "compressor_fault", "heater_fault", "humidifier_fault",
         "outdoor_unit_fault", "comm_heartbeat", "return_temp_high_fluct",
         "return_temp_low_fluct", "return_humi_high_fluct", "return_humi_low_fluct",
         "temp_fluct_alarm", "power_fault", "display_comm_fault", "indoor_fan_runtime",
         "compressor_runtime", "humidifier_runtime", "heater_runtime"]
# (first register, count) of the fourteen reads of a poll cycle.
POLL_CHAIN = [(1, 4), (7, 4), (13, 2), (22, 1), (23, 1), (24, 1), (25, 1), (26, 6), (33, 4),
              (39, 5), (45, 1), (48, 4), (54, 3), (62, 4)]
MODES = [1, 3, 5, 0]  # the targets' first byte picks one by its value modulo 4


def demo_registers():
    with open(os.path.join(ROOT, "examples", "registers-demo.json")) as source:
        given = json.load(source)
    registers = {}
    for key, value in given.items():
        register = int(key) if key.isdigit() else FIELDS[NAMES.index(key)]
        registers[register] = value & 0xFFFF
    return registers


def record(registers, data_id=7):
    body = struct.pack("<I", data_id)
    body += b"".join(struct.pack("<H", registers.get(r, 0)) for r in FIELDS)
    return body + struct.pack("<HBBBBB", 2026, 12, 15, 8, 30, 0)


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def words(values):
    return b"".join(struct.pack(">H", v) for v in values)


def tcp_frame(transaction, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, 1) + pdu


def main():
    registers = demo_registers()
    stored = record(registers)
    for index, mode in enumerate(MODES):
        write("load_from_cache", "demo-record-mode%d" % mode, bytes([index]) + stored)

    # io_control: setup byte (mode, cycle first), code choice, capacity, length choice, request.
    write("io_control", "write-13-off", bytes([0x10, 0]) + words([4096]) + b"\x00" +
          struct.pack("<HH", 13, 85))
    write("io_control", "write-many-7", bytes([0x11, 1]) + words([4096]) + b"\x00" +
          struct.pack("<HHHH", 7, 31, 32, 33))
    write("io_control", "json-request", bytes([0x00, 2]) + words([4096]) + b"\x00" +
          b'{"cmd":"read"}')
    write("io_control", "document-small-buffer", bytes([0x12, 4]) + words([16]) + b"\x00")
    write("io_control", "document-address", bytes([0x10, 5]) + words([8]) + b"\x00")

    # poll_sequence: mode, then steps (0 start a cycle, 1 a reply, 3 the unit answers, ...).
    cycle = bytes([0])
    for start, count in POLL_CHAIN:
        cycle += bytes([1, count]) + words([registers.get(start + i, 0) for i in range(count)])
    write("poll_sequence", "demo-cycle", bytes([0]) + cycle + bytes([7]))
    write("poll_sequence", "cycle-from-unit-then-write", bytes([2, 0, 4, 5]) +
          struct.pack("<HH", 13, 170) + bytes([3, 7, 8, 0]) + stored)

    # request_frames: settings, slave, then a TCP stream or RTU frames.
    stream = b"".join(tcp_frame(t, struct.pack(">BHH", 3, start, count))
                      for t, (start, count) in enumerate(POLL_CHAIN))
    stream += tcp_frame(20, struct.pack(">BHH", 6, 13, 85))
    stream += tcp_frame(21, struct.pack(">BHHB", 16, 7, 2, 4) + words([31, 32]))
    write("request_frames", "tcp-poll-chain-and-writes", bytes([0, 0]) + stream)
    rtu = b""
    for start, count in POLL_CHAIN[:4]:
        frame = struct.pack(">BBHH", 1, 3, start, count)
        rtu += bytes([len(frame)]) + frame
    write("request_frames", "rtu-reads", bytes([1, 0]) + rtu)

    # reply_frames: transport (0 TCP, 1 RTU), unit, transaction, request kind, start, count,
    # then the bytes that arrive: the demo unit's answer to the first read of the chain.
    start, count = POLL_CHAIN[0]
    values = words([registers.get(start + i, 0) for i in range(count)])
    pdu = bytes([3, 2 * count]) + values
    asked = bytes([0]) + struct.pack(">H", 1) + bytes([0]) + struct.pack(">H", start) + bytes([count - 1])
    write("reply_frames", "tcp-read", bytes([0]) + asked +
          struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu)
    rtu_reply = bytes([1]) + pdu
    crc = crc16(rtu_reply)
    write("reply_frames", "rtu-read", bytes([1]) + asked + rtu_reply + struct.pack("<H", crc))
    echo = bytes([6]) + struct.pack(">HH", 13, 85)
    write("reply_frames", "tcp-write-echo",
          bytes([0, 0, 0, 2, 1, 0, 13, 0, 0, 85]) + struct.pack(">HHHB", 2, 0, 6, 1) + echo)

    sink_seeds()


def mqtt_packet(first, body):
    """A packet as a broker sends it: the first byte, the remaining length, the body."""
    length, encoded = len(body), b""
    while True:
        byte, length = length % 128, length // 128
        encoded += bytes([byte | (0x80 if length else 0)])
        if not length:
            return bytes([first]) + encoded + body


def sink_seeds():
    """What a broker sends the central sink, and what sites publish to it."""
    reading = ('{"seq":41,"dataId":1,"completedAt":"2026-12-15T06:48:53.120Z",'
               '"return_air_temp":23.5,"run_mode":"cooling"}').encode()
    event = ('{"alarmId":"7.unit_fault","name":"unit_fault","seq":9,"dataId":1,'
             '"time":"2026-12-15T06:48:53.120Z","type":"alarmRaised"}').encode()
    topic = b"quorlax/room-2/units/1/readings"
    publish0 = mqtt_packet(0x30, struct.pack(">H", len(topic)) + topic + reading)
    publish1 = mqtt_packet(0x32, struct.pack(">H", len(topic)) + topic + struct.pack(">H", 5) + reading)
    # The first byte of a seed sets the size of the pieces the rest arrives in.
    write("mqtt_packets", "connack-suback-publish", b"\x03" + mqtt_packet(0x20, b"\x00\x00") +
          mqtt_packet(0x90, b"\x00\x01\x01\x01") + publish1 + mqtt_packet(0xd0, b""))
    write("mqtt_packets", "publish-qos0-dup-retained", b"\x00" + publish0 +
          mqtt_packet(0x3b, struct.pack(">H", len(topic)) + topic + b"\x00\x07" + event))
    write("mqtt_packets", "connack-refused", b"\x0f" + mqtt_packet(0x20, b"\x00\x05"))
    write("mqtt_packets", "long-length", b"\x07" + mqtt_packet(0x30, b"\x00\x01t" + b"x" * 300))
    write("ingest_message", "reading", topic + b"\n" + reading)
    write("ingest_message", "event", b"quorlax/room-2/units/1/events\n" + event)
    write("ingest_message", "unknown-site", b"quorlax/elsewhere/units/1/readings\n" + reading)
    write("ingest_message", "wrong-unit", b"quorlax/hall/units/2/readings\n" + reading)


if __name__ == "__main__":
    main()
