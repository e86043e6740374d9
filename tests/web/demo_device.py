"""The demo device (emulation/demo/run-demo) as a fixture of the browser tests.

run-demo serves the control page, the programs as built and the recorder
simulator in device mode from a sandbox on 127.0.0.1. A DemoDevice starts it
on a free port with a known key and optional simulator rules, reads the
state folder from its banner, and stops it with Ctrl-C, which leaves nothing
behind. The card, the key file and the logs are plain files in the state
folder while the demo runs. A script can stand in front of cardkeep for some
requests, to give answers that the programs never give, or none at all.
"""

import os
import re
import shlex
import signal
import socket
import subprocess
import time
from pathlib import Path

import request_log  # the simulator's own reader of its log, on PYTHONPATH (CMakeLists.txt)

READY_LINE = 'Ctrl-C stops everything'


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


class DemoDevice:
    def __init__(self, source_dir, build_dir, key='PageKey42', rules=()):
        self.source_dir = Path(source_dir)
        self.build_dir = Path(build_dir)
        self.key = key
        self.rules = list(rules)
        self.process = None
        self.output = ''
        self.url = None
        self.state = None
        self.key_record = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self, attempts=5):
        for _ in range(attempts):
            port = free_port()
            if self._start_on(port):
                return
            if 'is in use' not in self.output:
                break
        raise RuntimeError('the demo did not come up:\n' + self.output)

    def _start_on(self, port):
        command = [str(self.source_dir / 'emulation/demo/run-demo'), '--build-dir', str(self.build_dir),
                   '--no-build', '--port', str(port), '--key', self.key]
        for rule in self.rules:
            command += ['--rule', rule]
        # A process group of its own, as a terminal gives it: Ctrl-C reaches all.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        lines = []
        ready = False
        deadline = time.monotonic() + 30
        for line in self.process.stdout:
            lines.append(line)
            ready = line.startswith(READY_LINE)
            if ready or time.monotonic() > deadline:
                break
        self.output = ''.join(lines)
        if not ready:
            self.stop()
            return False
        self.url = re.search(r'^Control page: (\S+)', self.output, re.M).group(1)
        self.state = Path(re.search(r'^Card: +(\S+)/mmc ', self.output, re.M).group(1))
        return True

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                rest, _ = self.process.communicate(timeout=20)
                self.output += rest or ''
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        self.process = None

    # --- the device's files -------------------------------------------------

    @property
    def card(self):
        return self.state / 'mmc'

    @property
    def www(self):
        return self.state / 'www'

    def remove_key_file(self):
        """Takes the demo's key file away, keeping its bytes for
        write_key_file."""
        key_file = self.state / 'tmp/Info.bin'
        self.key_record = key_file.read_bytes()
        key_file.unlink()

    def write_key_file(self):
        """Puts back the key file that remove_key_file took away."""
        (self.state / 'tmp/Info.bin').write_bytes(self.key_record)

    def spare_hostapd(self, count):
        """Lets hostapd survive the next `count` kill commands (the
        sandbox's survive count, which the killall stand-in reads)."""
        (self.state / 'survive').write_text(f'{count}\n')

    def intercept(self, query_part, shell):
        """Puts a script in front of cardkeep: a request whose query holds
        `query_part` is answered with the header and what the shell code
        `shell` prints, and its query is added to intercepted(); every other
        request goes to cardkeep as built."""
        log = shlex.quote(str(self.state / 'intercepted.log'))
        self._install_cardkeep(
            '#!/bin/sh\n'
            f'case "$QUERY_STRING" in *{shlex.quote(query_part)}*)\n'
            f'    echo "$QUERY_STRING" >>{log}\n'
            "    printf 'Content-type: text/html\\r\\n\\r\\n'\n"
            f'    {shell}\n'
            '    exit 0 ;;\n'
            'esac\n'
            f'exec {self._cardkeep()}\n')

    def restore_cardkeep(self):
        """Takes the script of intercept() away again."""
        self._install_cardkeep(f'#!/bin/sh\nexec {self._cardkeep()}\n')

    def lock_card(self):
        """At the next cardkeep request, mounts the card read-only inside the
        device, as a locked card is: removals from it fail from then on."""
        self._install_cardkeep(f'#!/bin/sh\nmount -o remount,bind,ro /mnt/mmc\nexec {self._cardkeep()}\n')

    def _cardkeep(self):
        return shlex.quote(str(self.build_dir / 'cardkeep/cardkeep'))

    def _install_cardkeep(self, script):
        # Renamed into place: a script still running keeps the file it reads.
        program = self.www / 'cgi-bin/cardkeep'
        fresh = program.with_name('cardkeep.new')
        fresh.write_text(script)
        fresh.chmod(0o755)
        fresh.replace(program)

    def intercepted(self):
        """The queries that the script of intercept() answered, in order."""
        path = self.state / 'intercepted.log'
        return path.read_text().splitlines() if path.exists() else []

    def calls(self):
        """The stand-in commands run so far (calls.log), one string each."""
        path = self.state / 'calls.log'
        return path.read_text().splitlines() if path.exists() else []

    def requests(self):
        """The requests the simulator received (requests.log), as tuples
        (command, text, result flag); the text's \\xNN escapes undone."""
        path = self.state / 'requests.log'
        if not path.exists():
            return []
        return [(r.command, r.text, r.result) for r in request_log.read(path)]
