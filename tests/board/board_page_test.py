"""The control page as the board serves it, in headless Chromium: the page's
files and both programs come from the board's BusyBox httpd. The page test's
own driving (tests/web/page_test.py) unlocks the page and reads its rows."""

import unittest

from page_test import PageTest  # tests/web, on PYTHONPATH (CMakeLists.txt)

from board import Board, cgi_body


class BoardPageTest(PageTest):
    def start_device(self, rules=()):
        self.device = Board()
        self.device.start_simulator('--mode', 'device', *[word for rule in rules for word in ('--rule', rule)])
        self.driver.get(self.device.url)

    def test_page_unlocks_and_lists_the_card_of_the_board(self):
        self.assertEqual(self.unlock(), 'Key accepted.')
        listing = cgi_body(self.device.keyed('get_filelist=true')).decode().split('\n')
        rows = [line.rsplit(',', 1) for line in listing[1:-1]]
        self.assertEqual(self.listed(), [(name[:3], name, f'{size} bytes') for name, size in rows])
        self.assertTrue(any(int(size) > 2**31 for _, size in rows))


if __name__ == '__main__':
    unittest.main()
