"""scripts/skipped-tests on what a real ctest run writes: a small CMake project
whose tests pass, fail, and skip the two ways the tree's tests skip (a
GoogleTest skip, which ctest sees by its "[  SKIPPED ]" line, and an exit
status given as SKIP_RETURN_CODE)."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True

import script_module  # noqa: E402  (after the line above: no bytecode of it either)

skipped_tests = script_module.load('skipped-tests')

# What a GoogleTest program prints for a test that calls GTEST_SKIP() << message.
GTEST_SKIP_OUTPUT = """\
Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = {name}
[==========] Running 1 test from 1 test suite.
[ RUN      ] {name}
/src/x/Test.cpp:12: Skipped
{message}
[  SKIPPED ] {name} (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] {name}
"""

# name, what it prints, its exit status, whether it skips by its output (as gtest_discover_tests registers a test)
TESTS = [
    ('Policy.AsRootOnly/tessard', GTEST_SKIP_OUTPUT.format(name='Policy.AsRootOnly/tessard',
                                                          message='needs root to switch users'), 0, True),
    ('Policy.AsRootOnly/lumend', GTEST_SKIP_OUTPUT.format(name='Policy.AsRootOnly/lumend',
                                                         message='needs root to switch users'), 0, True),
    ('Soak.RunsLong', GTEST_SKIP_OUTPUT.format(name='Soak.RunsLong',
                                               message='thirty seconds of load:\n  it runs in another build'), 0, True),
    ('Bare.Skip', GTEST_SKIP_OUTPUT.format(name='Bare.Skip', message=''), 0, True),
    ('install_check', 'installing into a temporary root\nthe prefix is /usr/local, not /usr: skipped\n', 77, False),
    ('passes', '[  SKIPPED ] appears in the output of a test that does not skip by it\n', 0, False),
    ('fails', 'Skipped\nsomething broke\n', 1, False),
]


def ctest_run(work, tests):
    """Runs ctest on a project of the given tests; returns the path of its JUnit file."""
    source = os.path.join(work, 'source')
    os.mkdir(source)
    lines = ['cmake_minimum_required(VERSION 3.25)', 'project(skips NONE)', 'include(CTest)']
    for n, (name, output, status, by_output) in enumerate(tests):
        path = os.path.join(source, f'out{n}.txt')
        with open(path, 'w') as f:
            f.write(output)
        lines.append(f'add_test(NAME "{name}" COMMAND sh -c "cat {path}; exit {status}")')
        skip = 'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"' if by_output else 'SKIP_RETURN_CODE 77'
        lines.append(f'set_tests_properties("{name}" PROPERTIES {skip})')
    with open(os.path.join(source, 'CMakeLists.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    build = os.path.join(work, 'build')
    junit = os.path.join(work, 'junit.xml')
    subprocess.run(['cmake', '-S', source, '-B', build], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(['ctest', '--test-dir', build, '--output-junit', junit], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return junit


def summary(junit):
    return subprocess.run([os.path.join(script_module.TOP, 'scripts', 'skipped-tests'), junit],
                          capture_output=True, text=True, check=True).stdout


class SkippedTests(unittest.TestCase):
    def test_lists_every_skipped_test_under_its_reason_once(self):
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(summary(ctest_run(work, TESTS)), textwrap.dedent("""\
                test: 5 of 7 tests skipped (ctest counts a skipped test as passed):
                  needs root to switch users:
                    Policy.AsRootOnly/tessard
                    Policy.AsRootOnly/lumend
                  thirty seconds of load: it runs in another build:
                    Soak.RunsLong
                  no reason given:
                    Bare.Skip
                  the prefix is /usr/local, not /usr: skipped:
                    install_check
                """))

    def test_says_nothing_when_no_test_skipped(self):
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(summary(ctest_run(work, [t for t in TESTS if t[0] in ('passes', 'fails')])), '')

    def test_a_file_it_cannot_read_ends_it_with_2(self):
        with tempfile.TemporaryDirectory() as work:
            said = io.StringIO()
            with contextlib.redirect_stderr(said):
                self.assertEqual(skipped_tests.main([os.path.join(work, 'missing.xml')]), 2)
            self.assertIn('missing.xml', said.getvalue())


if __name__ == '__main__':
    unittest.main()
