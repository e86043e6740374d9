"""The control page (web/) in headless Chromium or Firefox against the demo
device: the real BusyBox httpd, the programs as built and the recorder
simulator, in the device sandbox. Each test starts its own device; what the
page shows is compared with the card, the simulator's request log and the
stand-ins' call log. Screenshots at 360 and 1280 pixels go to
RECORDER_SCREENSHOT_DIR.
"""

import datetime
import os
import shlex
import unittest
from pathlib import Path

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from browser import launch_browser
from demo_device import DemoDevice
from standin import DROP, RECORDING, Answer, StandIn

SOURCE_DIR = Path(os.environ['RECORDER_SOURCE_DIR'])
BUILD_DIR = Path(os.environ['RECORDER_BUILD_DIR'])
SCREENSHOT_DIR = Path(os.environ.get('RECORDER_SCREENSHOT_DIR', BUILD_DIR / 'tests/web/screenshots'))
AXE = Path(os.environ.get('RECORDER_AXE', Path(__file__).resolve().parent / 'node_modules/axe-core/axe.min.js'))

FAMILIES = (b'rec', b'pmr', b'evt')
SAMPLE = 'rec-20261201-093000.mp4'  # one of the demo card's recordings

# Names a card may hold that must stay text on the page. Names with '<' or
# '>' never reach it: cardkeep leaves them out of the listing.
HOSTILE_NAMES = (
    b'rec-&lt;img src=x onerror=alert(1)&gt;.mp4',
    b'rec" onmouseover="alert(2)" x=".mp4',
    b'rec-a,b,12.mp4',
    b'rec-\'single\'"double".mp4',
    b'rec-&lt;b&gt;&amp;.mp4',
    b'evt-caf\xc3\xa9-\xff\xfe.mp4',
    b'pmr-' + b'x' * 247 + b'.mp4',
)


def plain(text):
    """Text of the page without the marks that isolate names in sentences."""
    return text.replace('\u2068', '').replace('\u2069', '')


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


