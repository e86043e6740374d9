"""make-card (emulation/board) read back by mtools, a reader of its own: names
of every kind and their sizes, over the many clusters of a long root folder.
make-card itself fails when fsck.vfat finds the image faulty."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

MAKE_CARD = Path(os.environ['RECORDER_SOURCE_DIR']) / 'emulation/board/make-card'
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK='1', LC_ALL='C.UTF-8')


class MakeCardTest(unittest.TestCase):
    def test_every_name_and_size_reads_back(self):
        files = {
            # 8.3 names in one case per part: a short entry alone
            'rec1.mp4': 10, 'REC2.MP4': 0, 'NOEXT': 7, 'a.b': 5,
            # long-name entries: mixed case, not ASCII, a space, two dots,
            # and 13 entries for one name, which must not be split across
            # the folder's clusters
            'Rec3.mp4': 3, 'evt-café-crème.mp4': 4, 'evt-with space.mp4': 1, 'rec-a.mp4.tmp': 2,
            'y' * 150 + '.mp4': 9,
        }
        # Enough names that the root folder runs over many clusters.
        files.update({f'rec-2026{i:08d}.mp4': i % 3 * 700 for i in range(700)})
        with tempfile.TemporaryDirectory() as work:
            manifest, image = Path(work, 'card.txt'), Path(work, 'card.img')
            manifest.write_text('dir rec-folder.mp4\n' + ''.join(f'file {size} {name}\n' for name, size in files.items()),
                                encoding='utf-8')
            subprocess.run([MAKE_CARD, image, manifest], check=True)
            listed = subprocess.run(['mdir', '-i', image, '-b', '::/'], env=MTOOLS_ENV, check=True,
                                    stdout=subprocess.PIPE, text=True).stdout.splitlines()
            self.assertCountEqual(listed, ['::/rec-folder.mp4/'] + [f'::/{name}' for name in files])
            for name in ('NOEXT', 'evt-café-crème.mp4', 'y' * 150 + '.mp4', 'rec-202600000699.mp4'):
                with self.subTest(name=name):
                    content = subprocess.run(['mtype', '-i', image, f'::/{name}'], env=MTOOLS_ENV, check=True,
                                             stdout=subprocess.PIPE).stdout
                    self.assertEqual(len(content), files[name])


if __name__ == '__main__':
    unittest.main()
