"""The shipped programs on the booted board: a 32-bit ARM kernel, BusyBox as
/bin/sh, rm, killall, sleep and httpd, and a FAT card (card.txt). Every
request goes over HTTP from this machine to the board's web server; what
the programs did is read on the board through its control server (board.py).

One board serves every test of a run (CTest fixture "board"); the tests run
one at a time, CardListingTest first, before any of them changes the card,
and PowerCutTest last, as it cuts the board's power and boots it again.
ReadOnlyCardTest runs on a second board ("board_read_only") that has the
same card write-protected, MissingCardTest on a third whose card holds no
file system.
"""

import concurrent.futures
import os
import re
import subprocess
import time
import unittest
from pathlib import Path

from board import CGI_HEADER, CGI_STATUS, KEY_RECORD_SIZE, KEY_SLOT_OFFSETS, Board, cgi_body, quoted

# The listing of card.txt, byte for byte, as FAT and the 32-bit build give it:
# - rec1.mp4 is an 8.3 name, stored in upper case with FAT's lower-case flag:
#   listed as written; REC2.MP4 (upper case) is not a recording of a family,
#   the match is case-sensitive;
# - the folder rec-folder.mp4 is listed like a file, with the size FAT gives
#   a folder: one cluster of the card (4 KiB);
# - sizes of 2 GiB and more are printed in full on the 32-bit kernel, with
#   no wrap at 2^31;
# - the long names keep their space and their UTF-8 bytes (the kernel's FAT
#   default is utf8).
CARD_LISTING = (
    'recording stop\n'
    'rec1.mp4,1000\n'
    'rec-folder.mp4,4096\n'
    'rec-2gib.mp4,2147483648\n'
    'rec-2gib-less-1.mp4,2147483647\n'
    'rec-20261201-093000.mp4,240000\n'
    'rec-20261201-080000.mp4,180000\n'
    'pmr-empty.mp4,0\n'
    'pmr-20261130-171500.mp4,120000\n'
    'evt-with space.mp4,10\n'
    'evt-café-crème.mp4,10\n'
    'evt-3gib.mp4,3221225472\n'
    'evt-20261201-101010.mp4,60000\n'
    '0').encode()


# Takes every message off the reply queue, the oldest first.
DRAIN_REPLIES = 'while first=$(msgq copy 1200 0); do msgq take 1200 "${first%% *}"; done'
# msgrcv's number in ARM's EABI, as the kernel's audit line gives it.
ARM_MSGRCV = 302


def report(board, name, text, append=False):
    """Prints `text` and keeps it in the board's run folder as
    report-NAME.txt, which the board stage prints at its end."""
    print(text)
    with open(board.dir / f'report-{name}.txt', 'a' if append else 'w', encoding='utf-8') as out:
        out.write(text + '\n')


def answer(body):
    """The whole response of a cardkeep answer `body` (bytes or str)."""
    return CGI_STATUS + CGI_HEADER + (body.encode() if isinstance(body, str) else body)


class BoardTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.board = Board()

    def setUp(self):
        self.board.start_simulator('--mode', 'device')
        self.board.clear_calls()


class CardListingTest(BoardTest):
    def test_listing_of_the_fat_card_is_byte_exact(self):
        self.assertEqual(self.board.keyed('get_filelist=true'), answer(CARD_LISTING))
        self.assertEqual([(r.command, r.text) for r in self.board.requests()], [(2, '')])

    def test_armv5te_release_answers_beside_armv7(self):
        # /cgi-bin holds the armv7 flavour; the one for every 32-bit ARM core
        # lies in /cgi-bin/armv5te.
        armv5te = f'/cgi-bin/armv5te/cardkeep?key={self.board.key}&get_filelist=true'
        self.assertEqual(self.board.get(armv5te), answer(CARD_LISTING))
        self.assertEqual(self.board.get('/cgi-bin/armv5te/cardkeep?key=wrong&get_filelist=true'), answer('3'))
        self.assertEqual([r.command for r in self.board.requests()], [2])


