"""The kex module against the simulated power board on a pseudo-terminal.

Run by ctest with the module's build directory on PYTHONPATH and the
simulator program in $KEXSIM; one test class per ctest entry.
"""

import os
import unittest

import kex
from kexsim_process import DEADLINE_S, KexSimulator

# The read time-out of a Kex object (2000 ms, python/README.md).
READ_TIMEOUT_S = 2.0

VERSION_KEYS = ['softwareVersion', 'systemType', 'serialNumber', 'maxAmpere', 'kexRevision']


class BoardTestCase(unittest.TestCase):
    """A fresh simulated board and a Kex object on it for every test."""

    def setUp(self):
        self.sim = KexSimulator()
        self.addCleanup(self.sim.close)
        self.board = kex.Kex(self.sim.device)
        # Cleanups run last-in first-out: the port closes before the board goes.
        self.addCleanup(self._drop_board)

    def _drop_board(self):
        del self.board

    def control(self, *lines):
        for line in lines:
            self.sim.control(line)

    def assertNothingSent(self):
        self.assertEqual(self.sim.requests(), [])

    def assertSentOnce(self, command, argument, with_crc=True):
        # A call that waits for no reply may return before the board has read it.
        requests = self.sim.wait_for(lambda log: log and log[-1].outcome != 'pending', 'request')
        self.assertEqual(len(requests), 1, requests)
        self.assertEqual((requests[0].command, requests[0].argument), (command, argument))
        self.assertEqual(requests[0].has_crc, with_crc, requests[0])
        self.assertEqual(requests[0].outcome, 'answered', requests[0])
        return requests[0]


class ConstructionTest(unittest.TestCase):
    def test_device_that_does_not_exist_raises_runtime_error(self):
        with self.assertRaisesRegex(RuntimeError, 'No such file or directory'):
            kex.Kex('/nonexistent/ttyPB')

    @unittest.skipIf(os.path.exists('/dev/ttymxc2'), 'this machine has the default device')
    def test_without_arguments_opens_the_default_device(self):
        with self.assertRaisesRegex(RuntimeError, 'No such file or directory'):
            kex.Kex()

    def test_closing_the_object_frees_the_device_for_the_next_one(self):
        sim = KexSimulator()
        self.addCleanup(sim.close)
        for _ in range(2):
            board = kex.Kex(sim.device)
            self.assertEqual(board.getBasicInfo(), ('0AD', True))
            del board


