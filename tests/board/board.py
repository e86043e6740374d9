"""The booted board (emulation/board/run-board) as the board tests see it.

A Board reads its run folder (RECORDER_BOARD_DIR): the forwarded port of the
board's web server, the port of its test-only control server and the key the
board booted with. Requests go over HTTP, as a client's would; what happened
on the board (card, key file, queues, the simulator's request log, the
stand-ins' call log) is read through the control server, which runs a shell
script on the board and answers its output and exit status.
"""

import os
import re
import socket
from pathlib import Path

import request_log  # the simulator's own reader of its log, on PYTHONPATH (CMakeLists.txt)

CGI_HEADER = b'Content-type: text/html\n\n'
# BusyBox httpd's status line before a CGI program's own output.
CGI_STATUS = b'HTTP/1.1 200 OK\r\n'
KEY_RECORD_SIZE = 804
KEY_SLOT_OFFSETS = (36, 292, 548)


def http(port, request, timeout=30):
    """Sends `request` (bytes) to 127.0.0.1:`port` and returns every byte
    received up to the server's close."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as connection:
        connection.sendall(request)
        received = []
        while chunk := connection.recv(65536):
            received.append(chunk)
    return b''.join(received)


def cgi_body(response):
    """What a program printed after its CGI header, from a whole response."""
    head = CGI_STATUS + CGI_HEADER
    if not response.startswith(head):
        raise AssertionError(f'not a CGI answer of BusyBox httpd: {response!r}')
    return response[len(head):]


def quoted(text):
    """`text` as one word of a shell command line."""
    return "'" + text.replace("'", "'\\''") + "'"


class ShellError(AssertionError):
    pass


class Board:
    def __init__(self, run_dir=None):
        self.dir = Path(run_dir or os.environ['RECORDER_BOARD_DIR'])
        self.port = int((self.dir / 'port').read_text())
        self.control_port = int((self.dir / 'control-port').read_text())
        self.key = (self.dir / 'key').read_text().strip()

    @property
    def url(self):
        return f'http://127.0.0.1:{self.port}/'

    def get(self, target):
        """The whole response to GET `target`, sent as HTTP/1.0 and read to
        the server's close."""
        return http(self.port, f'GET {target} HTTP/1.0\r\nHost: board\r\n\r\n'.encode())

    def cardkeep(self, query):
        return self.get('/cgi-bin/cardkeep?' + query)

    def keyed(self, query):
        """cardkeep with the board's key in front of `query`."""
        return self.cardkeep(f'key={self.key}&{query}')

    # --- the control server -------------------------------------------------

    def run(self, script):
        """(exit status, output) of `script` run by sh on the board."""
        body = script.encode()
        response = http(self.control_port,
                        b'POST /cgi-bin/run HTTP/1.0\r\nHost: board\r\n'
                        b'Content-Length: %d\r\n\r\n%s' % (len(body), body))
        head, _, output = response.partition(b'\r\n\r\n')
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'x-exit-status:'):
                return int(line.split(b':')[1]), output.decode('utf-8', 'replace')
        raise ShellError('the control server gave no exit status:\n' + response.decode('latin-1'))

    def shell(self, script):
        """The output of `script`, which must succeed on the board."""
        status, output = self.run(script)
        if status != 0:
            raise ShellError(f'on the board, exit status {status}:\n{script}\n{output}')
        return output

    def card_names(self):
        return sorted(self.shell('ls -A /mnt/mmc').splitlines())

    def exists(self, path):
        return self.run(f'test -e {quoted(path)}')[0] == 0

    def queue_depths(self):
        """Messages waiting on the request queue (1100) and the reply queue
        (1200)."""
        return tuple(int(n) for n in self.shell('msgq count 1100; msgq count 1200').split())

    def start_simulator(self, *options):
        """(Re)starts the recorder simulator on the board with the given
        recorder_sim options (e.g. '--mode', 'scripted', '--rule', '2 late=300');
        its request log starts empty."""
        self.shell('board-sim start ' + ' '.join(quoted(option) for option in options))

    def requests(self):
        """The requests the simulator has received since its start."""
        log = self.shell('cat /run/sim/requests.log')
        requests = [request_log.parse_line(line) for line in log.splitlines()]
        if None in requests:
            raise ShellError('unreadable request log:\n' + log)
        return requests

    def calls(self):
        """The stand-ins' calls so far (hostapd, aplay), one string each."""
        return self.shell('cat /run/standins/calls.log 2>/dev/null; true').splitlines()

    def clear_calls(self):
        self.shell('rm -f /run/standins/calls.log')

    def start_web_server(self, *launcher):
        """(Re)starts the board's web server (port 80), run through
        `launcher` when given (e.g. 'kernel-floor', '--')."""
        self.shell('board-httpd start ' + ' '.join(quoted(word) for word in launcher))

    def take_refusals(self):
        """(program, system call number) of each call that kernel-floor
        refused since the last look, from the kernel's audit lines; the
        kernel's log is emptied."""
        log = self.shell('dmesg -c')
        if 'backlog limit exceeded' in log or 'callbacks suppressed' in log:
            raise ShellError('the kernel dropped audit lines:\n' + log)
        return {(program, int(number))
                for program, number in re.findall(r'type=1326 .*?comm="([^"]*)".*? syscall=(\d+) ', log)}

    def call_names(self):
        """The names of the calls kernel-floor refuses, by number."""
        listed = self.shell('kernel-floor --list').split('\n')
        return {int(line.split()[0]): line.split()[1] for line in listed if line}

    def write_key_file(self, keys, size=KEY_RECORD_SIZE):
        """Writes /tmp/Info.bin: `size` bytes, zero but for `keys` in slots
        1, 2, 3, and replaces the old one at once (rename)."""
        script = f'head -c {size} /dev/zero >/tmp/Info.bin.new\n'
        for offset, key in zip(KEY_SLOT_OFFSETS, keys):
            script += f'printf %s {quoted(key)} | dd of=/tmp/Info.bin.new bs=1 seek={offset} conv=notrunc 2>/dev/null\n'
        self.shell(script + 'mv /tmp/Info.bin.new /tmp/Info.bin')
