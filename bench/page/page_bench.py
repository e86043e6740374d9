"""How much work the control page (web/) does on a full card, in headless
Chromium: a card of 2,000 recordings beside the demo's five (2,005 rows),
a 360 x 740 phone screen, the demo device of the browser tests.

  list     from the listing's answer arriving (the unlock's get_filelist)
           to the list shown: every row in the list and the frame drawn;
  delete   from the deletion's answer arriving (delete_file) to its row
           gone from the list, the focus moved (off the page's body and out
           of the dialog) and the frame drawn; a row near the middle.

How it is measured. Only the page's own work counts, not the network nor the
recorder's 100 ms pause: that work is main-thread time, which Chromium adds
up per renderer in Performance.getMetrics: TaskDuration, printed as "total",
and the parts of it spent in RecalcStyleDuration ("style") and
LayoutDuration ("layout"); the rest ("other") is scripting, paint and
garbage collection. (Its ScriptDuration comes out near zero for work that
plainly runs script, such as building 2,005 rows, so it is not printed.)
Idle time between tasks, as when the page waits for a second request, is in none of
them. A few lines run in the page before its own script
(Page.addScriptToEvaluateOnNewDocument) and wrap fetch: the answer of the
request being measured is read in full, then held until released. With the
answer in hand and the page quiet (less than 5 ms of work in 200 ms), the
benchmark reads the metrics, releases the answer, waits in the page (one
check every 10 ms) until the result is on screen, then two animation frames
so that the frame holding it has had its style, layout and paint, and reads
the metrics again. The difference is the page's work on the answer. What the
same steps cost with nothing to do (read, release, wait two frames, read) is
measured as "harness" and subtracted.
Only the query interface (which request is held), the list's rows (`.files
li` with their `.name`), the key field (`#key`) and the open dialog's button
whose text begins "Delete" are relied on.

Each figure is the median of several runs; the same runs follow with the
processor slowed 4x (Emulation.setCPUThrottlingRate), about a phone's speed.
The targets (list 50 ms, delete 20 ms, at full speed) are printed beside
both series with the ratio of the total to them. It never passes or fails.

  bench/page/page_bench.sh [BUILD_DIR] [--runs N]

BUILD_DIR (default build/host) must hold the demo's programs (cardkeep,
linkcycle, devbox, devbox_standin, recorder_sim); the demo device runs in the
device sandbox on 127.0.0.1. Needs Debian's chromium, chromium-driver,
python3-selenium and busybox.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE_DIR / 'tests/web'), str(SOURCE_DIR / 'device/recorder_sim')]
from browser import Chromium  # noqa: E402  (the browser tests' own)
from demo_device import DemoDevice  # noqa: E402  (which reads the simulator's log)

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

RECORDINGS = 2000
FAMILIES = ('rec', 'pmr', 'evt')
TARGETS_MS = {'list': 50, 'delete': 20}
METRICS = (('task', 'TaskDuration'), ('style', 'RecalcStyleDuration'), ('layout', 'LayoutDuration'))
QUIET_SECONDS = 0.2  # a quiet page does less than QUIET_WORK_MS in this time
QUIET_WORK_MS = 5

# Holds the answer of the first request whose URL matches __pageBench.hold.
HOLD_ANSWERS = """
(() => {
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
    return new Response(body, {status: response.status, statusText: response.statusText,
                               headers: response.headers});
  };
  // What the benchmark waits for; defined here, where no content security
  // policy of the page applies.
  const names = () => Array.from(document.querySelectorAll('.files li .name'), (name) => name.textContent);
  bench.conditions = {
    always: () => true,
    listShown: (rows) => document.querySelectorAll('.files li').length === rows,
    // The deleted row (bench.row, named bench.name) gone, and the focus
    // neither lost to the body nor left in the dialog.
    rowGoneFocusMoved: () => {
      if (bench.row.isConnected && bench.row.querySelector('.name')?.textContent === bench.name) {
        return false;
      }
      const focus = document.activeElement;
      return Boolean(focus) && focus !== document.body && !focus.closest('dialog') &&
             !names().includes(bench.name);
    },
  };
})();
"""

# Releases the held answer (if any), waits until the condition named
# arguments[0] holds for arguments[1], then two animation frames; answers
# the milliseconds that took, or null after 20 s.
RELEASE_AND_WAIT = """
const [name, argument, done] = arguments;
const bench = window.__pageBench;
const condition = bench.conditions[name];
const started = performance.now();
if (bench.release) {
  const release = bench.release;
  bench.release = null;
  bench.held = null;
  release();
}
const check = () => {
  if (condition(argument)) {
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
  } else if (performance.now() - started > 20000) {
    done(null);
  } else {
    setTimeout(check, 10);
  }
};
check();
"""


def recording_name(i):
    return f'{FAMILIES[i % 3]}-20010101-{i:06d}.mp4'


def fill_card(card):
    for i in range(RECORDINGS):
        name = recording_name(i)
        with open(card / name, 'wb') as out:
            out.truncate(1000 + i * 997)
        (card / name.replace('.mp4', '.dat')).write_bytes(b'companion')


class PageBench:
    def __init__(self, driver, device):
        self.driver = driver
        self.device = device
        self.rows = sum(1 for name in os.listdir(device.card) if name.startswith(FAMILIES) and name.endswith('.mp4'))

    def metrics(self):
        values = {m['name']: m['value'] for m in self.driver.execute_cdp_cmd('Performance.getMetrics', {})['metrics']}
        return {label: values[name] * 1000 for label, name in METRICS}

    def hold(self, query):
        self.driver.execute_script('window.__pageBench.hold = arguments[0]', query)

    def wait_held(self):
        WebDriverWait(self.driver, 20, poll_frequency=0.01).until(
            lambda d: d.execute_script('return window.__pageBench.held'),
            'the page made no request of the kind held')
        self.wait_quiet()

    def wait_quiet(self):
        """Until the page's main thread has been idle for a while (what it
        did before the answer is not the answer's work), at most 10 s."""
        last = self.metrics()['task']
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(QUIET_SECONDS)
            now = self.metrics()['task']
            if now - last < QUIET_WORK_MS:
                return
            last = now

    def measure(self, condition, argument=None):
        """The metrics' growth while the held answer is released and the
        page brings `condition` about."""
        before = self.metrics()
        waited = self.driver.execute_async_script(RELEASE_AND_WAIT, condition, argument)
        after = self.metrics()
        if waited is None:
            raise RuntimeError('the page did not show the result within 20 s')
        return {label: after[label] - before[label] for label in before}

    def harness(self):
        self.wait_quiet()
        return self.measure('always')

    def open_login(self):
        self.driver.execute_script('sessionStorage.clear()')
        self.driver.get(self.device.url)
        WebDriverWait(self.driver, 10).until(lambda d: d.find_element(By.ID, 'key').is_displayed())

    def unlock(self):
        self.driver.find_element(By.ID, 'key').send_keys(self.device.key, Keys.ENTER)

    def list_run(self):
        self.open_login()
        self.hold('get_filelist')
        self.unlock()
        self.wait_held()
        return self.measure('listShown', self.rows)

    def delete_run(self, index):
        name = self.driver.execute_script(
            "const row = document.querySelectorAll('.files li')[arguments[0]];"
            "row.scrollIntoView({block: 'center'});"
            "window.__pageBench.row = row;"
            "return window.__pageBench.name = row.querySelector('.name').textContent", index)
        self.driver.execute_script('window.__pageBench.row.querySelector("button").click()')
        confirm = WebDriverWait(self.driver, 10).until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('dialog[open] button')]"
            ".find((b) => b.textContent.trim().startsWith('Delete'))"))
        self.hold('delete_file')
        confirm.click()
        self.wait_held()
        figures = self.measure('rowGoneFocusMoved')
        self.rows -= 1
        return figures, name

    def ready_for_deletions(self):
        self.open_login()
        self.unlock()
        WebDriverWait(self.driver, 30, poll_frequency=0.05).until(
            lambda d: d.execute_script('return window.__pageBench.conditions.listShown(arguments[0])', self.rows))
        self.wait_quiet()


