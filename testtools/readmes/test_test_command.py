"""scripts/test while it waits for the GCC build and check at its end: it says
how far they are at once and then every PROGRESS_SECONDS, through the build's
steps and the check's commands, and reports the result once both are done.

Nothing is built: cmake, ctest and dpkg-query are stand-ins on PATH, ninja
builds the GCC tree in four steps and holds after two until the test lets it
go on, and the check (the real scripts/gcc-compile-check) runs two commands of
a stand-in compiler, the second held the same way."""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True

import script_module  # noqa: E402

SCRIPT = os.path.join(script_module.TOP, 'scripts', 'test')

# Waits for the file $1 (none: "-"), at most 60 s.
HOLD = '''hold() {
  [ "$1" = - ] && return 0
  i=0
  while [ ! -e "$1" ]; do
    sleep 0.05
    i=$((i + 1))
    [ "$i" -lt 1200 ] || exit 1
  done
}
'''

STAND_INS = {
    'cmake': '#!/bin/sh\nexit 0\n',
    'ctest': '#!/bin/sh\nexit 0\n',
    # install-deps: every package installed.
    'dpkg-query': '#!/bin/sh\nshift 2\nfor p; do echo "$p install ok installed"; done\n',
    'ninja': '#!/bin/sh\n' + HOLD + 'echo "[1/4] Building a.o"\necho "[2/4] Building b.o"\nhold "$BUILD_HELD"\n'
             'echo "[3/4] Building c.o"\necho "[4/4] Linking app"\n',
    # A compile command: compiler FILE_TO_WAIT_FOR -o OBJECT -c SOURCE ... -MF DEPFILE -MT stamp
    'compiler': '#!/bin/sh\n' + HOLD + 'hold "$1"\nwhile [ $# -gt 0 ]; do\n'
                '  [ "$1" = -MF ] && echo "stamp: $0" >"$2"\n  shift\ndone\n',
}


class TestCommandProgressTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix='test-command.')
        self.addCleanup(self.work.cleanup)
        bin_dir = self.path('bin')
        os.mkdir(bin_dir)
        for name, text in STAND_INS.items():
            with open(os.path.join(bin_dir, name), 'w') as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.build_held = self.path('build-goes-on')
        self.check_held = self.path('check-goes-on')
        gcc = self.path('gcc')
        self.compile_commands(gcc, [])
        self.compile_commands(gcc + '-tests', [('-', 'a.cpp'), (self.check_held, 'b.cpp')])
        os.mkdir(self.path('tmp'))
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'], TMPDIR=self.path('tmp'),
                        BUILD_DIR=self.path('test'), GCC_BUILD=gcc, JOBS='1', PROGRESS_SECONDS='1',
                        BUILD_HELD=self.build_held)

    def path(self, *parts):
        return os.path.join(self.work.name, *parts)

    def compile_commands(self, tree, entries):
        """compile_commands.json of tree: per entry (file to wait for, source) a command of the stand-in compiler
        for a test target."""
        os.makedirs(tree, exist_ok=True)
        commands = []
        for held, source in entries:
            with open(self.path(source), 'w') as f:
                f.write('int f();\n')
            commands.append({'directory': tree, 'file': self.path(source),
                             'command': f'{self.path("bin", "compiler")} {held} -o '
                                        f'app_test/CMakeFiles/app_test.dir/{source}.o -c {self.path(source)}'})
        with open(os.path.join(tree, 'compile_commands.json'), 'w') as f:
            json.dump(commands, f)

    def test_says_how_far_the_gcc_build_and_check_are_while_it_waits(self):
        command = subprocess.Popen([SCRIPT], cwd=script_module.TOP, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        self.addCleanup(command.wait)
        self.addCleanup(lambda: command.poll() is None and os.killpg(command.pid, 15))
        self.addCleanup(command.stdout.close)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in command.stdout] + [lines.put(None)])
        reader.start()
        self.addCleanup(reader.join)
        seen = []

        def comes(text, deadline_s=60):
            """Whether a line with text comes within the deadline (it bounds a hang only); with None, whether the
            output ends (nothing it started holds it open)."""
            end = time.monotonic() + deadline_s
            while time.monotonic() < end:
                try:
                    line = lines.get(timeout=max(0.0, end - time.monotonic()))
                except queue.Empty:
                    break
                if line is None:
                    return text is None
                seen.append(line)
                if text is not None and text in line:
                    return True
            return False

        steps = [
            ('test: still waiting for the GCC build and check: the build 2 of 4 steps done', self.build_held),
            ('test: still waiting for the GCC build and check: the build done, the check 1 of 2 compile commands '
             'done', self.check_held),
        ]
        for text, held in steps:
            with self.subTest(text):
                self.assertTrue(comes(text), ''.join(seen))
                open(held, 'w').close()
        self.assertTrue(comes('test: the GCC build of the shipped code passed'), ''.join(seen))
        self.assertTrue(comes(None), ''.join(seen))
        self.assertEqual(command.wait(timeout=60), 0, ''.join(seen))
        self.assertEqual(len([line for line in seen if line.startswith('test: waiting for the GCC build')]), 1)


if __name__ == '__main__':
    sys.exit(unittest.main())