class DeleteTest(BoardTest):
    def test_deletion_removes_the_file_and_its_companion_on_fat(self):
        cases = (
            # name asked for, digit, names gone from the card, Text sent
            ('rec-20261201-080000.mp4', '0', {'rec-20261201-080000.mp4', 'rec-20261201-080000.dat'},
             ['rec-20261201-080000.mp4']),
            # FAT looks names up without regard to case: the file and its
            # companion go, and the service hears the name as asked.
            ('PMR-20261130-171500.MP4', '0', {'pmr-20261130-171500.mp4', 'pmr-20261130-171500.dat'},
             ['PMR-20261130-171500.MP4']),
            ('rec-none.mp4', '7', set(), []),
        )
        for name, digit, gone, sent in cases:
            with self.subTest(name=name):
                self.board.start_simulator('--mode', 'device')
                before = set(self.board.card_names())
                self.assertEqual(self.board.keyed(f'delete_file=true&file={name}'), answer(digit))
                self.assertEqual(before - set(self.board.card_names()), gone)
                self.assertEqual([(r.command, r.text) for r in self.board.requests()], [(1, n) for n in sent])


class RecorderTest(BoardTest):
    def test_commands_reach_the_simulator_and_its_replies_set_the_digit(self):
        cases = (
            # query, simulator rules, digit, requests as (command, text, result flag)
            ('format_sd=true&time=20261213-101500', (), '0', [(5, '20261213-101500', 0), (7, '', 0)]),
            ('format_sd=true&time=20261213-101500', ('5 result=0',), '6', [(5, '20261213-101500', 0)]),
            ('format_sd=true', ('7 failure',), '8', [(7, '', 0)]),
            ('play=true', (), '0', [(8, '', 1)]),
            ('stop=true', (), '0', [(8, '', 0)]),
        )
        for query, rules, digit, sent in cases:
            with self.subTest(query=query, rules=rules):
                options = ['--mode', 'scripted']
                for rule in rules:
                    options += ['--rule', rule]
                self.board.start_simulator(*options)
                self.assertEqual(self.board.keyed(query), answer(digit))
                self.assertEqual([(r.command, r.text, r.result) for r in self.board.requests()], sent)

    def test_recording_started_and_stopped_on_the_fat_card(self):
        self.assertEqual(self.board.keyed('play=true'), answer('0'))
        time.sleep(0.5)  # a chunk or two
        listing = self.board.keyed('get_filelist=true').decode()
        state = re.search(r'^recording (rec-\d{8}-\d{6}\.mp4)$', listing, re.M)
        self.assertIsNotNone(state, listing)
        self.assertIn(state.group(1), self.board.card_names())
        self.assertRegex(listing, rf'(?m)^{re.escape(state.group(1))},[1-9]\d*$')

        self.assertEqual(self.board.keyed('stop=true'), answer('0'))
        self.assertTrue(self.board.keyed('get_filelist=true').startswith(answer('recording stop\n')))
        self.board.shell('rm ' + quoted('/mnt/mmc/' + state.group(1)))


class RestartTest(BoardTest):
    def test_restart_with_busybox_killall_and_sleep(self):
        start = 'hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B'
        for running in (True, False):
            with self.subTest(hostapd_running=running):
                if not running:
                    self.board.shell('killall -9 hostapd; while pidof hostapd; do usleep 10000; done; true')
                before = self.board.shell('pidof hostapd; true').split()
                self.board.clear_calls()
                began = time.monotonic()
                response = self.board.get(f'/cgi-bin/linkcycle?key={self.board.key}')
                took = time.monotonic() - began
                # The commands write to the program's own output, after its header.
                self.assertEqual(response, CGI_STATUS + CGI_HEADER +
                                 b'hostapd: started with /opt/tarn-util/wifi/rtl_hostapd.conf\n'
                                 b"Playing WAVE '/opt/devo/g.wav'\n")
                # BusyBox's killall and sleep log nothing; the stand-ins do.
                self.assertEqual(self.board.calls(), [start, 'aplay /opt/devo/g.wav'])
                after = self.board.shell('pidof hostapd').split()
                self.assertEqual(len(after), 1)
                self.assertNotIn(after[0], before)
                # Two real "sleep 1": one after the kill, one after the start.
                self.assertGreaterEqual(took, 2.0)


