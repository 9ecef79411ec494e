"""The checks of scripts/check-readmes on examples of their own: the form that
stops an example when its set-up fails, the results that comments promise, and
the runs with and without a build tree and one after another in one shell
(real bash, scripts/example-env)."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True

import script_module  # noqa: E402  (after the line above: no bytecode of it either)

TOP = script_module.TOP
cr = script_module.load('check-readmes')

# A path that no tree holds: example-env names ./scripts/test for it.
MISSING = 'build/test/no-such-program'


# The examples run in a tree of their own: symbolic links to the source tree's top, an empty build folder.
# Other tests of the same run install from the real build tree (cmake --install writes its manifest there
# for a moment, before the test moves it away), which an example here would be blamed for.
TREE = None


def setUpModule():
    global TREE
    TREE = tempfile.mkdtemp(prefix='check-readmes-test.')
    for name in os.listdir(TOP):
        if name not in ('build', '.git'):
            os.symlink(os.path.join(TOP, name), os.path.join(TREE, name))
    os.mkdir(os.path.join(TREE, 'build'))


def tearDownModule():
    shutil.rmtree(TREE, ignore_errors=True)


def run(code, errexit=True):
    return cr.run(code, 30, TREE, errexit)


def guarded(*lines):
    """An example of the form that check-readmes runs: the lines in the block behind scripts/example-env."""
    return '. scripts/example-env scripts/example-env && {\n' + ''.join(f'    {line}\n' for line in lines) + '}\n'


class Form(unittest.TestCase):
    def check_cases(self, check, cases):
        """Each case (name, code, passes): whether `check` finds no problem in the code."""
        for name, code, passes in cases:
            with self.subTest(name):
                self.assertEqual(check(code) == [], passes, check(code))

    def test_only_one_block_behind_the_set_up_passes(self):
        cases = [
            ('guarded', '. scripts/example-env --bus build/test/x && {\n    echo hi\n}\n', True),
            ('guarded, blank lines around', '\n. scripts/example-env build/demo/y && {\n\n    echo\n}\n\n', True),
            ('no block', '. scripts/example-env build/test/x\necho hi\n', False),
            ('a command after the block', '. scripts/example-env build/test/x && {\n    echo\n}\necho after\n', False),
            ('no closing brace', '. scripts/example-env build/test/x && {\n    echo\n', False),
            ('set-up in the block', '{\n. scripts/example-env build/test/x\necho\n}\n', False),
            ('set-up without paths', '. scripts/example-env && {\n    echo\n}\n', False),
        ]
        self.check_cases(cr.guard_problems, cases)

    def test_a_program_is_stopped_by_its_process_id(self):
        cases = [
            ('kill %1', 'kill %1; wait %1\n', False),
            ('wait %%', 'sleep 1 &\nwait %%\n', False),
            ('kill -TERM %2', 'kill -TERM %2\n', False),
            ('fg %1', 'fg %1\n', False),
            ('by $!', 'sleep 1 &\nsleeper=$!\nkill $sleeper; wait $sleeper\n', True),
            ('a per cent in a text', "printf '%d%%\\n' 5\ndate +%s\n", True),
        ]
        self.check_cases(cr.job_spec_problems, cases)

    def test_every_readme_example_has_the_form(self):
        for path in cr.readmes():
            for line, code in cr.examples(path):
                with self.subTest(f'{os.path.relpath(path, TOP)}:{line}'):
                    self.assertEqual(cr.guard_problems(code), [])
                    self.assertEqual(cr.heredoc_problems(code), [])
                    self.assertEqual(cr.job_spec_problems(code), [])

    def test_an_example_is_the_code_as_copied_from_the_file(self):
        readme = '\n'.join([
            'Indented:',
            '<!-- check-readmes: run -->',
            '',
            '    . scripts/example-env build/test/x && {',
            '        cat <<EOF',
            '    hi',
            '    EOF',
            '    }',
            '',
            'Fenced:',
            '<!-- check-readmes: run -->',
            '```sh',
            '. scripts/example-env build/test/x && {',
            '    cat <<EOF',
            'hi',
            'EOF',
            '}',
            '```',
        ]) + '\n'
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, 'README.md')
            with open(path, 'w') as f:
                f.write(readme)
            (indented_line, indented), (fenced_line, fenced) = cr.examples(path)
        self.assertEqual((indented_line, fenced_line), (4, 12))
        self.assertEqual(indented, '    . scripts/example-env build/test/x && {\n        cat <<EOF\n    hi\n    EOF\n'
                                   '    }\n')
        self.assertEqual(fenced, '. scripts/example-env build/test/x && {\n    cat <<EOF\nhi\nEOF\n}\n')
        self.assertEqual(cr.heredoc_problems(fenced), [])
        self.assertEqual(cr.heredoc_problems(indented), [
            'the here-document of its line 2 never ends: no line is "EOF" alone, as the shell needs it (in a '
            'block indented by four blanks the end word is indented too: fence the block with ```)'])

    def test_a_here_document_ends_where_the_shell_ends_it(self):
        cases = [
            ('end word alone', 'cat <<EOF\nx\nEOF\n', True),
            ('quoted end word', "cat <<'EOF'\nx\nEOF\n", True),
            ('end word indented', 'cat <<EOF\nx\n    EOF\n', False),
            ('end word with a blank after it', 'cat <<EOF\nx\nEOF \n', False),
            ('<<- and tabs before the end word', 'cat <<-EOF\n\tx\n\tEOF\n', True),
            ('<<- and blanks before the end word', 'cat <<-EOF\nx\n  EOF\n', False),
            ('"<<" in quotes', "printf 'x << Kex\\n'\n", True),
            ('two, both ended', 'cat <<A\na\nA\ncat <<B\nb\nB\n', True),
            ('two, the second not ended', 'cat <<A\na\nA\ncat <<B\nb\n B\n', False),
        ]
        self.check_cases(cr.heredoc_problems, cases)


class Promises(unittest.TestCase):
    def test_comments_that_promise_a_result(self):
        code = '\n'.join([
            '. scripts/example-env build/test/x && {',                       # 0
            '    cat "$tmp/gain"            # prints 7',                        # 1
            '    wait_until 30 grep -qs x "$tmp/log"     # the first pass',     # 2
            '    busctl call a \\',                                             # 3
            '        /b c GetListing    # prints a(us) 0',                     # 4
            '    kill %1; wait %1     # exit status 1',                         # 5
            '    python3 - <<EOF',                                              # 6
            'print(1)   # prints 2',                                            # 7
            'EOF',                                                              # 8
            "    printf 'x << Kex\\n' >\"$tmp/f\"",                             # 9
            '    cat "$tmp/f"   # prints x << Kex',                             # 10
            '}',
        ])
        self.assertEqual(cr.promises(code), [
            cr.Promise(1, 1, text='7'),
            cr.Promise(3, 4, text='a(us) 0'),
            cr.Promise(5, 5, status=1),
            cr.Promise(10, 10, text='x << Kex'),
        ])

    def test_a_kept_promise_passes_and_a_broken_one_fails(self):
        cases = [
            ('printed as promised', 'echo 7     # prints 7\n', []),
            ('blanks and blank lines at the ends', "printf '\\n7  \\n\\n'    # prints 7\n", []),
            ('another value', 'echo 8     # prints 7\n', ['"echo 8" printed "8", its comment says "7"']),
            ('more than promised', 'printf "7\\n8\\n"   # prints 7\n',
             ['"printf "7\\n8\\n"" printed "7\n8", its comment says "7"']),
            ('standard error counts', 'echo 7 >&2  # prints 7\n', []),
            ('continued command', 'echo \\\n    7   # prints 7\n', []),
            ('status as promised, the example goes on', '(exit 1)   # exit status 1\necho on\n', []),
            ('another status', '(exit 2)   # exit status 1\n', ['"(exit 2)" ended with 2, its comment says 1']),
            ('prose', 'echo 8     # the eighth\n', []),
        ]
        for name, code, expected in cases:
            with self.subTest(name):
                result = run(code)
                self.assertEqual(result.status, 0, result.output)
                self.assertEqual(result.broken_promises, expected, result.output)

    def test_the_output_still_shows_in_the_log(self):
        result = run('echo 7     # prints 7\n')
        self.assertIn('7', result.output)


class Runs(unittest.TestCase):
    def test_an_example_cleans_up_after_itself(self):
        result = run(guarded('test -d "$tmp"', 'echo x >"$tmp/state"', 'sleep 60 >/dev/null 2>&1 &',
                             'cat "$tmp/state"     # prints x'))
        self.assertEqual(cr.problems(result), [], result.output)

    def test_what_an_example_leaves_fails_it(self):
        result = run('touch "$TMPDIR/left"\n')
        self.assertEqual(cr.problems(result), ['left in its TMPDIR: left'])

    def test_a_background_job_that_reads_the_terminal_fails_it(self):
        # As pasted: what comes after the block (here the "exit" typed after it) waits in the terminal while
        # the block runs, so a program that watches its input reads it, and is stopped in the background.
        reader = '/usr/bin/python3 -c "import select, sys; select.select([0], [], []); sys.stdin.read()"'
        cases = [
            ('reads at once', 'cat', True),
            ('reads once input waits', reader, True),
            ('input from /dev/null', f'{reader} </dev/null >/dev/null 2>&1', False),
        ]
        for name, command, stops in cases:
            with self.subTest(name):
                result = run(guarded(f'{command} &', 'wait %1'))
                found = cr.problems(result)
                if stops:
                    stopped = [p for p in found if p.startswith('stopped')]
                    self.assertEqual(len(stopped), 1, found)
                    self.assertRegex(stopped[0], r'^stopped, as it read the terminal in the background '
                                                 r'\(give it </dev/null\): \d+ ' + command.split()[0])
                    self.assertNotEqual(result.status, 0, result.output)
                else:
                    self.assertEqual(found, [], result.output)

    def test_a_background_program_that_writes_to_the_terminal_fails_it(self):
        # What it writes would show up in the terminal at any time, also after the prompt is back.
        cases = [
            ('output to the terminal', 'sleep 5 </dev/null &', True),
            ('errors to the terminal', 'sleep 5 </dev/null >"$tmp/log" &', True),
            ('both into a file', 'sleep 5 </dev/null >"$tmp/log" 2>&1 &', False),
            ('in the foreground', 'sleep 0.5 </dev/null', False),
        ]
        for name, command, writes in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as marks:
                # The block goes on once check-readmes has looked twice since the command started (a
                # program counts when two looks find it), however slow the machine; where it writes, twice
                # since the program runs (before its exec the look finds the shell's fork instead).
                started, looked = os.path.join(marks, 'started'), os.path.join(marks, 'looked')
                look = cr.writing_to_terminal
                looks = []

                def counted(session, tty, writes=writes):
                    found = look(session, tty)
                    if os.path.exists(started) and (not writes or any(cmd == 'sleep 5' for _, cmd in found)):
                        looks.append(found)
                    if len(looks) >= 2:
                        open(looked, 'w').close()
                    return found

                with mock.patch.object(cr, 'writing_to_terminal', counted):
                    result = run(guarded(command, f'touch {started}', f'wait_until 60 test -e {looked}'))
                found = cr.problems(result)
                if writes:
                    self.assertEqual(len(found), 1, found)
                    self.assertRegex(found[0], r'^writes to the terminal from the background, also after the '
                                               r'prompt is back \(send its output and errors to a file in '
                                               r'\$tmp or to /dev/null\): \d+ sleep 5$')
                else:
                    self.assertEqual(found, [], result.output)

    def test_what_an_example_writes_into_home_fails_it(self):
        result = run('touch "$HOME/.lesshst"\n')
        self.assertEqual(cr.problems(result), ['wrote into HOME: .lesshst'])

    def test_what_an_example_leaves_in_the_tree_fails_it(self):
        # In a tree of its own: the example writes into a build tree, as `cmake --install` writes its manifest.
        with tempfile.TemporaryDirectory() as top:
            os.symlink(os.path.join(TOP, 'scripts'), os.path.join(top, 'scripts'))
            os.makedirs(os.path.join(top, 'build', 'demo'))
            cases = [
                ('left there', 'touch build/demo/install_manifest_kex.txt', ['left in the source tree (move it '
                                                                            'into $tmp): build/demo/'
                                                                            'install_manifest_kex.txt']),
                ('moved into $tmp', 'touch build/demo/install_manifest_kex.txt\n'
                                    '    mv build/demo/install_manifest_kex.txt "$tmp/"', []),
            ]
            for name, command, expected in cases:
                with self.subTest(name):
                    result = cr.run(guarded(command), 30, top)
                    self.assertEqual(cr.problems(result), expected, result.output)
                    for left in result.left_in_tree:
                        os.remove(os.path.join(top, left))

    def test_what_an_example_leaves_in_the_shell_fails_it(self):
        # Pasted into a shell that goes on, an exported setting or a function meets the shell's later commands.
        cases = [
            ('a setting for one command', ['PKG_CONFIG_PATH=$tmp/lib pkg-config --version >/dev/null'], []),
            ('a shell variable', ['token=(A=1 B=2)', 'env "${token[@]}" true'], []),
            ('exported', ['export PKG_CONFIG_PATH=$tmp/lib'], ['exported PKG_CONFIG_PATH']),
            ('a function', ['system_ready() { true; }', 'wait_until 5 system_ready'], ['defined system_ready()']),
        ]
        for name, lines, left in cases:
            with self.subTest(name):
                result = run(guarded(*lines))
                expected = ['left in the shell (give a setting to each command instead): ' + ', '.join(left)]
                self.assertEqual(cr.problems(result), expected if left else [], result.output)

    def test_the_jobs_share_one_grace_period_at_the_exit(self):
        # The first job ends at once on SIGTERM; the second takes a second to end. It gets that second: the
        # grace period does not end when the first job has gone.
        with tempfile.TemporaryDirectory() as marks:
            ended = os.path.join(marks, 'ended')
            slow = (f"bash -c 'trap \"sleep 1; touch {ended}; exit 0\" TERM; while :; do sleep 0.1; done' "
                    '</dev/null >/dev/null 2>&1 &')
            result = run(guarded('sleep 60 </dev/null >/dev/null 2>&1 &', slow, 'sleep 0.5'))
            self.assertEqual(cr.problems(result), [], result.output)
            self.assertTrue(os.path.exists(ended), 'the slow job got SIGKILL before it ended')

    def test_without_the_build_the_block_does_not_run(self):
        code = f'. scripts/example-env --bus {MISSING} && {{\n    echo ran on >"$tmp/../oops"\n    echo ran on\n}}\n'
        result = run(code, errexit=False)
        self.assertEqual(cr.problems(result, './scripts/test', 10), [], result.output)
        self.assertNotIn('ran on', result.output)

    def test_an_unguarded_example_is_caught_running_on(self):
        code = f'. scripts/example-env {MISSING}\necho "ran on with tmp=$tmp"\n'
        result = run(code, errexit=False)
        self.assertEqual(cr.problems(result, './scripts/test', 10),
                         ['exit status 0', 'ran on after its set-up failed: "ran on with tmp="'])


class OneShell(unittest.TestCase):
    # Each passes alone; pasted after another example into the same shell, one that stops its program by its
    # job number stops another's (the first example's, which runs on), and the next finds that job gone.
    SLEEPER = 'sleep 60 </dev/null >/dev/null 2>&1 &'
    RUNS_ON = guarded(SLEEPER, 'runs_on=$!')
    BY_JOB = guarded(SLEEPER, 'kill %1; wait %1          # exit status 143')

    @classmethod
    def by_pid(cls, name):
        return guarded(cls.SLEEPER, f'{name}=$!', f'kill ${name}; wait ${name}    # exit status 143')

    def one_shell(self, codes):
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            failed = cr.one_shell([(f'example {n}', code) for n, code in enumerate(codes)], 30, TREE)
        return failed, said.getvalue()

    def test_examples_run_one_after_another_in_one_shell(self):
        for code in (self.BY_JOB, self.by_pid('sleeper')):
            self.assertEqual(cr.problems(run(code)), [])
        cases = [
            ('by the process id, under names of their own',
             [self.by_pid('first'), self.by_pid('second')], False),
            ('by the job number', [self.RUNS_ON, self.BY_JOB, self.BY_JOB], True),
        ]
        for name, codes, fails in cases:
            with self.subTest(name):
                failed, said = self.one_shell(codes)
                self.assertEqual(failed, fails, said)
                if fails:
                    self.assertIn('"kill %1; wait %1" ended with 127, its comment says 143', said)

    def test_what_the_last_example_leaves_is_cleaned_up_at_the_end(self):
        failed, said = self.one_shell([self.RUNS_ON, guarded(self.SLEEPER, 'echo x >"$tmp/state"')])
        self.assertFalse(failed, said)

    def test_the_bus_of_every_example_goes_at_the_end(self):
        # The buses are stopped together at the exit: each is gone, its directory too, and nothing is said.
        with_bus = [guarded(f'echo {n}').replace('example-env ', 'example-env --bus ', 1) for n in range(3)]
        result = run(''.join(with_bus))
        self.assertEqual(cr.problems(result), [], result.output)
        self.assertEqual(result.output.split(), ['0', '1', '2'])


class Summary(unittest.TestCase):
    def test_the_last_line_counts_the_examples_it_lists(self):
        # 19 examples listed: 19 counted, the stage and the run in one shell said on their own.
        self.assertEqual(cr.summary(19, 0, False, True, False, 5, 0),
                         'check-readmes: 19 of 19 examples ran as written; their run one after another in one '
                         'shell passed; scripts/stage passed; 5 of 5 runs without a build tree failed fast and clean')
        self.assertEqual(cr.summary(2, 1, True, False, False, 0, 0),
                         'check-readmes: 1 of 2 examples ran as written; scripts/stage failed; 0 of 0 runs without '
                         'a build tree failed fast and clean')


if __name__ == '__main__':
    unittest.main()
