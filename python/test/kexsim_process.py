"""The power-board simulator program kexsim as a child process.

The program prints the pseudo-terminal's device path first, then answers each
control line on its stdin with data lines and a last line "ok" or
"error: <reason>". Every read here has a deadline.
"""

import os
import re
import selectors
import subprocess
import time

DEADLINE_S = 5.0

# "#<index> <ms> <outcome> |<request>|" [" -> |<reply>| <ms at reply end>"],
# CR and LF written as \r and \n.
_LOG_LINE = re.compile(r'^#(\d+) (\S+) (\S+) \|(.*?)\|(?: -> \|(.*)\| (\S+))?$')


class Request:
    """One request frame as the simulated board logged it."""

    def __init__(self, outcome, raw, reply, reply_end_ms):
        self.outcome = outcome      # "answered", "silenced", "missing-crc", ...
        self.raw = raw              # e.g. r"*stream,5:1234\r"
        self.reply = reply          # e.g. r"RSP_OK\r\n", "" when none
        self.reply_written = reply_end_ms > 0.0
        body = raw[1:-2] if raw.startswith('*') and raw.endswith(r'\r') else raw
        self.has_crc = ':' in body
        payload = body.split(':', 1)[0]
        self.command, _, self.argument = payload.partition(',')

    def __repr__(self):
        return f'Request({self.outcome} |{self.raw}| -> |{self.reply}|)'


class KexSimulator:
    """Starts kexsim (path in $KEXSIM) and talks to its control channel."""

    def __init__(self, program=None):
        program = program or os.environ['KEXSIM']
        # The simulator is a program of its own, linked with its own
        # sanitizer runtime: the runtime preloaded into the interpreter is
        # not for it (clang's shared one next to the static one aborts).
        env = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}
        self._process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._process.stdout, selectors.EVENT_READ)
        self._buffer = b''
        try:
            self.device = self._read_line()
        except Exception:
            self.close()
            raise

    def control(self, line):
        """Runs one control line; returns its data lines, raises on "error: ..."."""
        self._process.stdin.write(line.encode() + b'\n')
        self._process.stdin.flush()
        lines = []
        while True:
            answer = self._read_line()
            if answer == 'ok':
                return lines
            if answer.startswith('error:'):
                raise RuntimeError(f'kexsim refused {line!r}: {answer}')
            lines.append(answer)

    def requests(self):
        """The board's request log since the start or the last clear_requests()."""
        entries = []
        for line in self.control('log'):
            match = _LOG_LINE.match(line)
            if not match:
                raise AssertionError(f'unreadable kexsim log line: {line!r}')
            _, _, outcome, raw, reply, reply_end = match.groups()
            entries.append(Request(outcome, raw, reply or '', float(reply_end or 0.0)))
        return entries

    def clear_requests(self):
        self.control('log clear')

    def wait_for(self, predicate, what, deadline_s=DEADLINE_S):
        """Polls the request log until predicate(requests) holds."""
        end = time.monotonic() + deadline_s
        while True:
            entries = self.requests()
            if predicate(entries):
                return entries
            if time.monotonic() > end:
                raise AssertionError(f'kexsim: no {what} within {deadline_s} s; log: {entries}')
            time.sleep(0.02)

    def close(self):
        if self._process.poll() is None:
            try:
                self._process.stdin.write(b'quit\n')
                self._process.stdin.close()
                self._process.wait(DEADLINE_S)
            except (OSError, subprocess.TimeoutExpired):
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()
        self._selector.close()

    def _read_line(self):
        end = time.monotonic() + DEADLINE_S
        while b'\n' not in self._buffer:
            left = end - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                raise TimeoutError('kexsim did not answer within %s s' % DEADLINE_S)
            chunk = os.read(self._process.stdout.fileno(), 4096)
            if not chunk:
                raise EOFError('kexsim ended (status %s)' % self._process.wait())
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b'\n', 1)
        return line.decode()