class KeyFileTest(BoardTest):
    def tearDown(self):
        self.board.write_key_file([self.board.key] * 3)

    def test_key_file_as_booted_fills_every_slot(self):
        # The whole record: the key in each slot, zeros elsewhere; nothing
        # left of the temporary file it was renamed from.
        expected = bytearray(KEY_RECORD_SIZE)
        for offset in KEY_SLOT_OFFSETS:
            expected[offset:offset + len(self.board.key)] = self.board.key.encode()
        dump = self.board.shell('od -An -v -tx1 /tmp/Info.bin')
        self.assertEqual(bytes.fromhex(dump.replace('\n', ' ')), bytes(expected))
        self.assertFalse(self.board.exists('/tmp/Info.bin.new'))
        self.assertEqual(self.board.cardkeep('key=&get_filelist=true'), answer('3'))
        self.assertEqual(self.board.requests(), [])

    def test_missing_short_and_rewritten_key_file(self):
        listing = self.board.keyed('get_filelist=true')
        self.assertTrue(listing.endswith(b'0'), listing)

        self.board.shell('rm /tmp/Info.bin')
        self.assertEqual(self.board.keyed('get_filelist=true'), answer('1'))
        self.assertEqual(self.board.get(f'/cgi-bin/linkcycle?key={self.board.key}'), CGI_STATUS + CGI_HEADER)
        self.assertEqual(self.board.calls(), [])

        # One byte short of a record: refused, and removed through the shell
        # (BusyBox rm).
        self.board.write_key_file([self.board.key], size=803)
        self.assertEqual(self.board.keyed('get_filelist=true'), answer('1'))
        self.assertFalse(self.board.exists('/tmp/Info.bin'))

        self.board.write_key_file(['', '', 'NewKey7'])
        self.assertEqual(self.board.keyed('get_filelist=true'), answer('3'))
        self.assertEqual(self.board.cardkeep('key=NewKey7&get_filelist=true'), listing)
        self.assertEqual([r.command for r in self.board.requests()], [2, 2])


class QueueTest(BoardTest):
    def listing(self):
        return self.board.keyed('get_filelist=true')

    def test_concurrent_listings_each_get_the_whole_listing_or_a_4(self):
        expected = cgi_body(self.listing()).decode('utf-8', 'replace')
        self.assertTrue(expected.endswith('0'), expected)
        # The 20 clients run on the board (BusyBox wget to its own httpd).
        # From here, through QEMU's user-mode network, a connection that
        # meets a full listen queue of BusyBox httpd (9) now and then loses
        # its request bytes on the way in, and httpd answers 408 after 60 s:
        # a fault of the emulated network, not of the device.
        url = f'http://127.0.0.1/cgi-bin/cardkeep?key={self.board.key}&get_filelist=true'
        output = self.board.shell(
            'cd /tmp && rm -f listing.* && '
            f'for i in $(seq 20); do wget -q -O listing.$i {quoted(url)} & done; wait; '
            'for f in listing.*; do cat "$f"; printf "\\n--\\n"; done; rm -f listing.*')
        responses = output.split('\n--\n')[:-1]
        self.assertEqual(len(responses), 20, output)
        # The emulated board is slow: a request whose reply came after its
        # 100 ms answers 4 and prints nothing else.
        missed = responses.count('4')
        print(f'20 concurrent listings on the board: {20 - missed} answered, {missed} missed the 100 ms window')
        self.assertEqual(responses.count(expected) + missed, 20, responses)
        requests, replies = self.board.queue_depths()
        self.assertEqual(requests, 0)
        self.assertLessEqual(replies, missed)  # late replies to the requests that gave up

    def test_timed_out_round_leaves_only_what_the_next_failure_sweeps(self):
        self.board.start_simulator('--mode', 'device', '--rule', '2 late=400')
        with concurrent.futures.ThreadPoolExecutor(5) as pool:
            responses = list(pool.map(lambda _: self.listing(), range(5)))
        self.assertEqual(responses, [answer('4')] * 5)
        time.sleep(1)
        # Each request took back its own request if it was still waiting; a
        # reply that came after its requester had given up stays, unless a
        # later failure of the round swept it.
        requests, replies = self.board.queue_depths()
        print(f'after 5 timed-out listings: {requests} requests, {replies} replies waiting')
        self.assertEqual(requests, 0)
        self.assertLessEqual(replies, 5)

        # Replies for three processes that have ended, one for init (alive).
        ended = self.board.shell('for i in 1 2 3; do sh -c \'echo $$\'; done').split()
        self.board.shell(''.join(f'msgq send 1200 {pid}; ' for pid in ended) + 'msgq send 1200 1')
        self.addCleanup(self.board.run, 'msgq take 1200 1')
        self.board.start_simulator('--mode', 'device', '--rule', '2 noreply')
        self.assertEqual(self.listing(), answer('4'))
        self.assertEqual(self.board.queue_depths(), (0, 1))
        self.assertEqual(self.board.run('msgq copy 1200 0'), (0, '1 76\n'))


