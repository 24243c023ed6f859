"""The README's first session, done in the real program: every step works, the report comes
out as a PDF, and the screens the README pictures are the ones the program shows."""

import glob
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_screens  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")
SOURCE = os.environ.get("MELVORA_SOURCE_DIR", "")


class FirstSession(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.dir = tempfile.mkdtemp(prefix="melvora-readme-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_works_as_the_readme_tells_and_shows_its_screens(self):
        shots = readme_screens.first_session(MELVORA, self.dir)
        pdfs = glob.glob(os.path.join(self.dir, "report-*.pdf"))
        self.assertEqual(len(pdfs), 1, os.listdir(self.dir))
        with open(pdfs[0], "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for name in readme_screens.NAMES:
            with self.subTest(name):
                self.assertIn(readme_screens.picture(name, shots[name]), readme)


if __name__ == "__main__":
    unittest.main()
