"""Reading back the simulator's request log (--log) from Python.

The format is LogLine's, described with the C++ writer and reader in
request_log.h beside this file; this is the same reader for the browser
tests, field for field (the tests find it through PYTHONPATH).
"""

import re

_LINE = re.compile(r'mtype=(-?\d+) command=(-?\d+) text="((?:[^"\\]|\\x[0-9a-fA-F]{2}|\\\\)*)" '
                   r'result=(\d+) failure=(\d+) reserved=([0-9a-fA-F]{12}) size=(\d+) body=((?:[0-9a-fA-F]{2})*)')
_ESCAPE = re.compile(r'\\x([0-9a-fA-F]{2})|\\\\')


class Request:
    """One logged request; `text` is the Text bytes with escapes (\\xNN, \\\\)
    undone."""

    def __init__(self, match):
        self.mtype = int(match.group(1))
        self.command = int(match.group(2))
        self.text = _ESCAPE.sub(lambda m: chr(int(m.group(1), 16)) if m.group(1) else '\\', match.group(3))
        self.result = int(match.group(4))
        self.failure = int(match.group(5))
        self.reserved = match.group(6)
        self.size = int(match.group(7))
        self.body = match.group(8)


def parse_line(line):
    """The Request of one line (without its line end), or None unless the
    whole line has the logged shape."""
    match = _LINE.fullmatch(line)
    if not match or len(match.group(8)) != 2 * int(match.group(7)):
        return None
    return Request(match)


def read(path):
    """Every request of the log at `path`, in arrival order; a line of any
    other shape raises ValueError."""
    requests = []
    with open(path, encoding='latin-1') as log:
        for line in log.read().splitlines():
            request = parse_line(line)
            if request is None:
                raise ValueError('unreadable request log line: ' + line)
            requests.append(request)
    return requests
