#!/usr/bin/python3
"""A HEMS's view of quellan's Modbus server, through pymodbus.

Reads every input register (each alone, and the two runs 1000..1002 and
1600..1609 as blocks), writes every holding register, reads back the
readable ones and checks that the write-only ones refuse reads. Prints one
line per request for the calling test to check against the fake peers:

    read <address> <word> ...        a read answered with words
    error <address> <code>           a request answered with an exception
    write <address> ok               a write answered with its echo

Usage: modbus_interop.py PORT   (host 127.0.0.1; waits up to 30 s for the
server and the system to be ready). Exits 1 when the server cannot be
reached.
"""
import os
import sys
import time

# The helper is imported without a bytecode file beside it in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "scripts"))
import usage  # noqa: E402
from pymodbus.client import ModbusTcpClient  # noqa: E402

UNIT = 255
INPUT_REGISTERS = [  # (address, words)
    (1000, 3), (1004, 1), (1006, 1), (1008, 1), (1010, 1), (1012, 1),
    (1020, 2), (1024, 2), (1028, 2), (1032, 2), (1036, 2),
    (1100, 1), (1102, 1), (1104, 1), (1106, 1), (1108, 1),
    (1502, 1), (1504, 2), (1508, 2), (1512, 2), (1600, 10), (1620, 1),
]
HOLDING_WRITES = [  # (address, words), in this order
    (2000, [10]), (2002, [120]), (5000, [0x0000, 0x2AF8]), (5004, [16]),
    (5006, [1]), (6000, [1]),
]
READ_BACK = [(2000, 1), (2002, 1), (5000, 2), (6000, 1), (5004, 1), (5006, 1)]


def report_read(address, reply):
    if reply.isError():
        print(f"error {address} {getattr(reply, 'exception_code', -1)}")
    else:
        print("read", address, *reply.registers)


def connect(port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0)
        if client.connect():
            # The server listens before the first pass has its map; a read
            # of EVSE state is always served once it runs, and says 0 until
            # quellan has read that the system is ready (as a HEMS waits).
            reply = client.read_input_registers(1002, 1, slave=UNIT)
            if not reply.isError() and reply.registers[0] != 0:
                return client
        client.close()
        time.sleep(0.2)
    return None


def main(argv):
    usage.answer_help(__doc__, argv)
    if len(argv) != 1 or not argv[0].isdigit() or not 0 < int(argv[0]) < 65536:
        usage.bad_argument("takes one argument, the server's TCP port")
    client = connect(int(argv[0]))
    if client is None:
        print("no Modbus server", file=sys.stderr)
        return 1
    for address, count in INPUT_REGISTERS:
        report_read(address, client.read_input_registers(address, count, slave=UNIT))
    for address, values in HOLDING_WRITES:
        if len(values) == 1:
            reply = client.write_register(address, values[0], slave=UNIT)
        else:
            reply = client.write_registers(address, values, slave=UNIT)
        if reply.isError():
            print(f"error {address} {getattr(reply, 'exception_code', -1)}")
        else:
            print(f"write {address} ok")
    for address, count in READ_BACK:
        report_read(address, client.read_holding_registers(address, count, slave=UNIT))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
