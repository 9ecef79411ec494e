"""The README side of scripts/bus-reference: parsing a bus reference and
comparing it with served introspection data, without a bus."""
import os
import shutil
import sys
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True

import script_module  # noqa: E402  (after the line above: no bytecode of it either)

TOP = script_module.TOP
br = script_module.load('bus-reference')

README = '''# x

## Bus reference

| object | interfaces |
|---|---|
| `/a/Boards/<n>` | `x.Board`, `x.Config` |

### `x.Board`

| property | type | access | unit, values |
|---|---|---|---|
| `Limit` | `i` | read | mA |
| `Mode` | `b` | readwrite | |

| method | what, keys, errors |
|---|---|
| `Update(a(sa(ua{sv})) list, u kind) -> u status, a{sv} infos` | nested brackets |
| `Reset()` | |

| signal | when |
|---|---|
| `Changed(u time, as ids)` | |

### `x.Config`

| method | what |
|---|---|
| `Get(as keys) → a{sv} configuration` | the other arrow |

### Calls of what it does not serve

| call | error | text |
|---|---|---|
| unknown object | `org.freedesktop.DBus.Error.UnknownMethod` | `Object does not exist at path “<path>”` |
| unknown interface | `org.freedesktop.DBus.Error.UnknownMethod` | `No such interface “<interface>” on object at path <path>` |
| unknown method | `org.freedesktop.DBus.Error.UnknownMethod` | `No such method “<method>”` (the library's) |
| unknown property | `org.freedesktop.DBus.Error.InvalidArgs` | `No such property “<property>”` |

## Settings

| `NotAMember` | `s` | read | after the section |
'''

SERVED_XML = '''<node>
  <interface name="x.Board">
    <property name="Limit" type="i" access="read"/>
    <property name="Mode" type="b" access="readwrite"/>
    <method name="Update">
      <arg type="a(sa(ua{sv}))" direction="in"/><arg type="u" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="Reset"/>
    <signal name="Changed"><arg type="u"/><arg type="as"/></signal>
  </interface>
  <interface name="x.Config">
    <method name="Get"><arg type="as" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>'''


# The answers to the four calls, as System.unknown_calls() gives them: the
# error, the text and the names in the call.
CALLED = {'path': '/a/Boards/1', 'interface': 'x.Board', 'method': 'NoSuchMethod', 'property': 'NoSuchProperty'}
ANSWERS = {
    'object': ('org.freedesktop.DBus.Error.UnknownMethod', 'Object does not exist at path “/a/Nothing”',
               dict(CALLED, path='/a/Nothing', method='Reset')),
    'interface': ('org.freedesktop.DBus.Error.UnknownMethod',
                  'No such interface “x.Nothing” on object at path /a/Boards/1',
                  dict(CALLED, interface='x.Nothing')),
    'method': ('org.freedesktop.DBus.Error.UnknownMethod', 'No such method “NoSuchMethod”', CALLED),
    'property': ('org.freedesktop.DBus.Error.InvalidArgs', 'No such property “NoSuchProperty”', CALLED),
}


def served(xml=SERVED_XML, path='/a/Boards/1', answers=None):
    objects, interfaces = set(), {}
    for iface in ET.fromstring(xml).findall('interface'):
        objects.add((br.generic_path(path), iface.get('name')))
        members = interfaces.setdefault(iface.get('name'), {})
        for element in iface:
            key, text = br.member_of(element)
            members[key] = text
    return {'objects': objects, 'interfaces': interfaces, 'errors': dict(ANSWERS if answers is None else answers)}


