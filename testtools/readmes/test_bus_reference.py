"""The README side of scripts/bus-reference: parsing a bus reference and
comparing it with served introspection data, without a bus."""
import importlib.machinery
import importlib.util
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
loader = importlib.machinery.SourceFileLoader('bus_reference', os.path.join(TOP, 'scripts', 'bus-reference'))
spec = importlib.util.spec_from_loader('bus_reference', loader)
br = importlib.util.module_from_spec(spec)
loader.exec_module(br)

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


def served(xml=SERVED_XML, path='/a/Boards/1'):
    objects, interfaces = set(), {}
    for iface in ET.fromstring(xml).findall('interface'):
        objects.add((br.generic_path(path), iface.get('name')))
        members = interfaces.setdefault(iface.get('name'), {})
        for element in iface:
            key, text = br.member_of(element)
            members[key] = text
    return {'objects': objects, 'interfaces': interfaces}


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

    def test_a_readme_without_the_section_gives_none(self):
        self.assertIsNone(br.parse_reference('# x\n\n## Running it\n'))

    def test_board_and_connector_numbers_become_placeholders(self):
        self.assertEqual(br.generic_path('/com/kovanta/X/PowerBoards/12/Connectors/1'),
                         '/com/kovanta/X/PowerBoards/<n>/Connectors/<n>')


if __name__ == '__main__':
    sys.exit(unittest.main())
