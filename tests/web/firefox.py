"""Headless Firefox for the browser tests, with the part of Selenium's
WebDriver interface that the tests use.

Debian has no geckodriver, so Selenium cannot drive Debian's firefox-esr.
firefox_bridge.mjs drives it over WebDriver BiDi with puppeteer-core; this
module runs it as a child process and forwards each call as one JSON line.
Element state (text, attributes, visibility) is read by scripts in the page,
written here once; clicks and keys go through the browser's input actions,
as WebDriver's do. Errors are raised as Selenium's exceptions, so that
WebDriverWait and the tests treat both browsers alike.
"""

import json
import os
import select
import subprocess
import time
from pathlib import Path

from selenium.common import exceptions
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

BRIDGE = Path(__file__).resolve().parent / 'firefox_bridge.mjs'
NODE = os.environ.get('RECORDER_NODE', 'node')
REPLY_SECONDS = 120  # a page load or a browser start included

ERRORS = {  # the bridge's error kinds (WebDriver's names) as Selenium raises them
    'no such element': exceptions.NoSuchElementException,
    'stale element reference': exceptions.StaleElementReferenceException,
    'javascript error': exceptions.JavascriptException,
    'no such alert': exceptions.NoAlertPresentException,
    'unexpected alert open': exceptions.UnexpectedAlertPresentException,
    'no such window': exceptions.NoSuchWindowException,
    'element not interactable': exceptions.ElementNotInteractableException,
    'invalid argument': exceptions.InvalidArgumentException,
    'timeout': exceptions.TimeoutException,
    'session not created': exceptions.SessionNotCreatedException,
}

KEYS = {  # Selenium's key characters as the bridge presses them
    Keys.ENTER: 'Enter', Keys.RETURN: 'Enter', Keys.TAB: 'Tab', Keys.SPACE: 'Space',
    Keys.ESCAPE: 'Escape', Keys.BACKSPACE: 'Backspace', Keys.DELETE: 'Delete',
    Keys.ARROW_UP: 'ArrowUp', Keys.ARROW_DOWN: 'ArrowDown', Keys.ARROW_LEFT: 'ArrowLeft',
    Keys.ARROW_RIGHT: 'ArrowRight', Keys.HOME: 'Home', Keys.END: 'End',
    Keys.PAGE_UP: 'PageUp', Keys.PAGE_DOWN: 'PageDown',
}
MODIFIERS = {Keys.SHIFT: 'Shift', Keys.CONTROL: 'Control', Keys.ALT: 'Alt', Keys.META: 'Meta'}

# Scripts that read an element's state, as Selenium's atoms answer.
FIND = """
const [root, using, value] = arguments;
const scope = root || document;
if (using === 'xpath') {
  const found = document.evaluate(value, scope, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  return Array.from({length: found.snapshotLength}, (_, i) => found.snapshotItem(i))
    .filter((node) => node instanceof Element);
}
return scope.querySelectorAll(value);
"""
DISPLAYED = """
const e = arguments[0];
return e.isConnected && e.getClientRects().length > 0 &&
       e.checkVisibility({opacityProperty: true, visibilityProperty: true});
"""
TEXT = """
const e = arguments[0];
if (!(e.isConnected && e.getClientRects().length > 0 &&
      e.checkVisibility({opacityProperty: true, visibilityProperty: true}))) {
  return '';
}
// Content that content-visibility: auto skips while it is off screen has no
// innerText, yet it is displayed text: lay it out for the moment of reading.
const skipping = [];
if (!e.checkVisibility({contentVisibilityAuto: true})) {
  for (let node = e; node; node = node.parentElement) {
    if (getComputedStyle(node).contentVisibility === 'auto') {
      skipping.push([node, node.getAttribute('style')]);
      node.style.setProperty('content-visibility', 'visible', 'important');
    }
  }
}
try {
  return e.innerText.replace(/\\u00a0/g, ' ').split('\\n').map((line) => line.trim()).join('\\n').trim();
} finally {
  for (const [node, style] of skipping) {
    if (style === null) {
      node.removeAttribute('style');
    } else {
      node.setAttribute('style', style);
    }
  }
}
"""
ATTRIBUTE = """
const [e, name] = arguments;
const lower = name.toLowerCase();
const BOOLEAN = ['allowfullscreen', 'async', 'autofocus', 'autoplay', 'controls', 'default', 'defer',
                 'disabled', 'formnovalidate', 'hidden', 'inert', 'ismap', 'loop', 'multiple', 'muted',
                 'novalidate', 'open', 'readonly', 'required', 'reversed'];
if (lower === 'checked' || lower === 'selected') {
  return e[lower] ? 'true' : null;
}
if (BOOLEAN.includes(lower)) {
  return e.hasAttribute(lower) ? 'true' : null;
}
if (lower === 'class') {
  return typeof e.className === 'string' ? e.className : e.getAttribute('class');
}
if (lower === 'style') {
  return e.getAttribute('style');
}
const property = e[name];
if (property !== undefined && property !== null && typeof property !== 'object' && typeof property !== 'function') {
  return String(property);
}
return e.getAttribute(name);
"""
CLEAR = """
const e = arguments[0];
e.focus();
e.value = '';
e.dispatchEvent(new Event('input', {bubbles: true}));
e.dispatchEvent(new Event('change', {bubbles: true}));
e.blur();
"""
SELECTORS = {  # Selenium's locator strategies as CSS, where they are not CSS already
    By.ID: lambda value: f'[id="{_quoted(value)}"]',
    By.NAME: lambda value: f'[name="{_quoted(value)}"]',
    By.CLASS_NAME: lambda value: f'[class~="{_quoted(value)}"]',
    By.CSS_SELECTOR: lambda value: value,
    By.TAG_NAME: lambda value: value,
}


