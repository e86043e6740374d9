"""The browser of the browser tests, named by RECORDER_BROWSER: headless
Chromium (the default: Debian's chromium and chromedriver, driven by
python3-selenium) or Firefox (firefox.py). Both offer `driver`, Selenium's
WebDriver interface or the part of it the tests use, and the same few
settings beside it."""

import base64
import os
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = os.environ.get('RECORDER_CHROMIUM', '/usr/bin/chromium')
CHROMEDRIVER = os.environ.get('RECORDER_CHROMEDRIVER', '/usr/bin/chromedriver')


def launch_browser():
    """A new browser of the kind RECORDER_BROWSER names."""
    name = os.environ.get('RECORDER_BROWSER', 'chromium')
    if name == 'firefox':
        from firefox import Firefox  # needs node and the npm packages only then
        return Firefox()
    if name != 'chromium':
        raise ValueError(f'RECORDER_BROWSER={name}: chromium or firefox')
    return Chromium()


class Chromium:
    """One browser with a profile of its own, removed on quit()."""

    name = 'chromium'

    def __init__(self):
        self.profile = tempfile.TemporaryDirectory(prefix='page-test-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                         '--no-proxy-server', '--no-first-run', '--window-size=1280,900',
                         f'--user-data-dir={self.profile.name}'):
            options.add_argument(argument)
        # A script that a card name smuggled in would open an alert: leave it
        # open for the test to find instead of dismissing it.
        options.set_capability('unhandledPromptBehavior', 'ignore')
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def quit(self):
        self.driver.quit()
        self.profile.cleanup()

    def set_time_zone(self, zone):
        """The current tab's time zone; '' for the machine's own."""
        self.driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': zone})

    def set_viewport(self, width, height):
        """Lays the current tab out as a phone's screen when narrow."""
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 600})

    def reset_viewport(self):
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def set_color_scheme(self, scheme):
        """'light' or 'dark' for prefers-color-scheme in the current tab."""
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                    {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})

    def screenshot(self, path, width):
        """Saves the whole page as it lays out `width` CSS pixels wide."""
        driver = self.driver
        metrics = {'width': width, 'height': 800, 'deviceScaleFactor': 1, 'mobile': width < 600}
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', metrics)
        height = driver.execute_script('return document.documentElement.scrollHeight')
        metrics['height'] = max(height, 400)
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', metrics)
        shot = driver.execute_cdp_cmd('Page.captureScreenshot', {'format': 'png', 'captureBeyondViewport': True})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as out:
            out.write(base64.b64decode(shot['data']))
        driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
