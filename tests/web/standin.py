"""A stand-in device for the page tests and the page benchmark: an HTTP
server on 127.0.0.1 that serves web/ and answers the programs' queries from a
card held in memory, or with crafted answers that the programs never give
(HTTP errors, other shapes, late answers, none at all). Quicker to set up
than the demo device, and free to answer anything.
"""

import http.server
import threading
import time
import urllib.parse
from pathlib import Path

WEB = Path(__file__).resolve().parents[2] / 'web'
FAMILIES = ('rec', 'pmr', 'evt')
RECORDING = 'rec-20261213-120000.mp4'  # what "play" starts
DROP = object()  # a crafted answer: the connection closed without a response


class Answer:
    """One crafted answer: a body, an HTTP status, a delay in seconds before
    it (a long delay is no answer in the page's time)."""

    def __init__(self, body='', status=200, delay=0.0):
        self.body, self.status, self.delay = body, status, delay


class StandIn:
    def __init__(self, files=(), key='StandInKey7', extra_head=''):
        self.key = key
        self.state = 'stop'
        self.files = dict(files)  # name: size (int or digit string)
        self.crafted = {}  # command: Answer, DROP or callable(query) -> either
        self.queries = []
        self.extra_head = extra_head  # markup put before the page's script (the benchmark's)
        self.lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), self._handler())
        self.server.daemon_threads = True
        self.url = f'http://127.0.0.1:{self.server.server_port}/'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def craft(self, command, answer):
        """Answers `command` (get_filelist, delete_file, play, stop,
        format_sd, linkcycle) with `answer` from now on; None undoes it."""
        with self.lock:
            if answer is None:
                self.crafted.pop(command, None)
            else:
                self.crafted[command] = answer

    def listing(self):
        lines = [f'recording {self.state}']
        for family in FAMILIES:
            names = sorted((n for n in self.files if n.startswith(family)), reverse=True)
            lines += [f'{name},{self.files[name]}' for name in names]
        return '\n'.join(lines) + '\n0'

    def commands(self, command):
        """The queries received for `command`, in order."""
        return [q for q in self.queries if command in q]

    def _respond(self, path, query):
        self.queries.append(query)
        params = dict(pair.split('=', 1) for pair in query.split('&') if '=' in pair)
        command = 'linkcycle' if path.endswith('linkcycle') else next(
            (name for name in ('get_filelist', 'delete_file', 'format_sd', 'play', 'stop')
             if params.get(name) == 'true'), None)
        with self.lock:
            crafted = self.crafted.get(command)
        if crafted is not None:
            return crafted(query) if callable(crafted) else crafted
        if params.get('key') != self.key:
            return Answer('3')
        if command == 'linkcycle':
            return Answer('')
        if command == 'get_filelist':
            return Answer(self.listing())
        if command == 'delete_file':
            return Answer('0' if self.files.pop(params.get('file'), None) is not None else '7')
        if command == 'play':
            self.state = RECORDING
            self.files.setdefault(RECORDING, 0)
        elif command == 'stop':
            self.state = 'stop'
        elif command == 'format_sd':
            self.files.clear()
        return Answer('0' if command else '3')

    def _handler(self):
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_GET(self):
                path, _, query = self.path.partition('?')
                if path.startswith('/cgi-bin/'):
                    answer = standin._respond(path, query)
                    if answer is DROP:
                        self.close_connection = True
                        return
                    time.sleep(answer.delay)
                    self._send(answer.status, answer.body.encode('utf-8', 'surrogateescape'))
                    return
                name = urllib.parse.unquote(path.lstrip('/')) or 'index.html'
                if name not in ('index.html', 'page.css', 'page.js'):
                    self._send(404, b'not here')
                    return
                body = (WEB / name).read_bytes()
                if name == 'index.html' and standin.extra_head:
                    body = body.replace(b'<script', standin.extra_head.encode() + b'<script', 1)
                self._send(200, body, {'html': 'text/html', 'css': 'text/css',
                                       'js': 'text/javascript'}[name.rsplit('.', 1)[1]])

            def _send(self, status, body, kind='text/html'):
                try:
                    self.send_response(status)
                    self.send_header('Content-Type', kind)
                    self.send_header('Content-Length', str(len(body)))
                    self.send_header('Cache-Control', 'no-store')
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the page stopped waiting

        return Handler
