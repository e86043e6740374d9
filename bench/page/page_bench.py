"""How long the control page (web/) takes over a full card's answers, in
headless Chromium and Firefox measured the same way: cards of 2,000 and
10,000 recordings (spread over the three families), a 360 x 740 phone
screen, the stand-in device of the browser tests (tests/web/standin.py) on
127.0.0.1.

  list     from the listing's answer handed to the page (the unlock's
           get_filelist) to the list drawn: its total written and every
           group of rows on the screen holding its rows (the page fills
           the groups off screen in the background);
  delete   from the deletion's answer (delete_file) handed to the page to
           its row gone, the focus moved off the body and out of the
           dialog, drawn; a row near the middle, every row laid out;
  open     from the listing's answer to every group of rows filled and
           laid out (in the background, after the list is shown), wall
           time.

How it is measured, in the page and alike in both browsers. A script put
before the page's own (by the stand-in) wraps fetch: the answer of the
request being measured is read in full, then held. With the answer in hand
and the page idle, the benchmark takes performance.now(), releases the
answer, and waits until the page has written its result line and the
condition above holds (checked in the task after each write, so no polling
interval is counted); that is the page's handling. Then the frame: from the
next animation frame's callback to the task after that frame's rendering,
so that the frame's style, layout and paint count but the wait for it does
not. What the same steps cost with nothing to do ("harness") is subtracted.
Relied on: the query interface, the rows (`.row` with `.name`), the result
line (`#result`), the key form, the dialog's `#confirm-ok`.

Each figure is the median of --runs runs (default 7); the targets (list 50 ms
at 2,000 and 150 ms at 10,000; delete 20 ms) are printed with the ratio of
each figure to them, and the load average of the machine before and after,
which is shared. It never passes or fails.

  bench/page/page_bench.sh [--runs N] [--browsers chromium,firefox] [--sizes 2000,10000]
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / 'tests/web'))
from browser import Chromium  # noqa: E402  (the browser tests' own)
from standin import StandIn  # noqa: E402

TARGETS_MS = {2000: {'list': 50, 'delete': 20}, 10000: {'list': 150, 'delete': 20}}
FAMILIES = ('rec', 'pmr', 'evt')

# Holds the answer of the first request whose URL holds __pageBench.hold.
HOLD_ANSWERS = """<script>
(() => {
  sessionStorage.clear();  // every load unlocks through the key form
  const fetchFromNetwork = window.fetch.bind(window);
  const bench = window.__pageBench = {hold: null, held: null, release: null};
  window.fetch = async (input, init) => {
    const response = await fetchFromNetwork(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!bench.hold || !url.includes(bench.hold)) {
      return response;
    }
    bench.hold = null;
    const body = await response.arrayBuffer();
    await new Promise((resolve) => {
      bench.release = resolve;
      bench.held = url;
    });
    return new Response(body, {status: response.status, headers: response.headers});
  };
  bench.conditions = {
    always: () => true,
    listShown: (rows) => document.getElementById('total').textContent.startsWith(`${rows} recordings`) &&
      [...document.querySelectorAll('.files:empty')].every((group) => {
        const {top, bottom} = group.getBoundingClientRect();
        return bottom <= 0 || top >= innerHeight;
      }),
    rowGone: () => {
      const focus = document.activeElement;
      return !bench.row.isConnected && Boolean(focus) && focus !== document.body && !focus.closest('dialog');
    },
  };
  // Resolves once the page has been idle for a while (at most 10 s).
  bench.idle = () => new Promise((done) => {
    const end = performance.now() + 10000;
    const check = (deadline) => (deadline.timeRemaining() > 45 || performance.now() > end ? done() :
      requestIdleCallback(check));
    requestIdleCallback(check);
  });
  // Releases the held answer, waits for the condition, then the frame:
  // resolves to [handling ms, frame ms].
  bench.measure = (name, argument) => new Promise((done) => {
    const condition = bench.conditions[name];
    const result = document.getElementById('result');
    const started = performance.now();
    let observer = null;
    const frame = (handled) => requestAnimationFrame(() => {
      const drawing = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done([handled - started, performance.now() - drawing]);
      channel.port2.postMessage(null);
    });
    const check = () => {
      if (condition(argument)) {
        observer?.disconnect();
        frame(performance.now());
        return true;
      }
      return false;
    };
    if (bench.release) {
      observer = new MutationObserver(() => setTimeout(check, 0));
      observer.observe(result, {childList: true, characterData: true, subtree: true});
      const release = bench.release;
      bench.release = bench.held = null;
      release();
    } else {
      check();
    }
  });
})();
</script>
"""


def card(recordings):
    return {f'{FAMILIES[i % 3]}-20010101-{i:06d}.mp4': 1000 + i * 997 for i in range(recordings)}


class PageBench:
    def __init__(self, browser, device, recordings):
        self.browser = browser
        self.driver = browser.driver
        self.device = device
        self.rows = recordings

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def load(self, hold=None):
        """The page afresh, unlocked; with `hold`, that request held."""
        self.driver.get(self.device.url)
        if hold:
            self.js('window.__pageBench.hold = arguments[0]', hold)
        self.js("document.getElementById('key').value = arguments[0];"
                "document.getElementById('key-form').requestSubmit()", self.device.key)

    def wait_held(self):
        deadline = time.monotonic() + 60
        while not self.js('return window.__pageBench.held'):
            if time.monotonic() > deadline:
                raise RuntimeError('the page made no request of the kind held')
            time.sleep(0.01)
        self.js('return window.__pageBench.idle()')

    def measure(self, condition, argument=None):
        handled, frame = self.js('return window.__pageBench.measure(arguments[0], arguments[1])', condition, argument)
        return handled + frame

    def harness(self):
        self.js('return window.__pageBench.idle()')
        return self.measure('always')

    def list_run(self):
        self.load(hold='get_filelist')
        self.wait_held()
        started = time.monotonic()
        shown = self.measure('listShown', self.rows)
        while self.js("return Boolean(document.querySelector('.files:not(.open)'))"):
            time.sleep(0.005)
        return shown, (time.monotonic() - started) * 1000

    def delete_run(self, index):
        self.js("const row = window.__pageBench.row = document.querySelectorAll('.row')[arguments[0]];"
                "row.scrollIntoView({block: 'center'});"
                "row.querySelector('button').click()", index)
        deadline = time.monotonic() + 10
        while not self.js("return document.getElementById('confirm').open"):
            if time.monotonic() > deadline:
                raise RuntimeError('no confirmation opened')
            time.sleep(0.01)
        self.js("window.__pageBench.hold = 'delete_file'; document.getElementById('confirm-ok').click()")
        self.wait_held()
        figure = self.measure('rowGone')
        self.rows -= 1
        return figure

    def series(self, runs):
        self.load()
        harness = statistics.median(self.harness() for _ in range(runs))
        lists = [self.list_run() for _ in range(runs)]
        self.js('return window.__pageBench.idle()')
        deletions = [self.delete_run(self.rows // 2 - run) for run in range(runs)]
        # The harness's own time varies with the machine's load: a figure
        # below it is printed as 0.
        return {'list': max(statistics.median(shown for shown, _ in lists) - harness, 0.0),
                'delete': max(statistics.median(deletions) - harness, 0.0),
                'open': statistics.median(opened for _, opened in lists), 'harness': harness}


def launch(name):
    if name == 'firefox':
        from firefox import Firefox  # needs node and the npm packages only then
        return Firefox()
    return Chromium()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--runs', type=int, default=7, help='runs per figure (default 7)')
    parser.add_argument('--browsers', default='chromium,firefox')
    parser.add_argument('--sizes', default='2000,10000')
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(',')]

    load_before = os.getloadavg()
    print(f'Control page on a full card at 360 x 740, in ms: the page\'s handling of an answer and its next '
          f'frame, median of {options.runs} runs; the harness\'s own time subtracted')
    print(f"{'browser':<10}{'recordings':>11}{'list':>9}{'target':>8}{'ratio':>7}"
          f"{'delete':>9}{'target':>8}{'ratio':>7}{'open':>9}{'harness':>9}")
    for name in options.browsers.split(','):
        browser = launch(name)
        try:
            browser.set_viewport(360, 740)
            for recordings in sizes:
                with StandIn(card(recordings), extra_head=HOLD_ANSWERS) as device:
                    figures = PageBench(browser, device, recordings).series(options.runs)
                targets = TARGETS_MS.get(recordings, TARGETS_MS[10000])
                print(f"{name:<10}{recordings:>11}"
                      f"{figures['list']:>9.1f}{targets['list']:>8}{figures['list'] / targets['list']:>7.2f}"
                      f"{figures['delete']:>9.1f}{targets['delete']:>8}{figures['delete'] / targets['delete']:>7.2f}"
                      f"{figures['open']:>9.0f}{figures['harness']:>9.1f}")
                sys.stdout.flush()
        finally:
            browser.quit()
    load_after = os.getloadavg()
    print('load average (1, 5, 15 min): before {:.2f} {:.2f} {:.2f}, after {:.2f} {:.2f} {:.2f}'.format(
        *load_before, *load_after))


if __name__ == '__main__':
    main()
