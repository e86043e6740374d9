"""Headless Chromium through WebDriver, for the browser tests: Debian's
chromium and chromedriver, driven by python3-selenium."""

import base64
import os
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = os.environ.get('RECORDER_CHROMIUM', '/usr/bin/chromium')
CHROMEDRIVER = os.environ.get('RECORDER_CHROMEDRIVER', '/usr/bin/chromedriver')


class Chromium:
    """One browser with a profile of its own, removed on quit()."""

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
        self.driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': zone})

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