class MessageCopyTest(BoardTest):
    def test_kernel_copies_messages_out_by_position(self):
        # A queue of its own; the device's are left alone.
        key = '4711'
        self.addCleanup(self.board.run, f'while msgq take {key} 7 || msgq take {key} 9; do :; done')
        self.board.shell(f'msgq send {key} 7; msgq send {key} 9 10')
        self.assertEqual(self.board.run(f'msgq copy {key} 0'), (0, '7 76\n'))
        self.assertEqual(self.board.run(f'msgq copy {key} 1'), (0, '9 10\n'))
        self.assertEqual(self.board.run(f'msgq copy {key} 2'), (1, ''))
        self.assertEqual(self.board.shell(f'msgq count {key}'), '2\n')


class OnKernelFloor:
    """Put before board test classes: their tests run with the board's web
    server, and so every CGI program and command it starts, under
    kernel-floor (a 2.6.32 kernel: each newer system call fails with
    ENOSYS). Prints which calls were refused; the answers show they fell
    back."""

    launcher = ('kernel-floor', '--')

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.refused = set()
        cls.board.take_refusals()
        cls.board.start_web_server(*cls.launcher)

    @classmethod
    def tearDownClass(cls):
        cls.board.start_web_server()
        names = cls.board.call_names()
        by_program = {}
        for program, number in sorted(cls.refused):
            by_program.setdefault(program, []).append(names.get(number, str(number)))
        report(cls.board, cls.__name__, 'refused, then fell back: ' +
               '; '.join(f'{program}: {" ".join(calls)}' for program, calls in by_program.items()))
        super().tearDownClass()

    def tearDown(self):
        self.refused.update(self.board.take_refusals())
        super().tearDown()

    def test_listing_and_deletion(self):
        # The listing as the same program gives it outside the filter.
        query = f'key={self.board.key}&get_filelist=true'
        direct = self.board.shell(f'QUERY_STRING={quoted(query)} /www/cgi-bin/cardkeep')
        self.assertEqual(self.board.keyed('get_filelist=true'), CGI_STATUS + direct.encode())

        name = 'rec-floor.mp4'
        self.board.shell('echo x >/mnt/mmc/rec-floor.mp4; echo x >/mnt/mmc/rec-floor.dat')
        self.assertEqual(self.board.keyed(f'delete_file=true&file={name}'), answer('0'))
        self.assertFalse({'rec-floor.mp4', 'rec-floor.dat'} & set(self.board.card_names()))
        self.assertEqual([(r.command, r.text) for r in self.board.requests()], [(2, ''), (2, ''), (1, name)])
        # The filter is on: at least BusyBox's sh and rm, run for the
        # deletion, met it (glibc's start-up asks for rseq).
        refused = self.board.take_refusals()
        self.refused.update(refused)
        self.assertNotEqual(refused, set())


class KernelFloorTest(OnKernelFloor, RecorderTest, RestartTest, QueueTest):
    pass


class NoMessageCopyTest(OnKernelFloor, RecorderTest, RestartTest, QueueTest):
    """As KernelFloorTest, and msgrcv fails with ENOSYS whenever its flags
    hold MSG_COPY (a kernel without checkpoint/restore): the failing
    request's sweep falls back and still keeps the living client's reply."""

    launcher = ('kernel-floor', '--no-msg-copy', '--')

    def test_timed_out_round_leaves_only_what_the_next_failure_sweeps(self):
        # Without copies a failing request sweeps the reply queue only from
        # 16 messages on, taking each off and putting back those of living
        # clients: 16 replies for ended processes, one for init (alive).
        self.board.shell(DRAIN_REPLIES)
        ended = self.board.shell('for i in 1 2 3 4; do sh -c \'echo $$\'; done').split()
        self.board.shell(''.join(f'msgq send 1200 {pid}; ' for pid in ended * 4) + 'msgq send 1200 1')
        self.addCleanup(self.board.run, DRAIN_REPLIES)
        self.board.start_simulator('--mode', 'device', '--rule', '2 noreply')
        self.assertEqual(self.board.keyed('get_filelist=true'), answer('4'))
        refused = self.board.take_refusals()
        self.refused.update(refused)
        self.assertIn(('cardkeep', ARM_MSGRCV), refused)
        self.assertEqual(self.board.queue_depths(), (0, 1))
        self.assertEqual(self.board.run('msgq copy 1200 0'), (0, '1 76\n'))