class BusReferenceTest(unittest.TestCase):
    def test_a_matching_reference_shows_no_difference(self):
        self.assertEqual(br.compare('x', served(), br.parse_reference(README)), [])

    def test_rows_printed_from_served_data_parse_back_to_the_same(self):
        text = '\n'.join(br.rows('tessard', served())).replace('## Bus reference (com.kovanta.tessard)',
                                                               '## Bus reference')
        self.assertEqual(br.compare('x', served(), br.parse_reference(text)), [])

    def test_differences_are_named(self):
        cases = [
            ('a member the README leaves out', README.replace('| `Reset()` | |\n', ''),
             'method Reset () -> (): served, not in the README'),
            ('a member the daemon does not serve', README.replace('| `Reset()` | |', '| `Reset()` | |\n| `Gone()` | |'),
             'method Gone: in the README, not served'),
            ('another argument type', README.replace('u kind)', 's kind)'),
             'served as (a(sa(ua{sv})),u) -> (u,a{sv}), the README says (a(sa(ua{sv})),s) -> (u,a{sv})'),
            ('another property type', README.replace('| `Limit` | `i` |', '| `Limit` | `x` |'),
             'property Limit: served as i read, the README says x read'),
            ('another access', README.replace('| `Mode` | `b` | readwrite |', '| `Mode` | `b` | read |'),
             'property Mode: served as b readwrite, the README says b read'),
            ('a missing out argument', README.replace(' -> u status, a{sv} infos', ' -> u status'),
             'the README says (a(sa(ua{sv})),u) -> (u)'),
            ('an object without an interface', README.replace('`x.Board`, `x.Config` |', '`x.Board` |'),
             'object /a/Boards/<n> serves x.Config: not in the README'),
            ('a signal with other arguments', README.replace('Changed(u time, as ids)', 'Changed(u time)'),
             'signal Changed: served as (u,as), the README says (u)'),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                problems = br.compare('x', served(), br.parse_reference(text))
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_an_interface_served_without_a_heading_is_reported(self):
        text = README.replace('### `x.Config`', '### x.Config')
        problems = br.compare('x', served(), br.parse_reference(text))
        self.assertTrue(any('served, no "### `x.Config`"' in p for p in problems), problems)

    def test_a_heading_without_an_interface_ends_the_members_before_it(self):
        text = README.replace('## Settings', '### Not in the introspection data\n\n| method | what |\n|---|---|\n'
                                             '| `Hidden(s group) → s answer` | |\n\n## Settings')
        self.assertEqual(br.compare('x', served(), br.parse_reference(text)), [])

    def test_the_rows_of_the_unknown_calls_are_read_with_their_placeholders(self):
        errors = br.parse_reference(README)['errors']
        self.assertEqual(errors['interface'], ('org.freedesktop.DBus.Error.UnknownMethod',
                                               'No such interface “<interface>” on object at path <path>'))
        self.assertEqual(errors['method'][1], 'No such method “<method>”')
        self.assertEqual(br.parse_reference(README)['interfaces']['x.Config'],
                         {'method Get': '(as) -> (a{sv})'}, 'the call table adds no member')

    def test_a_call_that_succeeds_is_written_none(self):
        text = README.replace('| unknown object | `org.freedesktop.DBus.Error.UnknownMethod` | '
                              '`Object does not exist at path “<path>”` |',
                              '| unknown object | none: answered as on `/a/Boards/1` | |')
        answers = dict(ANSWERS, object=(None, None, ANSWERS['object'][2]))
        self.assertEqual(br.parse_reference(text)['errors']['object'], (None, None))
        self.assertEqual(br.compare('x', served(answers=answers), br.parse_reference(text)), [])
        problems = br.compare('x', served(), br.parse_reference(text))
        self.assertTrue(any('unknown object: answered org.freedesktop.DBus.Error.UnknownMethod '
                            '"Object does not exist at path “<path>”", the README says none' in p
                            for p in problems), problems)

    def test_differences_in_the_unknown_calls_are_named(self):
        quellan_like = dict(ANSWERS, property=('org.freedesktop.DBus.Error.UnknownProperty',
                                               'PropertyNoSuchPropertyunknown', CALLED))
        cases = [
            ('another error name', served(answers=quellan_like), README,
             'unknown property: answered org.freedesktop.DBus.Error.UnknownProperty "Property<property>unknown", '
             'the README says org.freedesktop.DBus.Error.InvalidArgs'),
            ('another text', served(), README.replace('`No such method “<method>”`', '`method <method> unknown`'),
             'unknown method: answered org.freedesktop.DBus.Error.UnknownMethod "No such method “<method>”", '
             'the README says "method <method> unknown"'),
            ('another name in the text', served(), README.replace('on object at path <path>`', 'on object at path /a`'),
             'the README says "No such interface “<interface>” on object at path /a"'),
            ('a placeholder the call does not fill', served(), README.replace('“<property>”', '“<name>”'),
             'the README says "No such property “<name>”"'),
            ('no text', served(), README.replace('`No such property “<property>”`', 'the library\'s'),
             'unknown property: answered org.freedesktop.DBus.Error.InvalidArgs "No such property “<property>”", '
             'the README gives no text'),
            ('a missing row', served(), README.replace('| unknown interface |', '| another interface |'),
             'no row "unknown interface" in the README'),
            ('no table at all', served(), README.replace('| call | error | text |', '| when | error | text |'),
             'unknown object: answered org.freedesktop.DBus.Error.UnknownMethod'),
            ('an error that is not a name', served(), README.replace('| `org.freedesktop.DBus.Error.InvalidArgs` |',
                                                                     '| InvalidArgs |'),
             'the README says ?'),
        ]
        for what, have, text, expected in cases:
            with self.subTest(what):
                problems = br.compare('x', have, br.parse_reference(text))
                self.assertTrue(any(expected in p for p in problems), problems)
                self.assertTrue(all(p.startswith('x: unknown ') for p in problems), problems)

    def test_the_texts_put_the_called_names_in_and_take_them_out(self):
        names = {'path': '/a/Boards/1', 'interface': 'x.Board', 'method': 'Reset'}
        self.assertEqual(br.filled_text('Method <method> of interface <interface> unknown, <path>, <other>', names),
                         'Method Reset of interface x.Board unknown, /a/Boards/1, <other>')
        self.assertEqual(br.generic_text('No such interface “x.Board” on object at path /a/Boards/1', names),
                         'No such interface “<interface>” on object at path <path>')

    def test_a_readme_without_the_section_gives_none(self):
        self.assertIsNone(br.parse_reference('# x\n\n## Running it\n'))

    def test_board_and_connector_numbers_become_placeholders(self):
        self.assertEqual(br.generic_path('/com/kovanta/X/PowerBoards/12/Connectors/1'),
                         '/com/kovanta/X/PowerBoards/<n>/Connectors/<n>')



class EndOfTheProgramsTest(unittest.TestCase):
    """How the programs that bus-reference started ended, from their status and their log."""

    def test_an_early_end_a_wrong_status_and_a_sanitizer_report_are_named(self):
        cases = [
            ('clean stop', 'tessard', None, 0, 'started\nstopped\n', []),
            ('vigild ends with 1', 'vigild', None, 1, '', []),
            ('vigild with 0', 'vigild', None, 0, '', ['vigild ended with status 0 on SIGTERM, not 1']),
            ('status of a crash', 'lumend', None, -6, 'x\n', ['lumend ended with status -6 on SIGTERM, not 0']),
            ('ended before the stop', 'morvend', 1, 1, '', ['morvend ended before it was stopped, with status 1']),
            ('report at the stop', 'quellan', None, 0, '==1==ERROR: LeakSanitizer: detected memory leaks\n',
             ['quellan logged a sanitizer report: ==1==ERROR: LeakSanitizer: detected memory leaks']),
            ('undefined behaviour', 'plaqued', None, 0, 'a.cpp:3:5: runtime error: signed integer overflow\n',
             ['plaqued logged a sanitizer report: a.cpp:3:5: runtime error: signed integer overflow']),
            ('a daemon\'s own error line', 'quellan', None, 0, '<3>Runtime error in main()!\n', []),
        ]
        for name, label, ended_before, status, log, expected in cases:
            with self.subTest(name):
                system = br.System('/nonexistent')
                try:
                    with open(os.path.join(system.work, label + '.log'), 'w') as f:
                        f.write(log)
                    found = system.end_problems(label, ended_before, status)
                finally:
                    shutil.rmtree(system.work)
                self.assertEqual([p.split('; the end of ')[0] for p in found], expected)
                if found:
                    self.assertIn(label + '.log', found[-1])

if __name__ == '__main__':
    sys.exit(unittest.main())