def _quoted(value):
    return value.replace('\\', '\\\\').replace('"', '\\"')


class _Bridge:
    """The node process and its request/answer lines."""

    def __init__(self):
        self.process = subprocess.Popen([NODE, str(BRIDGE)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        cwd=BRIDGE.parent)
        self.pending = b''
        self.next_id = 1
        try:
            self.version = self._answer(0)['version']
        except BaseException:
            self.close()
            raise

    def __call__(self, op, **arguments):
        request = {'id': self.next_id, 'op': op, **arguments}
        self.next_id += 1
        try:
            self.process.stdin.write(json.dumps(request).encode() + b'\n')
            self.process.stdin.flush()
        except BrokenPipeError:
            raise exceptions.WebDriverException('the Firefox bridge has ended') from None
        return self._answer(request['id'])

    def _answer(self, wanted):
        deadline = time.monotonic() + REPLY_SECONDS
        while b'\n' not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.close()
                raise exceptions.TimeoutException(f'the Firefox bridge did not answer within {REPLY_SECONDS} s')
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise exceptions.WebDriverException('the Firefox bridge has ended')
            self.pending += chunk
        line, self.pending = self.pending.split(b'\n', 1)
        message = json.loads(line)
        if message['id'] != wanted:
            raise exceptions.WebDriverException(f'the Firefox bridge answered {message["id"]}, not {wanted}')
        if 'error' in message:
            error = message['error']
            raise ERRORS.get(error['kind'], exceptions.WebDriverException)(error['message'])
        return message['value']

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()  # the bridge closes Firefox and ends
                self.process.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.terminate()  # puppeteer's handler closes Firefox
                self.process.wait()
        self.process.stdout.close()


class FirefoxElement:
    def __init__(self, driver, element_id):
        self._driver = driver
        self.id = element_id

    def __eq__(self, other):
        return isinstance(other, FirefoxElement) and self._driver.execute_script(
            'return arguments[0] === arguments[1]', self, other)

    def __hash__(self):
        return hash(self._driver)  # equal elements may have different ids

    def _run(self, script, *args):
        return self._driver.execute_script(script, self, *args)

    def find_element(self, by=By.ID, value=None):
        return self._driver._find(self, by, value, first=True)

    def find_elements(self, by=By.ID, value=None):
        return self._driver._find(self, by, value, first=False)

    def click(self):
        self._driver._bridge('click', element=self.id)

    def send_keys(self, *values):
        parts = []
        text = ''
        for character in ''.join(str(value) for value in values):
            if character in KEYS or character in MODIFIERS or character == Keys.NULL:
                if text:
                    parts.append({'text': text})
                    text = ''
                if character in KEYS:
                    parts.append({'key': KEYS[character]})
                elif character in MODIFIERS:
                    parts.append({'down': MODIFIERS[character]})
                else:
                    parts.append({'up': True})
            else:
                text += character
        if text:
            parts.append({'text': text})
        self._driver._bridge('keys', element=self.id, parts=parts)

    def clear(self):
        self._run(CLEAR)

    @property
    def text(self):
        return self._run(TEXT)

    @property
    def tag_name(self):
        return self._run('return arguments[0].localName')

    def get_attribute(self, name):
        return self._run(ATTRIBUTE, name)

    def get_dom_attribute(self, name):
        return self._run('return arguments[0].getAttribute(arguments[1])', name)

    def get_property(self, name):
        return self._run('return arguments[0][arguments[1]]', name)

    def is_displayed(self):
        return self._run(DISPLAYED)

    def is_enabled(self):
        return self._run('return !arguments[0].matches(":disabled")')

    def is_selected(self):
        return self._run('const e = arguments[0]; return Boolean(e.checked || e.selected)')

    @property
    def rect(self):
        """Position in the document and size, in CSS pixels."""
        return self._run('const r = arguments[0].getBoundingClientRect();'
                         'return {x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height}')

    @property
    def location(self):
        rect = self.rect
        return {'x': round(rect['x']), 'y': round(rect['y'])}

    @property
    def size(self):
        rect = self.rect
        return {'width': round(rect['width']), 'height': round(rect['height'])}


class _Alert:
    def __init__(self, bridge):
        self._bridge = bridge
        self.text = bridge('prompt_text')

    def accept(self):
        self._bridge('prompt_answer', accept=True)

    def dismiss(self):
        self._bridge('prompt_answer', accept=False)


class _SwitchTo:
    def __init__(self, driver):
        self._driver = driver

    @property
    def active_element(self):
        return self._driver.execute_script('return document.activeElement')

    @property
    def alert(self):
        return _Alert(self._driver._bridge)

    def new_window(self, type_hint=None):
        self.window(self._driver._bridge('new_tab'))

    def window(self, handle):
        self._driver._bridge('switch', handle=handle)


class FirefoxDriver:
    """What the tests call on Selenium's driver, for Firefox."""

    def __init__(self, bridge):
        self._bridge = bridge
        self.switch_to = _SwitchTo(self)

    def get(self, url):
        self._bridge('get', url=url)

    def refresh(self):
        self._bridge('reload')

    current_url = property(lambda self: self._bridge('url'))
    page_source = property(lambda self: self._bridge('source'))
    title = property(lambda self: self._bridge('title'))
    current_window_handle = property(lambda self: self._bridge('current'))
    window_handles = property(lambda self: self._bridge('handles'))

    def close(self):
        self._bridge('close')

    def set_window_size(self, width, height):
        self._bridge('viewport', width=width, height=height)

    def execute_script(self, script, *args):
        """Runs `script` as a function body with `args` as its arguments; an
        element may be passed as an argument and returned anywhere in the
        result. A promise is awaited, as WebDriver does."""
        for arg in args:
            self._check_argument(arg)
        answer = self._bridge('call', script=script, args=[
            {'element': arg.id} if isinstance(arg, FirefoxElement) else arg for arg in args])
        elements = [FirefoxElement(self, element_id) for element_id in answer['ids']]

        def decode(value):
            if isinstance(value, list):
                return [decode(item) for item in value]
            if isinstance(value, dict):
                if value.keys() == {'element'} and isinstance(value['element'], int):
                    return elements[value['element']]
                return {key: decode(item) for key, item in value.items()}
            return value
        return decode(json.loads(answer['json']))

    @staticmethod
    def _check_argument(arg):
        if isinstance(arg, (list, tuple, dict)):
            items = arg.values() if isinstance(arg, dict) else arg
            if any(isinstance(item, FirefoxElement) for item in items):
                raise exceptions.InvalidArgumentException('elements are passed as arguments of their own')

    def find_element(self, by=By.ID, value=None):
        return self._find(None, by, value, first=True)

    def find_elements(self, by=By.ID, value=None):
        return self._find(None, by, value, first=False)

    def _find(self, root, by, value, first):
        if by == By.XPATH:
            found = self.execute_script(FIND, root, 'xpath', value)
        elif by in SELECTORS:
            try:
                found = self.execute_script(FIND, root, 'css', SELECTORS[by](value))
            except exceptions.JavascriptException as error:
                raise exceptions.InvalidSelectorException(str(error)) from None
        else:
            raise exceptions.InvalidArgumentException(f'locator {by} is not supported here')
        if not first:
            return found
        if not found:
            raise exceptions.NoSuchElementException(f'no element for {by} {value!r}')
        return found[0]


class Firefox:
    """One headless Firefox with a profile of its own, removed on quit()."""

    name = 'firefox'

    def __init__(self):
        self._bridge = _Bridge()
        self.driver = FirefoxDriver(self._bridge)

    def quit(self):
        try:
            self._bridge('quit')
        finally:
            self._bridge.close()

    def set_time_zone(self, zone):
        """The current tab's time zone; '' for the machine's own."""
        self._bridge('time_zone', zone=zone)

    def set_viewport(self, width, height):
        self._bridge('viewport', width=width, height=height)

    def reset_viewport(self):
        self._bridge('viewport', width=1280, height=900)

    def set_color_scheme(self, scheme):
        """'light' or 'dark' for prefers-color-scheme. Firefox takes it only
        at start: a change starts a new browser whose one tab loads the URL
        of the current tab again, with nothing of the old tabs' storage."""
        self._bridge('color_scheme', value=scheme)

    def screenshot(self, path, width):
        """Saves the whole page as it lays out `width` CSS pixels wide."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._bridge('screenshot', path=str(path), width=width)
