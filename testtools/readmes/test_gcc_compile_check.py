"""scripts/gcc-compile-check on small trees of compile commands, with the real
g++-12 and gcc-12: a warning of GCC's front end and one of its optimiser each
failing it, the objects thrown away, a command of C++ at -O0 checked by GCC's
front end alone (-fsyntax-only) and the others compiled, and a command that
passed not run again until a file it reads changes."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

import script_module  # noqa: E402  (after the line above: no bytecode of it either)

SCRIPT = os.path.join(script_module.TOP, 'scripts', 'gcc-compile-check')

GOOD = 'int f(bool a, bool b) {\n    if (a) {\n        if (b) return 1;\n    } else {\n        return 2;\n    }\n' \
       '    return 0;\n}\n'
# An if without braces around an if-else, as a test's if around an EXPECT_* expands.
DANGLING = 'int f(bool a, bool b) {\n    if (a)\n        if (b) return 1;\n        else return 2;\n    return 0;\n}\n'
# A value read on a path where it was never set: only GCC's optimiser sees it (-Wmaybe-uninitialized at -O1),
# its front end does not.
UNSET = 'int g(int);\nint f(bool a) {\n    int x;\n    if (a)\n        x = g(1);\n    return g(0) ? x : 0;\n}\n'
# A read of freed memory: GCC's middle end sees it when it generates code, at -O0 too (-Wuse-after-free), its
# front end does not.
FREED = '#include <cstdlib>\nint f() {\n    int *p = static_cast<int *>(std::malloc(sizeof(int)));\n' \
        '    std::free(p);\n    return *p;\n}\n'
# Fails when its code is assembled, not before: a command compiled fails on it, one that runs through the front
# end alone passes. C and C++ alike.
ASSEMBLED = '__asm__(".error \\"assembled\\"");\nint f(void) { return 0; }\n'


class GccCompileCheckTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix='gcc-compile-check.')
        self.addCleanup(self.work.cleanup)
        self.top = self.work.name

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def write(self, relative, text):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), 'w') as f:
            f.write(text)

    def tree(self, name, entries):
        """A tree with compile_commands.json of (target, source, options) entries; a .c source compiles with
        gcc-12, the others with g++-12."""
        compiler = {True: 'gcc-12', False: 'g++-12'}
        commands = [{'directory': self.path(name), 'file': self.path(source),
                     'command': f'/usr/bin/{compiler[source.endswith(".c")]} {options} -Wall -Werror -o '
                                f'{target}/CMakeFiles/{target}.dir/{os.path.basename(source)}.o '
                                f'-c {self.path(source)}'}
                    for target, source, options in entries]
        self.write(f'{name}/compile_commands.json', json.dumps(commands))
        for target, _, _ in entries:
            os.makedirs(self.path(name, target, 'CMakeFiles', f'{target}.dir'), exist_ok=True)
        return self.path(name)

    def run_check(self, tree):
        return subprocess.run([SCRIPT, '--jobs', '2', tree], capture_output=True, text=True, timeout=120)

    def test_a_warning_of_the_front_end_or_the_optimiser_fails_it(self):
        cases = [
            ('clean code', GOOD, '-O1', None),
            ('an if-else in an if without braces', DANGLING, '-O0', '-Werror=dangling-else'),
            ('a value unset on a path, at -O1', UNSET, '-O1', '-Werror=maybe-uninitialized'),
            ('the same at -O0, where GCC does not see it', UNSET, '-O0', None),
            ('a read of freed memory, at -O1', FREED, '-O1', '-Werror=use-after-free'),
            # Left to AddressSanitizer in the clang test build.
            ('the same at -O0, through the front end alone', FREED, '-O0', None),
        ]
        for name, source, options, warning in cases:
            with self.subTest(name):
                self.write('test/t.cpp', source)
                tree = self.tree(name.replace(' ', '-'), [('app_test', 'test/t.cpp', options)])
                result = self.run_check(tree)
                self.assertEqual(result.returncode, 0 if warning is None else 1, result.stdout + result.stderr)
                self.assertIn(f'gcc-compile-check: [1/1] {self.path("test/t.cpp")}\n', result.stdout)
                self.assertIn(f'{0 if warning else 1} of 1 compile commands', result.stdout)
                if warning:
                    self.assertIn(warning, result.stdout)
                # The object went to /dev/null.
                self.assertEqual(os.listdir(os.path.join(tree, 'app_test', 'CMakeFiles', 'app_test.dir')), [])

    def test_a_command_of_cxx_at_O0_runs_through_the_front_end_alone_the_others_are_compiled(self):
        # The last -O option counts, as for GCC; a command without one is at -O0. C (vigild's, at -O0 in
        # scripts/tsan) is compiled at any level.
        cases = [
            ('a.cpp', '-O0', False),
            ('a.cpp', '', False),
            ('a.cpp', '-O1 -O0', False),
            ('a.cxx', '-O1 -O0', False),
            ('a.cpp', '-O0 -O1', True),
            ('a.cpp', '-O', True),
            ('a.cpp', '-O1', True),
            ('a.cpp', '-O3', True),
            ('a.cpp', '-Og', True),
            ('a.c', '-O0', True),
            ('a.c', '', True),
        ]
        for source, options, compiled in cases:
            with self.subTest(f'{source} {options or "without -O"}'):
                self.write(f'src/{source}', ASSEMBLED)
                tree = self.tree(f'tree-{source}{options.replace(" ", "")}', [('app', f'src/{source}', options)])
                result = self.run_check(tree)
                self.assertEqual(result.returncode, 1 if compiled else 0, result.stdout + result.stderr)
                # The assembler ran for the compiled one alone.
                self.assertEqual('Error: assembled' in result.stdout, compiled, result.stdout)
                self.assertIn(f'(of the 1: {0 if compiled else 1} of C++ at -O0 through its front end alone, '
                              f'-fsyntax-only; {1 if compiled else 0} compiled)', result.stdout)

    def test_a_passed_command_is_not_run_again_until_a_file_it_reads_changes(self):
        self.write('test/t.cpp', GOOD)
        tree = self.tree('check', [('app_test', 'test/t.cpp', '-O1')])
        self.assertEqual(self.run_check(tree).returncode, 0)

        # Passed and unchanged: not run again (its stamp stays as it was).
        stamps = os.listdir(os.path.join(tree, 'gcc-compile-check'))
        self.assertEqual(len(stamps), 1)
        mtime = os.path.getmtime(os.path.join(tree, 'gcc-compile-check', stamps[0]))
        self.assertEqual(self.run_check(tree).returncode, 0)
        self.assertEqual(os.path.getmtime(os.path.join(tree, 'gcc-compile-check', stamps[0])), mtime)

        # A change of the file runs it again.
        self.write('test/t.cpp', UNSET)
        os.utime(self.path('test/t.cpp'), (mtime + 10, mtime + 10))
        self.assertEqual(self.run_check(tree).returncode, 1)

    def test_a_tree_without_compile_commands_is_one_line(self):
        result = self.run_check(self.path('none'))
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


if __name__ == '__main__':
    unittest.main()
