"""Every program of the source tree with a "#!" line (the build trees and .git
left out) answers --help with its usage (status 0, its name in it) and an
argument it does not take with the line of scripts/usage (or usage.py) on
standard error, "NAME: TEXT; PROGRAM --help prints its usage", and status 2:
a shell's own error (a command not found, an unset variable) is no answer.
Neither starts what the program is for: the commands that build, install or
start something are stand-ins on PATH that note their calls, and the
program's folder and its TMPDIR stay as they were."""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

# What a program must not call when it only answers: builds, package
# installs, compilers, buses, unit checks.
STAND_INS = ('cmake', 'ninja', 'make', 'apt-get', 'sudo', 'su', 'clang', 'clang++', 'clang-14', 'clang++-14',
             'gcc', 'g++', 'gcc-12', 'g++-12', 'c++', 'cc', 'dbus-daemon', 'systemd-analyze', 'busctl', 'gdbus')

# The arguments each program refuses, each on its own; the default for any
# other program. A word for a program that takes options only: it is no
# build directory either.
BAD_ARGUMENT = '--no-such-option'
REFUSES = {
    'testtools/bus/private-bus': ('stop',),
    'morvend/test/run-tsan-stress': (BAD_ARGUMENT, 'build-here'),
}


def programs():
    """The paths (relative to the top) of the files that start with "#!"."""
    found = []
    for root, dirs, files in os.walk(TOP):
        dirs[:] = sorted(d for d in dirs if d != '.git' and not (root == TOP and d.startswith('build')))
        for name in sorted(files):
            path = os.path.join(root, name)
            try:
                with open(path, 'rb') as f:
                    if f.read(2) == b'#!':
                        found.append(os.path.relpath(path, TOP))
            except OSError:
                continue
    return found


def snapshot(folder):
    """Every file below folder with its size and modification time."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            found[path] = (info.st_size, info.st_mtime_ns)
    return found


class ScriptUsageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix='script-usage.')
        self.addCleanup(self.work.cleanup)
        self.calls = os.path.join(self.work.name, 'calls')
        stand_ins = os.path.join(self.work.name, 'bin')
        os.mkdir(stand_ins)
        for name in STAND_INS:
            path = os.path.join(stand_ins, name)
            with open(path, 'w') as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >>"{self.calls}"\nexit 1\n')
            os.chmod(path, 0o755)
        self.tmp = os.path.join(self.work.name, 'tmp')
        self.home = os.path.join(self.work.name, 'home')
        os.mkdir(self.tmp)
        os.mkdir(self.home)
        self.env = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ['PATH'], TMPDIR=self.tmp,
                        HOME=self.home, BUILD_DIR=os.path.join(self.work.name, 'build'))

    def run_program(self, program, *args):
        """Runs program with args from the top of the tree; (status, output, errors) and what it changed."""
        folder = os.path.dirname(os.path.join(TOP, program))
        before = snapshot(folder)
        try:
            result = subprocess.run([os.path.join(TOP, program), *args], cwd=TOP, env=self.env,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            changed = sorted(path for path, _ in set(snapshot(folder).items()) ^ set(before.items()))
            self.assertEqual(changed, [], 'changed in its folder')
            self.assertEqual(os.listdir(self.tmp), [], 'left in its TMPDIR')
            if os.path.exists(self.calls):
                with open(self.calls) as f:
                    self.fail(f'called: {f.read()}')
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)
            os.mkdir(self.tmp)
            if os.path.exists(self.calls):
                os.remove(self.calls)
        return result

    def test_finds_the_programs_of_the_tree(self):
        found = programs()
        for program in ('scripts/test', 'scripts/check-readmes', 'testtools/bus/private-bus',
                        'libkex/fuzz/run-fuzz', 'libkex/fuzz/make-seeds', 'testtools/units/verify-unit'):
            self.assertIn(program, found)

    def test_every_program_answers_help_with_its_usage(self):
        for program in programs():
            with self.subTest(program):
                self.assertTrue(os.stat(os.path.join(TOP, program)).st_mode & stat.S_IXUSR, 'not executable')
                result = self.run_program(program, '--help')
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, '')
                self.assertIn(os.path.basename(program), result.stdout)

    def test_every_program_refuses_an_argument_it_does_not_take_with_one_line(self):
        for program in programs():
            for argument in REFUSES.get(program, (BAD_ARGUMENT,)):
                with self.subTest(program=program, argument=argument):
                    result = self.run_program(program, argument)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertEqual(result.stdout, '')
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    name = re.escape(os.path.basename(program))
                    self.assertRegex(result.stderr, rf'^{name}: .+; \S*{name} --help prints its usage\n$')


if __name__ == '__main__':
    sys.exit(unittest.main())
