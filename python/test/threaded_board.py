"""A small power board served by a thread of the test process.

Unlike kexsim (a child process), this board needs the interpreter lock to
answer, so it shows whether a kex call lets the script's other threads run
while it waits. It speaks just enough of the protocol for that: "?" gets a
version record, every other command "RSP_OK"; frames carry CRCs as a new Kex
object expects (CRC-16/XMODEM, which binascii.crc_hqx computes from 0).
"""

import binascii
import os
import select
import threading
import tty

DEADLINE_S = 5.0

VERSION_LINES = 'SW 1.2.3\r\nST HM\r\nS# PY-0001\r\nMA 16\r\nBR 0AD\r\n'
VERSION_INFO = {'softwareVersion': '1.2.3', 'systemType': 'HM', 'serialNumber': 'PY-0001',
                'maxAmpere': 16.0, 'kexRevision': '0AD'}


def crc16(text):
    return binascii.crc_hqx(text.encode('ascii'), 0)


class ThreadedBoard:
    """Answers on a pseudo-terminal from a thread; `device` is the path to open.

    `before_answer(payload)` runs on the board's thread before each answer
    (e.g. to hold the answer back); a false result leaves the request
    unanswered. `requests` lists the payloads in the order they arrived;
    `overlaps` counts requests that arrived while another was being answered.
    """

    def __init__(self, before_answer=None):
        self._master, self._slave = os.openpty()
        # The slave stays open here, so the master never sees EIO while a
        # Kex object closes and reopens the device.
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self._before_answer = before_answer or (lambda payload: True)
        self._lock = threading.Lock()  # guards requests and overlaps
        self._requests = []
        self._overlaps = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name='threaded-board', daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(DEADLINE_S)
        os.close(self._master)
        os.close(self._slave)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def overlaps(self):
        with self._lock:
            return self._overlaps

    def _serve(self):
        pending = b''
        while not self._stop.is_set():
            readable, _, _ = select.select([self._master], [], [], 0.05)
            if not readable:
                continue
            pending += os.read(self._master, 4096)
            while b'\r' in pending:
                frame, pending = pending.split(b'\r', 1)
                self._answer(frame.decode('ascii', 'replace'), busy=bool(pending))

    def _answer(self, frame, busy):
        payload, _, crc = frame.lstrip('*').partition(':')
        with self._lock:
            self._requests.append(payload)
            if busy:
                self._overlaps += 1
        if not crc or int(crc) != crc16(payload):
            return  # a board drops a frame it cannot trust
        if not self._before_answer(payload):
            return
        readable, _, _ = select.select([self._master], [], [], 0)
        if readable:  # another request came in while this one was held
            with self._lock:
                self._overlaps += 1
        if payload == '?':
            reply = VERSION_LINES + ':' + str(crc16(VERSION_LINES)) + '\r\n.\r\n'
        else:
            reply = 'RSP_OK\r\n'
        os.write(self._master, reply.encode('ascii'))