class QueryTest(BoardTestCase):
    def test_version_info_is_a_dict_with_five_keys_in_order(self):
        cases = [
            ([], {'softwareVersion': '4.2.0', 'systemType': 'Unknown', 'serialNumber': 'SIM0000001',
                  'maxAmpere': 32.0, 'kexRevision': '0AD'}),
            (['set softwareVersion 1.0.3', 'set systemType HM', 'set serialNumber X-17',
              'set maxCurrent_A 16', 'set revision 02D'],
             {'softwareVersion': '1.0.3', 'systemType': 'HM', 'serialNumber': 'X-17',
              'maxAmpere': 16.0, 'kexRevision': '02D'}),
            (['set systemType FX', 'set maxCurrent_A 0', 'set revision 02E'],
             {'softwareVersion': '1.0.3', 'systemType': 'FX', 'serialNumber': 'X-17',
              'maxAmpere': 0.0, 'kexRevision': '02E'}),
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                self.control(*lines)
                info = self.board.getVersionInfo()
                self.assertIs(type(info), dict)
                self.assertEqual(list(info), VERSION_KEYS)
                self.assertEqual(info, expected)
                self.assertIs(type(info['maxAmpere']), float)

    def test_basic_info_is_the_revision_name_and_the_crc_flag(self):
        # The names come from the library's table, whatever number it gives them.
        cases = [
            (['set revision Unknown'], ('Unknown', True)),
            (['set revision 02D'], ('02D', True)),
            (['set revision 02E'], ('02E', True)),
            (['set revision 0AE', 'set crcActive off'], ('0AE', False)),
        ]
        for lines, expected in cases:
            with self.subTest(lines=lines):
                self.control(*lines)
                info = self.board.getBasicInfo()
                self.assertIs(type(info), tuple)
                self.assertEqual(info, expected)
                self.assertIs(type(info[1]), bool)

    def test_basic_info_is_asked_without_crc(self):
        self.board.getBasicInfo()
        self.assertSentOnce('getbasicinfo', '', with_crc=False)


class ActionTest(BoardTestCase):
    def test_each_method_sends_its_command(self):
        cases = [
            ('enablePowerBoardCrcUsage', (), 'crc', '1'),
            ('disablePowerBoardCrcUsage', (), 'crc', '0'),
            ('enableAcknowledgment', (), 'ack', '1'),
            ('disableAcknowledgment', (), 'ack', '0'),
            ('setStreamedStatusInterval', (0,), 'stream', '0'),
            ('setStreamedStatusInterval', (60,), 'stream', '60'),
            ('setComBoardStatus', (0,), 'comstatus', '0'),
            ('setComBoardStatus', (7,), 'comstatus', '7'),
            ('setComBoardStatus', (15,), 'comstatus', '7'),
            ('setComBoardStatus', (0b1010,), 'comstatus', '2'),
            ('setComBoardStatus', (-1,), 'comstatus', '7'),
        ]
        for method, args, command, argument in cases:
            with self.subTest(method=method, args=args):
                self.sim.clear_requests()
                self.assertIsNone(getattr(self.board, method)(*args))
                self.assertSentOnce(command, argument)

    def test_power_board_reset_sends_varm_boot(self):
        self.board.triggerPowerBoardReset()
        self.assertSentOnce('varm_boot', '')

    def test_stream_interval_out_of_range_raises_index_error_and_sends_nothing(self):
        for seconds in [61, -1, 2**32, -2**40]:
            with self.subTest(seconds=seconds):
                with self.assertRaises(IndexError) as caught:
                    self.board.setStreamedStatusInterval(seconds)
                self.assertEqual(str(caught.exception), f'value ({seconds}) is out of range (0-60)')
                self.assertNothingSent()

    def test_without_local_crc_frames_carry_none_and_replies_need_none(self):
        self.control('set crcActive off')
        self.board.setLocalCrcUsage(False)
        self.board.enableAcknowledgment()
        self.assertSentOnce('ack', '1', with_crc=False)
        self.assertEqual(self.board.getVersionInfo()['kexRevision'], '0AD')

    def test_without_local_ack_an_action_returns_without_rsp_ok(self):
        self.control('set ackActive off')
        self.board.setLocalAckUsage(False)
        self.board.setStreamedStatusInterval(5)
        self.assertEqual(self.assertSentOnce('stream', '5').reply, '')


class FailureTest(BoardTestCase):
    """Faults answered at once; each leaves the object usable."""

    def test_failed_command_raises_runtime_error_and_the_next_call_works(self):
        cases = [
            (['fault wrongcrc once'], self.board.getVersionInfo,
             r'^CRC incorrect: received \d+, but calculated \d+$', []),
            (['fault doublecolon once'], self.board.getVersionInfo, '^no CRC found$', []),
            (['fault oversize once'], self.board.getVersionInfo, '^reading response failed$', []),
            (['set revision 0ZZ'], self.board.getBasicInfo, '^state is unknown$', ['set revision 0AD']),
            (['set systemType ZZ'], self.board.getVersionInfo, '^state is unknown$',
             ['set systemType Unknown']),
        ]
        for fault, call, message, repair in cases:
            with self.subTest(fault=fault):
                self.control(*fault)
                with self.assertRaisesRegex(RuntimeError, message):
                    call()
                self.control(*repair)
                self.assertEqual(self.board.getVersionInfo()['kexRevision'], '0AD')


class TimeoutTest(BoardTestCase):
    """Faults that let the 2 s read time-out run out."""

    def test_silence_raises_reading_response_failed(self):
        self.control('fault silence once')
        with self.assertRaisesRegex(RuntimeError, '^reading response failed$'):
            self.board.getVersionInfo()
        self.assertEqual(self.board.getBasicInfo(), ('0AD', True))

    def test_missing_acknowledgement_raises_no_ack_received(self):
        self.control('fault noack once')
        with self.assertRaisesRegex(RuntimeError, '^no ack received$'):
            self.board.enableAcknowledgment()
        self.board.disableAcknowledgment()

    def test_reply_after_the_time_out_is_dropped_before_the_next_call(self):
        # Late by a whole time-out more: a call that looks only some time
        # after its time-out (a busy machine) still finds no reply.
        late_s = 2 * READ_TIMEOUT_S
        self.control(f'fault late once {int(late_s * 1000)}')
        with self.assertRaisesRegex(RuntimeError, '^reading response failed$'):
            self.board.getVersionInfo()
        self.sim.wait_for(lambda log: log and log[-1].reply_written, 'late reply', late_s + DEADLINE_S)
        self.assertEqual(self.board.getBasicInfo(), ('0AD', True))


class ArgumentTest(BoardTestCase):
    def test_wrong_argument_type_or_count_raises_type_error_before_sending(self):
        b = self.board
        cases = {
            'stream interval as text': lambda: b.setStreamedStatusInterval('5'),
            'stream interval as float': lambda: b.setStreamedStatusInterval(5.0),
            'stream interval None': lambda: b.setStreamedStatusInterval(None),
            'stream interval missing': lambda: b.setStreamedStatusInterval(),
            'com-board bits as text': lambda: b.setComBoardStatus('7'),
            'com-board bits as float': lambda: b.setComBoardStatus(7.0),
            'com-board bits twice': lambda: b.setComBoardStatus(1, 2),
            'local CRC flag as text': lambda: b.setLocalCrcUsage('yes'),
            'local ACK flag missing': lambda: b.setLocalAckUsage(),
            'version info with argument': lambda: b.getVersionInfo(1),
            'reset with argument': lambda: b.triggerPowerBoardReset(None),
            'port as number': lambda: kex.Kex(7),
            'two ports': lambda: kex.Kex(self.sim.device, self.sim.device),
        }
        for name, call in cases.items():
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    call()
                self.assertNothingSent()


if __name__ == '__main__':
    unittest.main()
