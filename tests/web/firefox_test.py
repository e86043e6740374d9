"""The Firefox bridge (firefox.py) answers as Selenium's Chromium driver
does: the same fixture page in both browsers, the same questions, the same
answers. The page tests' assertions read text, visibility and attributes
through it, so a reading that differed would pass or fail them wrongly.
"""

import unittest
from urllib.parse import quote

from selenium.common.exceptions import (JavascriptException, NoAlertPresentException, NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from browser import Chromium
from firefox import Firefox

FIXTURE = 'data:text/html;charset=utf-8,' + quote('''<!doctype html>
<html lang="en"><title>fixture</title>
<style>
  .far { content-visibility: auto; contain-intrinsic-height: auto 40px; }
  .filler { height: 3000px; }
</style>
<p id="plain" class="one two" title="Plain">Hello&nbsp;world  </p>
<div id="lines">line one<br>   line two  </div>
<p id="hidden" hidden>gone</p>
<p id="invisible" style="visibility: hidden">invisible</p>
<p id="transparent" style="opacity: 0">transparent</p>
<dialog id="dialog" open>In a dialog <button id="inside">Inside</button></dialog>
<button id="off" disabled aria-label="Switched off">Off</button>
<label><input id="box" type="checkbox" checked> Box</label>
<input id="field" value="typed" maxlength="20">
<a id="link" href="/somewhere">a link</a>
<div class="filler"></div>
<ul><li class="far"><span id="far">far below</span> <b>bold</b></li></ul>
</html>''')

ELEMENTS = ('plain', 'lines', 'hidden', 'invisible', 'transparent', 'dialog', 'inside', 'off', 'box', 'field',
            'link', 'far')
ATTRIBUTES = ('class', 'title', 'open', 'disabled', 'checked', 'value', 'href', 'aria-label', 'maxlength',
              'hidden', 'id', 'nonexistent')


def readings(driver):
    """Everything the tests read of the fixture's elements, by element."""
    found = {}
    for name in ELEMENTS:
        element = driver.find_element(By.CSS_SELECTOR, f'#{name}')
        found[name] = {
            'text': element.text,
            'displayed': element.is_displayed(),
            'enabled': element.is_enabled(),
            'selected': element.is_selected(),
            'tag': element.tag_name,
            'parent': element.find_element(By.XPATH, '..').tag_name,
            **{f'@{attribute}': element.get_attribute(attribute) for attribute in ATTRIBUTES},
        }
    return found


def typing(driver):
    """What keys and clear() leave in a field, and where Tab moves the focus."""
    field = driver.find_element(By.ID, 'field')
    field.send_keys('+more', Keys.SHIFT, 'x', Keys.NULL, 'y')
    typed = field.get_attribute('value')
    field.clear()
    cleared = field.get_attribute('value')
    field.send_keys('new', Keys.TAB)
    return {'typed': typed, 'cleared': cleared, 'after': field.get_attribute('value'),
            'focus': driver.switch_to.active_element.get_attribute('id')}


class FirefoxBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chromium = Chromium()
        cls.addClassCleanup(cls.chromium.quit)
        cls.firefox = Firefox()
        cls.addClassCleanup(cls.firefox.quit)

    def both(self, read):
        answers = []
        for browser in (self.chromium, self.firefox):
            browser.driver.get(FIXTURE)
            answers.append(read(browser.driver))
        return answers

    def test_readings_match_selenium(self):
        chromium, firefox = self.both(readings)
        for name in ELEMENTS:
            with self.subTest(element=name):
                self.assertEqual(firefox[name], chromium[name])

    def test_keys_and_clear_match_selenium(self):
        chromium, firefox = self.both(typing)
        self.assertEqual(firefox, chromium)

    def test_scripts_take_and_give_elements(self):
        driver = self.firefox.driver
        driver.get(FIXTURE)
        field = driver.find_element(By.ID, 'field')
        result = driver.execute_script(
            'return {same: arguments[0], list: [...document.querySelectorAll("input")], n: arguments[1]}', field, 2)
        self.assertEqual(result['same'], field)
        self.assertEqual([e.get_attribute('id') for e in result['list']], ['box', 'field'])
        self.assertEqual(result['n'], 2)
        self.assertEqual(driver.execute_script('return new Promise(r => setTimeout(() => r("later"), 10))'), 'later')

    def test_errors_are_seleniums(self):
        driver = self.firefox.driver
        driver.get(FIXTURE)
        with self.assertRaises(NoSuchElementException):
            driver.find_element(By.CSS_SELECTOR, '#nowhere')
        with self.assertRaises(JavascriptException):
            driver.execute_script('return undefinedName.property')
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        driver.execute_script('setTimeout(() => alert("hello"), 0)')
        alert = WebDriverWait(driver, 5, ignored_exceptions=(NoAlertPresentException,)).until(
            lambda d: d.switch_to.alert)
        self.assertEqual(alert.text, 'hello')
        alert.accept()
        stale = driver.find_element(By.ID, 'field')
        driver.refresh()
        with self.assertRaises(StaleElementReferenceException):
            stale.click()


if __name__ == '__main__':
    unittest.main()
