"""scripts/gcc-syntax-check on two small trees of compile commands, with the
real g++-12: what it checks (the targets the shipped tree does not build, or
builds with other definitions), a warning of GCC's front end failing it, and
a command that passed not run again until a file it reads changes, and a
precompiled header built for the commands that load it."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

import script_module  # noqa: E402  (after the line above: no bytecode of it either)

SCRIPT = os.path.join(script_module.TOP, 'scripts', 'gcc-syntax-check')
check = script_module.load('gcc-syntax-check')

GOOD = 'int f(bool a, bool b) {\n    if (a) {\n        if (b) return 1;\n    } else {\n        return 2;\n    }\n' \
       '    return 0;\n}\n'
# An if without braces around an if-else, as a test's if around an EXPECT_* expands.
DANGLING = 'int f(bool a, bool b) {\n    if (a)\n        if (b) return 1;\n        else return 2;\n    return 0;\n}\n'


class GccSyntaxCheckTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix='gcc-syntax-check.')
        self.addCleanup(self.work.cleanup)
        self.top = self.work.name

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def write(self, relative, text):
        os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        with open(self.path(relative), 'w') as f:
            f.write(text)

    def tree(self, name, entries):
        """A tree with compile_commands.json of (target, source, definitions) entries."""
        commands = [{'directory': self.path(name), 'file': self.path(source),
                     'command': f'/usr/bin/g++-12 {defines} -Wall -Werror -o '
                                f'{target}/CMakeFiles/{target}.dir/{os.path.basename(source)}.o '
                                f'-c {self.path(source)}'}
                    for target, source, defines in entries]
        self.write(f'{name}/compile_commands.json', json.dumps(commands))
        return self.path(name)

    def run_check(self, check_tree, shipped_tree):
        return subprocess.run([SCRIPT, '--jobs', '2', check_tree, shipped_tree], capture_output=True, text=True,
                              timeout=120)

    def test_checks_what_the_shipped_tree_does_not_build(self):
        shipped = check.commands(self.tree('shipped', [('app', 'src/a.cpp', '-DX=1')]))
        cases = [
            ('a target of the shipped tree, as it builds it', ('app', 'src/a.cpp', '-DX=1'), False),
            ('NDEBUG of the build type aside', ('app', 'src/a.cpp', '-DX=1 -DNDEBUG'), False),
            ('another definition', ('app', 'src/a.cpp', '-DX=1 -DWALLBOX_TEST_BUILD=1'), True),
            ('a target it does not build', ('app_test', 'test/t.cpp', '-DX=1'), True),
        ]
        for name, entry, checked in cases:
            with self.subTest(name):
                found = check.beyond_shipped(check.commands(self.tree('check', [entry])), shipped)
                self.assertEqual(len(found), 1 if checked else 0)

    def test_a_front_end_warning_fails_it_and_a_passed_command_is_not_run_again(self):
        self.write('test/t.cpp', DANGLING)
        shipped = self.tree('shipped', [])
        tree = self.tree('check', [('app_test', 'test/t.cpp', '')])
        result = self.run_check(tree, shipped)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('-Werror=dangling-else', result.stdout)
        self.assertIn(f'gcc-syntax-check: [1/1] {self.path("test/t.cpp")}\n', result.stdout)
        self.assertIn('0 of 1 compile commands', result.stdout)

        self.write('test/t.cpp', GOOD)
        result = self.run_check(tree, shipped)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn('1 of 1 compile commands', result.stdout)

        # Passed and unchanged: not run again (its stamp stays as it was).
        stamps = os.listdir(os.path.join(tree, 'gcc-syntax-check'))
        self.assertEqual(len(stamps), 1)
        mtime = os.path.getmtime(os.path.join(tree, 'gcc-syntax-check', stamps[0]))
        self.assertEqual(self.run_check(tree, shipped).returncode, 0)
        self.assertEqual(os.path.getmtime(os.path.join(tree, 'gcc-syntax-check', stamps[0])), mtime)

        # A change of the file runs it again.
        self.write('test/t.cpp', DANGLING)
        os.utime(self.path('test/t.cpp'), (mtime + 10, mtime + 10))
        self.assertEqual(self.run_check(tree, shipped).returncode, 1)

    def test_a_precompiled_header_is_built_first_for_the_others(self):
        self.write('check/pch.hxx', '#include <vector>\n')
        self.write('test/t.cpp', 'std::vector<int> v;\n' + GOOD)
        header = self.path('check/pch.hxx')
        commands = [
            {'directory': self.path('check'), 'file': self.path('test/t.cpp'),
             'command': f'/usr/bin/g++-12 -Wall -Werror -Winvalid-pch -include {header} '
                        f'-o t/CMakeFiles/t.dir/t.cpp.o -c {self.path("test/t.cpp")}'},
            {'directory': self.path('check'), 'file': header + '.cxx',
             'command': f'/usr/bin/g++-12 -Wall -Werror -Winvalid-pch -x c++-header -include {header} '
                        f'-o {header}.gch -c {header}.cxx'},
        ]
        self.write('check/pch.hxx.cxx', '')
        self.write('check/compile_commands.json', json.dumps(commands))
        result = self.run_check(self.path('check'), self.tree('shipped', []))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(os.path.exists(header + '.gch'))

    def test_a_tree_without_compile_commands_is_one_line(self):
        result = self.run_check(self.path('none'), self.path('none'))
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


if __name__ == '__main__':
    unittest.main()