class PageTest(unittest.TestCase):
    """One browser per class (RECORDER_BROWSER), one demo device per test."""

    @classmethod
    def setUpClass(cls):
        cls.browser = launch_browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def start_device(self, rules=()):
        device = DemoDevice(SOURCE_DIR, BUILD_DIR, rules=rules)
        device.start()
        self.addCleanup(device.stop)
        self.device = device
        self.open_page()
        return device

    def open_page(self):
        """Loads the device's page in a tab of its own, so that no
        sessionStorage entry is carried over should a port come round again."""
        previous = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        tab = self.driver.current_window_handle
        self.driver.switch_to.window(previous)
        self.driver.close()
        self.driver.switch_to.window(tab)
        self.driver.get(self.device.url)

    def setUp(self):
        self.start_device()

    # --- driving the page ---------------------------------------------------

    def element(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def result(self):
        """The result line once no request is in flight (its text then no
        longer ends in an ellipsis, as "Working…" does), as plain text."""
        def settled(driver):
            text = driver.execute_script("return document.getElementById('result').textContent")
            return text if text and not text.endswith('…') else None
        return plain(WebDriverWait(self.driver, 40).until(settled))

    def click(self, button):
        """Clicks and returns the result line it leads to. The line is marked
        as pending first: the page starts its request only after the click
        has returned."""
        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        button.click()
        return self.result()

    def unlock(self, key=None):
        field = self.element('#key')
        field.clear()
        field.send_keys(self.device.key if key is None else key)
        return self.click(self.element('#key-form button[type=submit]'))

    def open_confirmation(self, button):
        button.click()
        WebDriverWait(self.driver, 5).until(lambda d: self.element('#confirm').get_attribute('open') is not None)
        return self.element('#confirm').text

    def confirm(self, button, accept=True):
        """Clicks `button` and answers the confirmation; returns its text."""
        text = self.open_confirmation(button)
        if accept:
            self.click(self.element('#confirm-ok'))
        else:
            self.element('#confirm-cancel').click()
        return text

    def delete_button(self, name):
        self.rows_filled()
        return self.driver.execute_script(
            "return [...document.querySelectorAll('.row')]"
            ".find(row => row.querySelector('.name').textContent === arguments[0])"
            "?.querySelector('button')", name)

    def rows_filled(self):
        """Waits for the groups of rows that the page fills in the background."""
        WebDriverWait(self.driver, 30).until(lambda d: d.execute_script("return !document.querySelector('.files:empty')"))

    def listed(self):
        """(family, name, exact size) of every row, in page order."""
        self.rows_filled()
        return [tuple(row) for row in self.driver.execute_script(
            "return [...document.querySelectorAll('.family')].flatMap(family =>"
            "  [...family.querySelectorAll('[role=listitem]')].map(row => [family.querySelector('h3').firstChild"
            "    .textContent, row.querySelector('.name').textContent, row.querySelector('.size').title]))")]

    def hurry(self, factor):
        """Makes the page's timers run `factor` times as fast, so that its
        waits of seconds take a fraction of that."""
        self.driver.execute_script(
            "const factor = arguments[0], later = window.setTimeout;"
            "window.setTimeout = (run, ms, ...rest) => later(run, (ms || 0) / factor, ...rest)", factor)

    def focused(self):
        """The focused element's label, text or id."""
        return self.driver.execute_script(
            "const e = document.activeElement;"
            "return e.getAttribute('aria-label') || e.textContent.trim() || e.id")

    def press(self, *keys):
        """Keys pressed on the focused element."""
        self.driver.switch_to.active_element.send_keys(*keys)

    def tone(self):
        return self.element('#result').get_attribute('class').split()[-1]

    def visible(self, selector):
        return self.element(selector).is_displayed()

    def assert_no_alert(self):
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    # --- the card -----------------------------------------------------------

    def card_names(self):
        return sorted(os.listdir(os.fsencode(self.device.card)))

    def expected_listing(self):
        """The listing as the card holds it, worked out here from the files:
        each family's names ending in mp4, in descending byte order."""
        names = self.card_names()
        rows = []
        for family in FAMILIES:
            matching = (n for n in names
                        if n.startswith(family) and n.endswith(b'mp4') and b'<' not in n and b'>' not in n)
            for name in sorted(matching, reverse=True):
                size = os.stat(os.path.join(os.fsencode(self.device.card), name)).st_size
                rows.append((family.decode(), name.decode('utf-8', 'replace'), f'{size} bytes'))
        return rows


class KeyEntryTest(PageTest):
    def test_wrong_key_is_refused_then_the_right_one_accepted(self):
        self.assertIn('refused the key', self.unlock('wrong'))
        self.assertTrue(self.visible('#login'))
        self.assertFalse(self.visible('#app'))
        self.assertIn('cannot be sent', self.unlock('two&keys'))
        self.assertEqual(self.device.requests(), [])

        self.assertEqual(self.unlock(), 'Key accepted.')
        self.assertTrue(self.visible('#app'))
        self.assertFalse(self.visible('#login'))
        # Kept in this tab's sessionStorage only; in no URL and nowhere on the page.
        self.assertEqual(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'), self.device.key)
        self.assertEqual(self.driver.execute_script('return localStorage.length'), 0)
        self.assertNotIn(self.device.key, self.driver.current_url)
        self.assertNotIn(self.device.key, self.driver.page_source)

        self.driver.refresh()  # the tab keeps the key
        self.result()
        self.assertTrue(self.visible('#app'))

    def test_missing_key_file_is_reported_and_the_key_asked_again(self):
        self.unlock()
        self.device.remove_key_file()
        self.assertIn('no usable access key file', self.click(self.element('#refresh')))
        self.assertTrue(self.visible('#login'))
        self.assertIsNone(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'))

        self.device.write_key_file()
        self.assertEqual(self.unlock(), 'Key accepted.')

    def test_forget_key_hides_the_next_key_and_the_list(self):
        self.element('#show-key').click()
        self.unlock()
        self.assertTrue(self.listed())
        self.element('#forget').click()
        self.assertTrue(self.visible('#login'))
        self.assertFalse(self.driver.execute_script("return document.getElementById('show-key').checked"))
        self.assertEqual(self.element('#key').get_attribute('type'), 'password')
        self.assertEqual(self.listed(), [])


class CardTest(PageTest):
    SIZES = {  # name: (bytes, as the page shows them)
        b'evt-size-1.mp4': (0, '0 B'),
        b'evt-size-2.mp4': (999, '999 B'),
        b'evt-size-3.mp4': (1000, '1.0 kB'),
        b'evt-size-4.mp4': (999_999, '1.0 MB'),
        b'evt-size-5.mp4': (123_456_789, '123 MB'),
        b'evt-size-6.mp4': (5_000_000_000, '5.0 GB'),  # sparse
    }

    def setUp(self):
        super().setUp()
        card = os.fsencode(self.device.card)
        for name in HOSTILE_NAMES:
            with open(os.path.join(card, name), 'wb') as out:
                out.write(b'x' * 10)
        for name, (size, _) in self.SIZES.items():
            with open(os.path.join(card, name), 'wb') as out:
                out.truncate(size)
        for name in (b'rec-a.dat', b'REC-b.mp4', b'rec-c.mp4.tmp', b'notes.txt',  # never listed
                     b'rec<img src=x onerror=alert(1)>.mp4', b'rec"><svg onload=alert(2)>.mp4'):
            open(os.path.join(card, name), 'wb').close()

    def test_listing_matches_the_card(self):
        self.unlock()
        expected = self.expected_listing()
        self.assertEqual(self.listed(), expected)
        self.assertTrue(self.element('#total').text.startswith(f'{len(expected)} recordings, '))
        for name, (_, shown) in self.SIZES.items():
            with self.subTest(name=name):
                self.assertEqual(self.delete_button(name.decode()).find_element(By.XPATH, '..')
                                 .find_element(By.CSS_SELECTOR, '.size').text, shown)

    def test_hostile_names_render_as_text(self):
        self.unlock()
        self.assert_no_alert()
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('img, svg, iframe, object, embed, [onerror], [onload]').length"), 0)
        self.assertEqual(len(self.driver.find_elements(By.TAG_NAME, 'script')), 1)
        shown = [name for _, name, _ in self.listed()]
        for name in HOSTILE_NAMES:
            text = name.decode('utf-8', 'replace')
            with self.subTest(name=text):
                self.assertEqual(shown.count(text), 1)
                # cardkeep refuses to delete such a name: the page does not offer it.
                self.assertIsNone(self.delete_button(text))

    def test_names_cannot_reorder_or_hide_what_follows(self):
        self.device.stop()
        # The recorder names a recording whose name holds a right-to-left override and a tab.
        self.start_device(['2 state=/mnt/mmc/rec-\\xe2\\x80\\xae\\x09gnp.mp4'])
        card = os.fsencode(self.device.card)
        for name in (b'rec-\xe2\x80\xaegnp.mp4', b'evt-next\xc2\x85line.mp4', b'pmr-\xd7\xa9\xd7\x9c.mp4'):
            open(os.path.join(card, name), 'wb').close()
        self.unlock()
        shown = {'rec-[U+202E]gnp.mp4', 'evt-next[U+0085]line.mp4', 'pmr-\u05e9\u05dc.mp4'}
        self.assertEqual(shown - {name for _, name, _ in self.listed()}, set())
        self.assertEqual(self.element('#state').text, 'Recording rec-[U+202E]\u2409gnp.mp4')
        # Each name is isolated from the text around it.
        self.assertEqual(self.driver.execute_script(
            "return [...document.querySelectorAll('.name')].filter(e => getComputedStyle(e).unicodeBidi !== 'isolate')"
            ".length"), 0)

    def test_page_is_self_contained_and_fits_a_phone(self):
        self.unlock()
        self.click(self.element('#start'))
        # Every resource came from the device, and the page is at most 32 KiB.
        entries = self.driver.execute_script(
            "return [performance.getEntriesByType('navigation')[0], ...performance.getEntriesByType('resource')]"
            ".map(e => [e.name, e.decodedBodySize])")
        origin = self.device.url.rstrip('/')
        self.assertEqual([name for name, _ in entries if not name.startswith(origin + '/')], [])
        page = sum(size for name, size in entries if '/cgi-bin/' not in name)
        self.assertLessEqual(page, 32 * 1024)

        for width in (360, 1280):
            self.browser.screenshot(str(SCREENSHOT_DIR / f'page-{width}.png'), width)
        self.browser.set_viewport(360, 740)
        self.addCleanup(self.browser.reset_viewport)
        # The layout settles a frame after the resize.
        WebDriverWait(self.driver, 5).until(
            lambda driver: driver.execute_script('return document.documentElement.scrollWidth') <= 360)


class ActionTest(PageTest):
    def test_delete_removes_exactly_the_file_and_its_companion(self):
        self.unlock()
        before = set(self.card_names())
        text = self.confirm(self.delete_button(SAMPLE), accept=False)
        self.assertIn(SAMPLE, text)
        self.assertIn(SAMPLE.replace('.mp4', '.dat'), text)
        self.assertEqual(set(self.card_names()), before)
        self.assertNotIn(1, [command for command, _, _ in self.device.requests()])

        self.confirm(self.delete_button(SAMPLE))
        self.assertEqual(self.result(), f'Deleted {SAMPLE}.')
        gone = {SAMPLE.encode(), SAMPLE.replace('.mp4', '.dat').encode()}
        self.assertEqual(set(self.card_names()), before - gone)
        self.assertIn((1, SAMPLE, 0), self.device.requests())
        self.assertEqual(self.listed(), self.expected_listing())
        self.assertIsNone(self.delete_button(SAMPLE))

    def test_keyboard_alone_reaches_and_runs_the_actions(self):
        def press(*keys):
            self.driver.switch_to.active_element.send_keys(*keys)

        self.element('#key').send_keys(self.device.key, Keys.ENTER)
        self.result()
        order = []
        for _ in range(9):
            press(Keys.TAB)
            order.append(self.focused())
        # Stop is disabled while idle and so left out; the device's actions
        # come before the recordings, however many there are.
        self.assertEqual(order, ['Start recording', 'with-clock', 'Format card…', 'Restart access point…',
                                 'Refresh list', 'rec (2)', 'pmr (1)', 'evt (2)', 'Delete rec-20261201-093000.mp4'])

        self.driver.execute_script("arguments[0].focus(); document.getElementById('result').textContent = '…'",
                                   self.element('#refresh'))
        press(Keys.ENTER)
        self.assertEqual(self.result(), 'List updated.')
        self.assertEqual(self.focused(), 'Refresh list')

        self.driver.execute_script('arguments[0].focus()', self.delete_button(SAMPLE))
        press(Keys.ENTER)
        self.assertEqual(self.focused(), 'Cancel')  # Enter alone loses nothing
        press(Keys.ENTER)
        self.assertIsNotNone(self.delete_button(SAMPLE))
        self.assertIn(SAMPLE.encode(), self.card_names())
        self.assertEqual(self.focused(), f'Delete {SAMPLE}')
        press(Keys.ENTER)  # Escape cancels too
        press(Keys.ESCAPE)
        self.assertFalse(self.visible('#confirm'))
        self.assertEqual(self.focused(), f'Delete {SAMPLE}')

        press(Keys.ENTER)
        # Tab and Shift+Tab stay within the dialog.
        press(Keys.SHIFT, Keys.TAB)
        self.assertEqual(self.focused(), 'Delete recording')
        press(Keys.TAB)
        press(Keys.TAB)
        self.assertEqual(self.focused(), 'Delete recording')
        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        press(Keys.ENTER)
        self.assertEqual(self.result(), f'Deleted {SAMPLE}.')
        self.assertNotIn(SAMPLE.encode(), self.card_names())
        # The row is gone; the next one has the focus.
        self.assertEqual(self.focused(), 'Delete rec-20261201-080000.mp4')

    def test_start_and_stop_show_the_state(self):
        self.unlock()
        self.assertEqual(self.element('#state').text, 'Idle')
        self.assertEqual(self.click(self.element('#start')), 'Recording started.')
        state = self.element('#state').text
        self.assertRegex(state, r'^Recording rec-\d{8}-\d{6}\.mp4$')
        recording = state.split(' ', 1)[1]
        self.assertEqual(self.element('.row.live .name').text, recording)
        self.assertFalse(self.element('#start').is_enabled())

        self.assertEqual(self.click(self.element('#stop')), 'Recording stopped.')
        self.assertEqual(self.element('#state').text, 'Idle')
        self.assertEqual([request for request in self.device.requests() if request[0] == 8],
                         [(8, '', 1), (8, '', 0)])

    def test_dialogs_say_that_recording_stops(self):
        self.unlock()
        warning = 'is being recorded: recording stops.'
        self.assertNotIn(warning, self.open_confirmation(self.element('#format')))
        self.element('#confirm-cancel').click()
        self.click(self.element('#start'))
        recording = self.element('.row.live .name').text
        for button in (self.delete_button(recording), self.element('#format')):
            self.assertIn(f'{recording} {warning}', plain(self.open_confirmation(button)))
            self.element('#confirm-cancel').click()
        self.assertNotIn(warning, self.open_confirmation(self.delete_button(SAMPLE)))
        self.element('#confirm-cancel').click()

    def test_format_sets_the_clock_to_the_browsers_time_first(self):
        # A zone far from the machine's, with a 45-minute offset: a page that
        # sent UTC or the machine's time would be off by hours.
        self.browser.set_time_zone('Asia/Kathmandu')
        self.addCleanup(self.browser.set_time_zone, '')
        offset = datetime.timedelta(hours=5, minutes=45)
        self.unlock()
        count = len(self.expected_listing())
        self.assertIn(f'{count} recordings in the list', self.open_confirmation(self.element('#format')))
        earliest = utc_now().replace(microsecond=0) + offset
        self.assertTrue(self.click(self.element('#confirm-ok')).endswith('card formatted.'))
        latest = utc_now() + offset

        requests = self.device.requests()
        self.assertEqual([command for command, _, _ in requests[-3:]], [5, 7, 2])
        sent = datetime.datetime.strptime(requests[-3][1], '%Y%m%d-%H%M%S')
        self.assertTrue(earliest <= sent <= latest, f'{sent} not within {earliest} .. {latest}')
        self.assertEqual(self.card_names(), [])
        self.assertEqual(self.listed(), [])


class FailureTest(PageTest):
    def setUp(self):
        pass  # each case starts its own device

    def delete_sample(self):
        self.confirm(self.delete_button(SAMPLE))
        return self.result()

    def format_card(self):
        self.confirm(self.element('#format'))
        return self.result()

    def test_each_failure_digit_shows_its_sentence(self):
        cases = [  # simulator rules, what the page does, the sentence's mark[, its tone when not error]
            (['2 noreply'], None, 'the recorder did not answer in time'),  # 4 on the list
            (['2 failure'], None, 'the recorder refused to report its state'),  # 5
            (['8 failure'], lambda: self.click(self.element('#start')), 'The recorder could not start recording.'),
            (['1 result'], self.delete_sample, f'{SAMPLE} is no longer on the card.'),  # 7
            # cardkeep removes the files before the recorder hears of it.
            (['1 failure'], self.delete_sample,
             'The device could not delete the file: the card may be write-protected or damaged. '
             f'The list no longer shows {SAMPLE}.'),  # 8
            (['1 noreply'], self.delete_sample,
             f'{SAMPLE} is no longer on the card; the recorder did not confirm the deletion.', 'warn'),  # 4
            # The recorder starts, but its reply comes after cardkeep has looked: 4.
            (['8 late=300'], lambda: self.click(self.element('#start')),
             'The recorder did not confirm in time. The state now shows recording rec-'),
            (['5 result=0'], self.format_card, 'The device clock could not be set, so the card was not formatted.'),
            (['7 failure'], self.format_card, 'The recorder could not format the card.'),  # 8
        ]
        for rules, action, sentence, *tone in cases:
            with self.subTest(rules=rules):
                self.start_device(rules)
                message = self.unlock()
                if action:
                    message = action()
                self.assertIn(sentence, message)
                self.assertEqual(self.tone(), tone[0] if tone else 'error')
                self.device.stop()

    def test_answers_of_another_shape_are_unexpected(self):
        self.start_device()
        self.unlock()
        cases = [  # the request it answers, the body, how the page shows it
            ('play=true', 'garbage0', '"garbage0"'),
            ('play=true', '00', '"00"'),
            ('play=true', '', 'an empty answer'),
            ('play=true', '0\\nextra', '"0\u240aextra"'),
            ('play=true', 'note\\n0', '"note\u240a0"'),
            ('get_filelist', 'rec-a.mp4,5\\n0', '"rec-a.mp4,5\u240a0"'),  # no state line
            ('get_filelist', 'recording null\\n0\\n', '"recording null\u240a0\u240a"'),
        ]
        before = self.listed()
        for query, body, shown in cases:
            with self.subTest(body=body):
                self.device.intercept(query, f'printf {shlex.quote(body)}')
                message = self.click(self.element('#start' if query == 'play=true' else '#refresh'))
                self.assertIn(shown, message)
                self.assertIn('error', self.element('#result').get_attribute('class'))
                # The list not read again after a command, and kept, marked as
                # possibly out of date.
                if query == 'play=true':
                    self.assertIn('Whether the command was carried out is not known.', message)
                self.assertIn('Refresh list', message)
                self.assertEqual(self.element('#state').text, 'Unknown: the last request did not say.')
                self.assertEqual(self.listed(), before)
                self.assertIn('stale', self.element('#files-panel').get_attribute('class'))

    def test_a_command_without_answer_is_one_wait(self):
        self.start_device()
        self.unlock()
        listings = len([r for r in self.device.requests() if r[0] == 2])
        self.device.intercept('play=true', '/bin/sleep 30')
        self.hurry(10)
        message = self.click(self.element('#start'))
        self.assertTrue(message.startswith('The device did not answer in time (this page waits 15 seconds '
                                           'for an action).'), message)
        self.assertIn('Whether the command was carried out is not known', message)
        # The list is not read after the time is up.
        self.assertEqual(len(self.device.intercepted()), 1)
        self.assertEqual(len([r for r in self.device.requests() if r[0] == 2]), listings)
        self.assertEqual(self.element('#state').text, 'Unknown: the last request did not say.')

    def test_a_deletion_the_card_refuses_keeps_its_row(self):
        self.start_device()
        self.unlock()
        self.device.lock_card()
        self.assertEqual(self.delete_sample(), 'The device could not delete the file: the card may be write-protected '
                                               f'or damaged. The list still shows {SAMPLE}.')
        self.assertIn(SAMPLE.encode(), self.card_names())
        self.assertEqual(self.listed(), self.expected_listing())
        self.assertEqual(self.focused(), f'Delete {SAMPLE}')
        self.assertNotIn(1, [command for command, _, _ in self.device.requests()])

    def test_deleting_a_file_already_gone_sends_nothing(self):
        self.start_device()
        self.unlock()
        for name in (SAMPLE, SAMPLE.replace('.mp4', '.dat')):
            (self.device.card / name).unlink()
        self.assertEqual(self.delete_sample(), f'{SAMPLE} is no longer on the card.')
        self.assertNotIn(1, [command for command, _, _ in self.device.requests()])

    def test_answers_that_are_not_results_are_never_success(self):
        self.start_device()
        self.unlock()
        program = self.device.www / 'cgi-bin/cardkeep'
        program.write_text('#!/bin/sh\nprintf "Content-type: text/html\\n\\n<h1>Server busy</h1>"\n')
        self.assertIn('an answer this page does not know: "<h1>Server busy</h1>"', self.click(self.element('#start')))

        program.unlink()
        self.assertIn('HTTP 404', self.click(self.element('#start')))

        shown = self.listed()
        self.device.stop()
        self.assertIn('could not be reached', self.click(self.element('#refresh')))
        self.assertIn('error', self.element('#result').get_attribute('class'))
        self.assertEqual(self.listed(), shown)


class RestartTest(PageTest):
    def restart(self, hurry):
        """Confirms a restart, with the page's timers `hurry` times as fast."""
        self.hurry(hurry)
        self.calls_before = len(self.device.calls())
        self.open_confirmation(self.element('#restart'))
        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        self.element('#confirm-ok').click()

    def test_the_device_answers_again(self):
        self.unlock()
        # The connection drops: state requests get no answer until it is back.
        self.device.intercept('get_filelist', '/bin/sleep 30')
        self.restart(5)
        WebDriverWait(self.driver, 30).until(lambda _: len(self.device.intercepted()) >= 2)
        self.device.restore_cardkeep()
        message = self.result()
        self.assertTrue(message.startswith('The device was asked to restart its access point; it does not '
                                           'report whether that worked.'), message)
        self.assertTrue(message.endswith(' The device answers again.'), message)
        self.assertEqual(self.listed(), self.expected_listing())
        self.assertEqual(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'), self.device.key)
        self.assertEqual(self.device.calls()[self.calls_before:], [
            'killall -9 hostapd',
            'sleep 1',
            'hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B',
            'sleep 1',
            'aplay /opt/devo/g.wav',
        ])

    def test_the_device_does_not_come_back(self):
        # hostapd goes only at the last kill, too late: it is not started
        # again, and the device stays out of reach.
        self.unlock()
        self.device.spare_hostapd(10)
        self.device.intercept('get_filelist', '/bin/sleep 30')
        self.restart(10)  # 90 seconds in 9
        message = self.result()
        self.assertIn('a row of tones when it could not restart it', message)
        self.assertIn('The device has not answered for 90 seconds.', message)
        self.assertIn('error', self.element('#result').get_attribute('class'))
        self.assertGreater(len(self.device.intercepted()), 2)
        self.assertEqual(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'), self.device.key)
        calls = self.device.calls()[self.calls_before:]
        self.assertEqual(calls.count('aplay /opt/devo/bbb.wav'), 11)
        self.assertNotIn('hostapd /opt/tarn-util/wifi/rtl_hostapd.conf -B', calls)


class FullCardTest(PageTest):
    """The demo card with 2,000 recordings more."""

    def setUp(self):
        super().setUp()
        for number in range(2000):
            (self.device.card / f'rec-bulk-{number:04}.mp4').write_bytes(b'x' * number)
        self.unlock()

    def test_deletion_keeps_the_place(self):
        self.assertEqual(len(self.listed()), 2005)
        # The device's actions are not below the recordings.
        self.assertEqual(self.driver.execute_script(
            "const top = (id) => document.getElementById(id).getBoundingClientRect().top;"
            "return top('format') < top('families') && top('restart') < top('families')"), True)

        # The next row takes the deleted one's place on the screen, and the focus.
        where = "return arguments[0].getBoundingClientRect().top"
        button = self.delete_button('rec-bulk-1000.mp4')
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        top = self.driver.execute_script(where, button)
        self.confirm(button)
        self.assertEqual(self.result(), 'Deleted rec-bulk-1000.mp4.')
        self.assertEqual(self.focused(), 'Delete rec-bulk-0999.mp4')
        self.assertAlmostEqual(self.driver.execute_script(where, self.driver.switch_to.active_element), top, delta=2)
        self.assertNotIn(b'rec-bulk-1000.mp4', self.card_names())
        self.assertEqual(self.listed(), self.expected_listing())
        self.assertTrue(self.element('#total').text.startswith('2004 recordings, '))

        # The last of its family: the family's heading takes the focus.
        self.confirm(self.delete_button('pmr-20261130-171500.mp4'))
        self.assertEqual(self.focused(), 'pmr · none')


class StandInTest(PageTest):
    """The page against the stand-in device (standin.py): a card held in
    memory, and crafted answers that the programs never give."""

    FILES = {'rec-b.mp4': 2000, 'rec-a.b.mp4': 1000, 'pmr-3.mp4': 30, 'pmr-2.mp4': 20, 'pmr-1.mp4': 10,
             'evt-1.mp4': 5}

    def setUp(self):
        self.start_device()

    def start_device(self, files=None):
        self.device = StandIn(self.FILES if files is None else files)
        self.device.start()
        self.addCleanup(self.device.stop)
        self.open_page()
        return self.device

    def refresh(self, body):
        """The list read again, answered with `body`; the result line."""
        self.device.craft('get_filelist', Answer(body))
        return self.click(self.element('#refresh'))

    def enabled(self):
        return [id for id in ('start', 'stop') if self.element(f'#{id}').is_enabled()]


class CraftedAnswerTest(StandInTest):
    def test_a_key_is_kept_only_when_the_device_checked_it(self):
        unchecked = [  # the listing's answer, the end of the sentence
            (Answer('', 502), 'it answered with an error (HTTP 502).'),
            (Answer('', 500), 'it answered with an error (HTTP 500).'),
            (Answer(''), 'it gave an empty answer.'),
            (Answer('<html>Busy</html>'), 'it gave an answer this page does not know: "<html>Busy</html>".'),
            (Answer('7'), 'it gave an answer this page does not know: "7".'),
            (DROP, 'it could not be reached (network error).'),
            (Answer('', delay=30), 'it did not answer in time (this page waits 60 seconds for the list).'),
        ]
        for answer, end in unchecked:
            with self.subTest(end=end):
                self.open_page()
                self.hurry(20)
                self.device.craft('get_filelist', answer)
                message = self.unlock('not-the-key')
                self.assertTrue(message.startswith(f'The device could not check the key: {end}'), message)
                self.assertTrue(self.visible('#login'))
                self.assertFalse(self.visible('#app'))
                self.assertIsNone(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'))
        # Digits that come only after the key matched, and a partial listing.
        for body in ('4', '5', 'recording stop\nrec-a.mp4,5\n6'):
            with self.subTest(body=body):
                self.open_page()
                self.device.craft('get_filelist', Answer(body))
                self.unlock()
                self.assertTrue(self.visible('#app'))
                self.assertEqual(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'),
                                 self.device.key)

    def test_focus_after_start_and_stop_by_keyboard(self):
        self.unlock()
        self.press(Keys.TAB)
        self.assertEqual(self.focused(), 'Start recording')
        for sentence, focus in (('Recording started.', 'Stop recording'), ('Recording stopped.', 'Start recording')):
            self.driver.execute_script("document.getElementById('result').textContent = '…'")
            self.press(Keys.ENTER)
            self.assertEqual(self.result(), sentence)
            self.assertEqual(self.focused(), focus)
        # An error: the focus stays on the button pressed.
        self.device.craft('play', Answer('8'))
        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        self.press(Keys.ENTER)
        self.assertEqual(self.result(), 'The recorder could not start recording. The state now shows no recording.')
        self.assertEqual(self.focused(), 'Start recording')

    def test_sentences_agree_with_the_state_read_after_them(self):
        self.unlock()
        device = self.device

        def gone(name, digit):  # the files removed, then `digit`
            return lambda query: (device.files.pop(name, None), Answer(digit))[1]
        cases = [  # command, crafted answer, button or row, sentence, tone, Start and Stop enabled
            ('play', Answer('0'), '#start',
             'The device answered that recording started, but it now reports no recording.', 'warn',
             ['start', 'stop']),
            ('delete_file', gone('pmr-2.mp4', '4'), 'pmr-2.mp4',
             'pmr-2.mp4 is no longer on the card; the recorder did not confirm the deletion.', 'warn', ['start']),
            ('delete_file', Answer('8'), 'pmr-3.mp4', 'The device could not delete the file: the card may be '
             'write-protected or damaged. The list still shows pmr-3.mp4.', 'error', ['start']),
        ]
        for command, answer, target, sentence, tone, enabled in cases:
            with self.subTest(sentence=sentence):
                device.craft(command, answer)
                if target.startswith('#'):
                    message = self.click(self.element(target))
                else:
                    self.confirm(self.delete_button(target))
                    message = self.result()
                self.assertEqual(message, sentence)
                self.assertEqual(self.tone(), tone)
                self.assertEqual(self.enabled(), enabled)
                device.craft(command, None)
        # Recording, then a stop answered 0 that the state contradicts.
        self.click(self.element('#start'))
        device.craft('stop', Answer('0'))
        self.assertEqual(self.click(self.element('#stop')),
                         f'The device answered that recording stopped, but it now reports recording {RECORDING}.')
        self.assertEqual(self.enabled(), ['start', 'stop'])

    def test_no_answer_keeps_the_list_the_place_and_the_focus(self):
        self.start_device({f'rec-{n:04}.mp4': n for n in range(400)})
        self.unlock()
        listed = self.listed()
        cases = [  # the deletion's answer, the listing's after it, the sentence's mark
            (Answer('', delay=30), None, 'The device did not answer in time'),
            (Answer('', 500), None, 'The device answered with an error (HTTP 500).'),
            (Answer('8'), Answer('', 502),
             'The list was not read again: The device answered with an error (HTTP 502).'),
        ]
        self.hurry(5)
        for delete, listing, mark in cases:
            with self.subTest(mark=mark):
                self.device.craft('delete_file', delete)
                self.device.craft('get_filelist', listing)
                button = self.delete_button('rec-0200.mp4')
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
                where = 'return arguments[0].getBoundingClientRect().top'
                top = self.driver.execute_script(where, button)
                self.confirm(button)
                message = self.result()
                self.assertIn(mark, message)
                self.assertIn('The list shown may be out of date: choose Refresh list to read it again.', message)
                self.assertEqual(self.listed(), listed)
                self.assertIn('stale', self.element('#files-panel').get_attribute('class'))
                self.assertEqual(self.focused(), 'Delete rec-0200.mp4')
                self.assertAlmostEqual(self.driver.execute_script(where, button), top, delta=2)
                self.assertEqual(self.enabled(), ['start', 'stop'])  # the state is not known
        self.device.craft('delete_file', None)
        self.device.craft('get_filelist', None)
        self.assertEqual(self.click(self.element('#refresh')), 'List updated.')
        self.assertNotIn('stale', self.element('#files-panel').get_attribute('class'))

    def test_a_slow_card_is_waited_for_and_only_a_lost_connection_is_the_wi_fi(self):
        self.unlock()
        self.hurry(20)  # the page's 60 seconds in 3
        self.device.craft('get_filelist', Answer(self.device.listing(), delay=1.5))
        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        self.element('#refresh').click()
        WebDriverWait(self.driver, 2).until(
            lambda _: 'The device is reading the card' in self.element('#result').text)
        self.assertEqual(self.result(), 'List updated.')

        self.device.craft('get_filelist', Answer('', delay=30))
        message = self.click(self.element('#refresh'))
        self.assertIn('The device did not answer in time (this page waits 60 seconds for the list).', message)
        self.assertNotIn('Wi-Fi', message)
        self.assertTrue(self.listed())

        self.driver.execute_script("document.getElementById('result').textContent = '…'")
        self.element('#refresh').click()
        WebDriverWait(self.driver, 2).until(lambda _: self.visible('#cancel'))
        self.element('#cancel').click()
        self.assertTrue(self.result().startswith('You stopped waiting.'))
        self.assertFalse(self.visible('#cancel'))

        self.device.craft('get_filelist', DROP)
        self.assertIn('Check that you are still on its Wi-Fi', self.click(self.element('#refresh')))

    def test_the_restart_ends_within_the_90_seconds_it_states(self):
        for stop, mark in ((False, 'The device has not answered for 90 seconds.'),
                           (True, 'You stopped waiting, so the outcome is not known.')):
            with self.subTest(mark=mark):
                self.open_page()
                self.unlock()
                self.device.craft('linkcycle', Answer('', delay=60))
                self.device.craft('get_filelist', Answer('', delay=60))
                self.hurry(10)  # 90 seconds in 9
                self.open_confirmation(self.element('#restart'))
                self.driver.execute_script("document.getElementById('result').textContent = '…'")
                started = datetime.datetime.now()
                self.element('#confirm-ok').click()
                if stop:
                    WebDriverWait(self.driver, 2).until(lambda _: self.visible('#cancel'))
                    self.element('#cancel').click()
                self.assertIn(mark, self.result())
                self.assertLess((datetime.datetime.now() - started).total_seconds(), 11)
                self.assertEqual(self.driver.execute_script('return sessionStorage.getItem("recorder.key")'),
                                 self.device.key)
                self.device.craft('linkcycle', None)
                self.device.craft('get_filelist', None)

    def test_a_deletion_claims_only_the_recording_and_names_its_companion(self):
        self.unlock()
        # The base name is everything up to the last dot.
        dialog = plain(self.confirm(self.delete_button('rec-a.b.mp4'), accept=False))
        self.assertIn('rec-a.b.mp4 is removed from the card, and its companion file rec-a.b.dat too if there is one.',
                      dialog)
        self.assertNotIn('rec-a.dat', dialog)
        # The last row of a family: the focus goes to the family's new last
        # row (names descend), not to its first.
        self.confirm(self.delete_button('pmr-1.mp4'))
        self.assertEqual(self.result(), 'Deleted pmr-1.mp4.')
        self.assertEqual(self.focused(), 'Delete pmr-2.mp4')

    def test_listings_of_every_shape_say_what_they_show(self):
        self.unlock()
        self.assertFalse(self.driver.execute_script("return document.getElementById('result').hidden"))
        cases = [  # listing, sentence, tone, state, rows' sizes as shown
            ('recording stop\nrec-a.mp4,5\n6', 'The card could not be read completely: the list shows the '
             '1 recording that could be read.', 'error', 'Idle', ['5 B']),
            ('recording stop\nrec-a.mp4,5\ngarbage\n0', 'The list shows 1 recording. 1 line(s) of the list could '
             'not be read.', 'error', 'Idle', ['5 B']),
            ('recording stop\r\nrec-a.mp4,5\r\n0', 'The list shows 0 recordings. 1 line(s) of the list could not '
             'be read.', 'error', 'Unknown: the device reported the state "stop\u240d".', []),
            ('recording \n0', 'List updated.', 'ok', 'Unknown: the device reported the state "".', []),
            ('recording null\nrec-b.mp4,5000000000000000000000\nrec-a.mp4,123456789012345678901234567890123456789'
             '\n0', 'List updated.', 'ok', 'Idle', ['5.0 ZB', '1.2e+38 B']),
        ]
        for listing, sentence, tone, state, sizes in cases:
            with self.subTest(listing=listing):
                self.assertEqual(self.refresh(listing), sentence)
                self.assertEqual(self.tone(), tone)
                self.assertEqual(self.element('#state').text, state)
                self.assertEqual(self.driver.execute_script(
                    "return [...document.querySelectorAll('.row .size')].map(size => size.textContent)"), sizes)
                if state.startswith('Unknown'):
                    self.assertEqual(self.enabled(), ['start', 'stop'])


class ScreenReaderTest(StandInTest):
    """A card of 2,005: 2,000 in one family, 250 of them in another."""

    FILES = {**{f'rec-bulk-{n:04}.mp4': n for n in range(1750)}, **{f'pmr-{n:03}.mp4': n for n in range(250)},
             **{f'evt-{n}.mp4': n for n in range(5)}}

    def test_every_row_reaches_assistive_technology_and_find(self):
        self.unlock()
        # Every group of rows laid out, soon after the list is shown.
        WebDriverWait(self.driver, 30).until(
            lambda d: d.execute_script("return !document.querySelector('.files:not(.open)')"))
        # One list per family, holding all its rows.
        self.assertEqual(self.driver.execute_script(
            "return [...document.querySelectorAll('[role=list]')].map(list => ["
            "  list.getAttribute('aria-labelledby'), list.querySelectorAll('[role=listitem]').length])"),
            [['family-rec', 1750], ['family-pmr', 250], ['family-evt', 5]])
        self.assertTrue(self.driver.execute_script("return window.find('rec-bulk-0003.mp4')"))
        if self.browser.name == 'chromium':
            tree = self.driver.execute_cdp_cmd('Accessibility.getFullAXTree', {})['nodes']
            names = {node.get('name', {}).get('value') for node in tree
                     if not node.get('ignored') and node.get('role', {}).get('value') == 'button'}
            self.assertEqual({f'Delete {name}' for name in self.FILES} - names, set())
            lists = [node for node in tree if not node.get('ignored') and node.get('role', {}).get('value') == 'list']
            # Each family one list of its own rows, the groups between left out.
            self.assertEqual([(node['name']['value'].split()[0].lower(), len(node['childIds'])) for node in lists],
                             [('rec', 1750), ('pmr', 250), ('evt', 5)])
        # On a phone, the families' links lead to each family.
        self.browser.set_viewport(360, 740)
        self.addCleanup(self.browser.reset_viewport)
        self.element('#jump a[href="#family-evt"]').click()
        WebDriverWait(self.driver, 5).until(lambda d: 0 <= d.execute_script(
            "return document.getElementById('family-evt').getBoundingClientRect().top") < 740)


    def test_refresh_keeps_the_rows_on_screen_and_the_place(self):
        self.browser.set_viewport(360, 740)
        self.addCleanup(self.browser.reset_viewport)
        self.unlock()
        self.rows_filled()
        # The group on screen holds its rows when the result line is written;
        # after the next frame, the same row is there.
        moved, filled, row = self.driver.execute_script("""
            [...document.querySelectorAll('.row')].find(r => r.textContent.startsWith('rec-bulk-0875.mp4'))
              .scrollIntoView({block: 'center'});
            const before = scrollY;
            const middle = () => document.elementFromPoint(innerWidth / 2, innerHeight / 2);
            return new Promise((done) => {
              new MutationObserver((_, observer) => {
                if (document.getElementById('result').textContent !== 'List updated.') return;
                observer.disconnect();
                const filled = middle().closest('.files').childElementCount;
                requestAnimationFrame(() => setTimeout(() => done([scrollY - before, filled,
                  middle().closest('.row')?.querySelector('.name').textContent]), 0));
              }).observe(document.getElementById('result'), {childList: true});
              document.getElementById('refresh').click();
            });""")
        self.assertEqual(self.result(), 'List updated.')
        self.assertEqual((moved, filled, row), (0, 100, 'rec-bulk-0875.mp4'))


class AccessibilityTest(PageTest):
    def setUp(self):
        pass  # a device for each colour scheme

    def assert_accessible(self, view):
        """Runs axe-core's checks on the document as it stands and fails
        with every rule it breaks and where."""
        if not self.driver.execute_script("return typeof axe === 'object'"):
            self.driver.execute_script(AXE.read_text())
        violations = self.driver.execute_script(
            "return axe.run(document, {resultTypes: ['violations']}).then(results => results.violations.map("
            "  v => `${v.id} (${v.impact}): ${v.help}; at ${v.nodes.map(n => n.target.join(' ')).join(', ')}`))")
        self.assertEqual(violations, [], f'{view} view')

    def test_views_in_both_colour_schemes(self):
        self.addCleanup(self.browser.set_color_scheme, 'light')
        for scheme in ('light', 'dark'):
            with self.subTest(scheme=scheme):
                self.start_device()
                self.browser.set_color_scheme(scheme)
                self.assertTrue(self.driver.execute_script(
                    'return matchMedia(arguments[0]).matches', f'(prefers-color-scheme: {scheme})'))
                self.unlock('wrong')  # with the result line in its error tone
                self.assert_accessible('login')
                self.unlock()
                self.click(self.element('#start'))  # with a recording in progress, marked in the list
                self.assert_accessible('main')
                self.open_confirmation(self.delete_button(SAMPLE))
                self.assert_accessible('confirmation')
                self.device.stop()


if __name__ == '__main__':
    unittest.main()
