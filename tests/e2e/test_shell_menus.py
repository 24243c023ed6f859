"""The menus in a real terminal: the title screen, the main menu, the library menus and the
report menus, walked with the keyboard; and the melvora command's own options."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")


class Menus(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.dir = tempfile.mkdtemp(prefix="melvora-e2e-menus-")
        self.s = Session([MELVORA], cwd=self.dir)
        self.s.start()
        self.s.wait_for("Press ENTER to begin")

    def tearDown(self):
        self.s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_title_then_main_menu_then_audio_menu_and_back(self):
        s = self.s
        s.type("abc")  # nothing typed shows, and it does not go on
        s.send("Escape")
        time.sleep(0.5)  # a lone Esc, not the start of a key sequence
        s.wait_for("Press ENTER to begin")
        self.assertNotIn("abc", s.text())
        self.assertEqual(s.flag("cursor_flag"), "0")
        s.send("Enter")
        screen = s.wait_for("Audio media")
        self.assertEqual(screen[2][36:43], "MELVORA")
        for text in ("Video media", "Reports", "Quit", "Press F1 for help"):
            self.assertIn(text, s.text())
        s.send("Enter")
        screen = s.wait_for("Audio Library Selection")
        self.assertEqual(screen[5][26:55], "┌─ Audio Library Selection ─┐")
        self.assertEqual(screen[8][30:51], "View library by codes")
        s.send("Escape")
        s.wait_gone("Audio Library Selection")
        s.send("Down", "Enter")
        s.wait_for("Video Library Selection")
        s.send("C-Escape")
        s.wait_gone("Video Library Selection")
        s.type("q")
        s.send("Enter")
        self.assertEqual(s.exited(), (0, True))

    def test_report_menus(self):
        s = self.s
        s.send("Enter")
        s.wait_for("Audio media")
        s.type("r")
        s.send("Enter")
        s.wait_for("Melvora Reports")
        s.send("Enter")
        screen = s.wait_for("Melvora Audio Reports")
        self.assertIn("Report by Media", screen[15])
        s.send("Escape")
        s.wait_gone("Melvora Audio Reports")
        s.send("Down", "Enter")
        screen = s.wait_for("Melvora Video Reports")
        self.assertIn("Report by Actress", screen[17])
        s.send("Escape")
        s.wait_gone("Melvora Video Reports")
        s.send("Escape")
        s.wait_gone("Melvora Reports")
        s.send("Escape")
        self.assertEqual(s.exited(), (0, True))


class Command(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")

    def run_melvora(self, *args):
        return subprocess.run([MELVORA, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30)

    def test_options_and_errors(self):
        r = self.run_melvora("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: melvora", r.stdout)
        r = self.run_melvora("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^melvora \d+\.\d+")
        r = self.run_melvora("no-such-command")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no-such-command", r.stderr)
        # Without a terminal the catalogue does not start.
        r = self.run_melvora()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("terminal", r.stderr)
        self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
