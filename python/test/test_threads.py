"""The kex module and the script's other threads.

A Kex call waits on the serial line without the interpreter lock, so a board
answering from another thread of the same script is heard; calls on one
object take turns, calls on two objects run at once. Run by ctest with the
module's build directory on PYTHONPATH.
"""

import threading
import time
import unittest

import kex
from threaded_board import DEADLINE_S, VERSION_INFO, ThreadedBoard


def run_in_threads(calls):
    """Runs each call on a thread of its own; returns their results in order.

    A call that raised gives its exception as result.
    """
    results = [None] * len(calls)

    def run(index, call):
        try:
            results[index] = call()
        except Exception as error:  # handed to the test, which reports it
            results[index] = error

    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(2 * DEADLINE_S)
        if thread.is_alive():
            raise AssertionError('a kex call did not return')
    return results


class ThreadTest(unittest.TestCase):
    def board(self, before_answer=None):
        board = ThreadedBoard(before_answer)
        self.addCleanup(board.close)
        return board

    def test_a_board_answering_from_a_thread_of_this_script_is_heard(self):
        board = self.board()
        port = kex.Kex(board.device)
        self.assertEqual(port.getVersionInfo(), VERSION_INFO)
        port.setStreamedStatusInterval(5)  # waits for the board's RSP_OK
        self.assertEqual(board.requests, ['?', 'stream,5'])
        del port

    def test_two_objects_on_two_ports_exchange_at_the_same_time(self):
        # Each board answers only once both have been asked, well within the
        # 2 s read time-out: two exchanges one after the other would fail.
        both_asked = threading.Barrier(2, timeout=1.5)

        def when_both_asked(payload):
            try:
                both_asked.wait()
                return True
            except threading.BrokenBarrierError:
                return False

        ports = [kex.Kex(self.board(when_both_asked).device) for _ in range(2)]
        results = run_in_threads([port.getVersionInfo for port in ports])
        self.assertEqual(results, [VERSION_INFO, VERSION_INFO])
        del ports

    def test_calls_on_one_object_from_several_threads_take_turns(self):
        def slowly(payload):
            time.sleep(0.02)  # room for a second request to cut in
            return True

        board = self.board(slowly)
        port = kex.Kex(board.device)

        def session(seconds):
            for _ in range(3):
                info = port.getVersionInfo()
                port.setStreamedStatusInterval(seconds)
            return info

        results = run_in_threads([lambda s=s: session(s) for s in (1, 2, 3)])
        self.assertEqual(results, [VERSION_INFO] * 3)
        self.assertEqual(board.overlaps, 0, board.requests)
        self.assertEqual(sorted(board.requests), sorted(['?'] * 9 + ['stream,1', 'stream,2', 'stream,3'] * 3))
        del port


if __name__ == '__main__':
    unittest.main()