def median(runs):
    return {label: statistics.median(run[label] for run in runs) for label, _ in METRICS}


def series(bench, runs):
    harness = median([bench.harness() for _ in range(runs)])
    lists = median([bench.list_run() for _ in range(runs)])
    bench.ready_for_deletions()
    deletions = []
    for run in range(runs):
        figures, _ = bench.delete_run(bench.rows // 2 - run)
        deletions.append(figures)
    net = {}
    for kind, figures in (('list', lists), ('delete', median(deletions))):
        net[kind] = {label: max(figures[label] - harness[label], 0.0) for label, _ in METRICS}
    return net, harness


def print_series(title, net, harness):
    print(f'\n{title}')
    print(f"  {'':<8}{'total':>9}{'style':>9}{'layout':>9}{'other':>9}{'target':>9}{'ratio':>8}")

    def cells(figures):
        parts = (figures['task'], figures['style'], figures['layout'],
                 figures['task'] - figures['style'] - figures['layout'])
        return ''.join(f'{part:>9.1f}' for part in parts)
    for kind, figures in net.items():
        target = TARGETS_MS[kind]
        print(f'  {kind:<8}{cells(figures)}{target:>9.0f}{figures["task"] / target:>8.2f}')
    print(f"  {'harness':<8}{cells(harness)}   (subtracted above)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('build_dir', nargs='?', default=str(SOURCE_DIR / 'build/host'))
    parser.add_argument('--runs', type=int, default=7, help='runs per figure (default 7)')
    options = parser.parse_args()

    browser = Chromium()
    driver = browser.driver
    try:
        with DemoDevice(SOURCE_DIR, options.build_dir) as device:
            fill_card(device.card)
            driver.execute_cdp_cmd('Performance.enable', {})
            driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': HOLD_ANSWERS})
            browser.set_viewport(360, 740)
            driver.get(device.url)
            bench = PageBench(driver, device)
            version = driver.capabilities.get('browserVersion', '?')
            print(f'Control page, {bench.rows} rows ({RECORDINGS} recordings beside the demo\'s), '
                  f'headless Chromium {version} at 360 x 740; main-thread work of the page in ms, '
                  f'median of {options.runs} runs')
            print('  list: the listing\'s answer to the list shown; delete: the deletion\'s answer to its row gone '
                  'and the focus moved')
            for rate in (1, 4):
                driver.execute_cdp_cmd('Emulation.setCPUThrottlingRate', {'rate': rate})
                net, harness = series(bench, options.runs)
                title = 'Processor at full speed' if rate == 1 else f'Processor slowed {rate}x (targets as at full speed)'
                print_series(title, net, harness)
                sys.stdout.flush()
    finally:
        browser.quit()


if __name__ == '__main__':
    main()
