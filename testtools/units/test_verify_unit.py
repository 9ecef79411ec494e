"""verify-unit on the forms the daemons' units use, and on the faults it must
report: each case is a unit text, checked by the real systemd-analyze."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))

BASE = '''[Unit]
Description=Test daemon
After=dbus.service
{unit}
[Service]
Type={type}
{service}
ExecStart=/usr/bin/testd --uart ${{TESTD_UART}} $TESTD_OPTIONS
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
'''


def unit(unit='', type='dbus', service='BusName=com.kovanta.testd'):
    return BASE.format(unit=unit, type=type, service=service)


ACCEPTED = [
    ('a bus-activated daemon', unit()),
    ('a state directory below evse', unit(service='BusName=com.kovanta.testd\nStateDirectory=evse/testd')),
    ('a plain state directory', unit(service='BusName=com.kovanta.testd\nStateDirectory=testd')),
    ('a condition on the entry list', unit(unit='ConditionPathExists=/etc/testd/entrylist.json')),
    ('negated and triggering conditions',
     unit(unit='ConditionPathExists=!/etc/testd/off\nConditionPathExists=|/etc/testd/entrylist.json')),
    ('a plain process with exit status 1 as success',
     unit(type='simple', service='SuccessExitStatus=1\nStateDirectory=evse/testd')),
    ('Type=dbus for a former plain process', unit(service='BusName=com.kovanta.testd\nSuccessExitStatus=1')),
    ('programs of other Exec lines not on this machine',
     unit(service='BusName=com.kovanta.testd\nExecStartPre=-/usr/libexec/testd-prepare --once\n'
                  'ExecStopPost=/usr/bin/testd-clean')),
    ('an unlimited start time-out', unit(service='BusName=com.kovanta.testd\nTimeoutStartSec=infinity')),
]

REFUSED = [
    ('a misspelt setting', unit(service='BusName=com.kovanta.testd\nStateDirectry=evse/testd'), 'StateDirectry'),
    ('Type=dbus without a bus name', unit(service=''), 'D-Bus'),
    ('an absolute state directory', unit(service='BusName=com.kovanta.testd\nStateDirectory=/var/lib/testd'),
     'StateDirectory'),
    ('a relative program path', unit().replace('ExecStart=/usr/bin/testd', 'ExecStart=testd/x'),
     'absolute path'),
]


def verify(text):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, 'testd.service')
        with open(path, 'w') as f:
            f.write(text)
        return subprocess.run([os.path.join(HERE, 'verify-unit'), path], capture_output=True, text=True,
                              timeout=60)


class VerifyUnitTest(unittest.TestCase):
    def test_accepts_the_forms_of_the_daemons_units(self):
        for what, text in ACCEPTED:
            with self.subTest(what):
                result = verify(text)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_faulty_units_and_names_the_fault(self):
        for what, text, named in REFUSED:
            with self.subTest(what):
                result = verify(text)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(named, result.stderr)


if __name__ == '__main__':
    sys.exit(unittest.main())