class PowerCutTest(BoardTest):
    """Last of the board's tests: cuts the board's power (QEMU killed) right
    after a deletion and boots it again on the same card, five times; the
    fixture's board is the last one booted."""

    def boot_again_after_a_cut(self):
        run_board = Path(os.environ['RECORDER_SOURCE_DIR']) / 'emulation/board/run-board'
        run_dir = self.board.dir
        subprocess.run([run_board, 'cut', '--dir', run_dir], check=True, stdout=subprocess.DEVNULL)
        booted = subprocess.run(
            [run_board, 'start', '--dir', run_dir, '--image', os.environ['RECORDER_BOARD_IMAGE_DIR'],
             '--card', run_dir / 'card.img', '--key', self.board.key, '--control', '--time-limit', '900'],
            check=True, stdout=subprocess.PIPE, text=True).stdout
        report(self.board, 'boots-after-cuts', booted.strip(), append=True)
        type(self).board = Board(run_dir)

    def test_confirmed_deletion_survives_a_power_cut(self):
        # What a deletion costs on the board, the programs run by the
        # control server's shell (no network): ten of them, each on a card
        # whose earlier writes are on it.
        cost = self.board.shell(
            f'export QUERY_STRING; for i in 1 2 3 4 5 6 7 8 9 10; do '
            f'head -c 100000 /dev/zero >/mnt/mmc/rec-cost-$i.mp4; echo x >/mnt/mmc/rec-cost-$i.dat; done; sync; '
            f'read -r begin _ </proc/uptime; for i in 1 2 3 4 5 6 7 8 9 10; do '
            f'QUERY_STRING="key={self.board.key}&delete_file=true&file=rec-cost-$i.mp4" /www/cgi-bin/cardkeep '
            f'| tail -c 1; done; read -r end _ </proc/uptime; echo; echo "$begin $end"')
        digits, span = cost.splitlines()
        self.assertEqual(digits, '0' * 10)
        begin, end = (float(s) for s in span.split())
        report(self.board, 'deletion', f'a deletion on the board: {(end - begin) * 100:.0f} ms '
               '(mean of 10 run by the board\'s shell, uptime clock)')

        (self.board.dir / 'report-boots-after-cuts.txt').unlink(missing_ok=True)
        for cut in range(1, 6):
            with self.subTest(cut=cut):
                names = {f'rec-cut-{cut}.mp4', f'rec-cut-{cut}.dat'}
                self.board.shell(''.join(f'echo x >/mnt/mmc/{name}; ' for name in names) + 'sync')
                self.assertEqual(self.board.keyed(f'delete_file=true&file=rec-cut-{cut}.mp4'), answer('0'))
                self.boot_again_after_a_cut()
                self.assertEqual(names & set(self.board.card_names()), set())


class MissingCardTest(BoardTest):
    def test_card_without_a_file_system_is_not_an_empty_card(self):
        # /mnt/mmc is then the bare folder of the root file system.
        self.assertEqual(self.board.run("grep -q ' /mnt/mmc ' /proc/mounts")[0], 1)
        # The recorder's state line, then 6: the card could not be read.
        self.assertEqual(self.board.keyed('get_filelist=true'), answer('recording stop\n6'))
        self.assertEqual([r.command for r in self.board.requests()], [2])


class ReadOnlyCardTest(BoardTest):
    def test_write_protected_card_lists_and_refuses_deletion(self):
        self.assertEqual(self.board.shell('cat /sys/block/vda/ro'), '1\n')
        self.assertEqual(self.board.keyed('get_filelist=true'), answer(CARD_LISTING))
        self.board.start_simulator('--mode', 'device')

        name = 'rec-20261201-093000.mp4'
        self.assertEqual(self.board.keyed(f'delete_file=true&file={name}'), answer('8'))
        self.assertIn(name, self.board.card_names())
        self.assertEqual(self.board.requests(), [])


if __name__ == '__main__':
    unittest.main()
