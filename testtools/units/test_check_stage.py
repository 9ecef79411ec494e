"""check-stage on roots made by hand: a complete one passes, and each fault an
image can have is named (with the real systemd-sysusers and readelf)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))

UNIT = '''[Unit]
Description=Test daemon

[Service]
Type=dbus
BusName=com.kovanta.testd
ExecStart=/usr/bin/testd --option
ExecStopPost=-/usr/libexec/testd-clean

[Install]
WantedBy=multi-user.target
'''

POLICY = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own="com.kovanta.testd"/>
  </policy>
  <policy group="evse">
    <allow send_destination="com.kovanta.testd"/>
  </policy>
</busconfig>
'''

SYSUSERS = 'g evse -\n'


def runtime_files():
    with open(os.path.join(HERE, 'runtime-files')) as f:
        return [line.split()[0] for line in f if line.split('#', 1)[0].strip()]


class CheckStageTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='check-stage-test.')
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.build = os.path.join(self.work, 'build')
        self.root = os.path.join(self.work, 'root')
        self.write('build/install-check.txt', 'prefix /usr\nunit testd.service\npolicy com.kovanta.testd.conf\n')
        self.write('root/usr/lib/systemd/system/testd.service', UNIT)
        self.write('root/usr/share/dbus-1/system.d/com.kovanta.testd.conf', POLICY)
        self.write('root/usr/lib/sysusers.d/wallbox.conf', SYSUSERS)
        for program in ('usr/bin/testd', 'usr/libexec/testd-clean'):
            os.makedirs(os.path.dirname(os.path.join(self.root, program)), exist_ok=True)
            shutil.copy('/bin/true', os.path.join(self.root, program))
        for path in runtime_files():
            self.write('root' + path, '{}\n')

    def write(self, relative, text):
        path = os.path.join(self.work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)

    def check(self):
        return subprocess.run([os.path.join(HERE, 'check-stage'), '--build', self.build, '--root', self.root],
                              capture_output=True, text=True, timeout=60)

    def test_a_complete_root_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_fault_is_named(self):
        def remove(relative):
            return lambda: os.remove(os.path.join(self.root, relative))

        cases = [
            ('a unit not installed', remove('usr/lib/systemd/system/testd.service'),
             'unit testd.service is not in'),
            ('a policy not installed', remove('usr/share/dbus-1/system.d/com.kovanta.testd.conf'),
             'bus policy com.kovanta.testd.conf is not in'),
            ('the program of the unit missing', remove('usr/bin/testd'),
             'the program /usr/bin/testd is not in the root'),
            ('the program of another Exec line missing', remove('usr/libexec/testd-clean'),
             'the program /usr/libexec/testd-clean is not in the root'),
            ('no sysusers.d file', remove('usr/lib/sysusers.d/wallbox.conf'), 'no sysusers.d file'),
            ('the group of a policy not created',
             lambda: self.write('root/usr/lib/sysusers.d/wallbox.conf', 'g other -\n'),
             'group "evse" is created by no sysusers.d file'),
            ('a line systemd-sysusers refuses',
             lambda: self.write('root/usr/lib/sysusers.d/wallbox.conf', SYSUSERS + 'q evse -\n'),
             "Unknown command type 'q'"),
            ('no policy lets the daemon own its name',
             lambda: self.write('root/usr/share/dbus-1/system.d/com.kovanta.testd.conf',
                                POLICY.replace('own="com.kovanta.testd"', 'own="com.kovanta.other"')),
             'no bus policy of the root lets it own com.kovanta.testd'),
            ('a policy that is not XML',
             lambda: self.write('root/usr/share/dbus-1/system.d/com.kovanta.testd.conf', '<busconfig>'),
             'not well-formed'),
            ('a data file a daemon reads missing', remove(runtime_files()[0].lstrip('/')),
             runtime_files()[0] + ' ('),
        ]
        for what, damage, named in cases:
            with self.subTest(what):
                self.setUp()
                damage()
                result = self.check()
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(named, result.stdout)

    def test_a_tree_with_another_prefix_is_skipped(self):
        self.write('build/install-check.txt', 'prefix /usr/local\nunit testd.service\n')
        self.assertEqual(self.check().returncode, 77)


if __name__ == '__main__':
    sys.exit(unittest.main())
