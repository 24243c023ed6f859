"""The real terminal backend end to end: the key check program in tmux at 80 x 25."""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import STOP_MARK, Session  # noqa: E402

KEYECHO = os.environ.get("MELVORA_KEYECHO", "")

CONTROLS = "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼⌂"


def keys_row(s):
    return s.row(10)


class KeyCheck(unittest.TestCase):
    def setUp(self):
        if not os.access(KEYECHO, os.X_OK):
            self.skipTest("MELVORA_KEYECHO does not name the key check program")
        self.s = Session([KEYECHO])
        self.s.start()
        self.s.wait_for("Key check")

    def tearDown(self):
        self.s.close()

    def press(self, keys, names):
        """Presses keys and waits until their names end the row of keys (six at most)."""
        self.s.send(*keys)
        want = "Keys: " + " ".join(names)
        self.s.wait_until(lambda: keys_row(self.s).endswith(" ".join(names)), want)

    def test_glyphs_keys_and_restore(self):
        s = self.s
        screen = s.screen()
        self.assertEqual(screen[1], " ╔" + "═" * 40 + "╗")
        self.assertEqual(screen[3], " ╚" + "═" * 40 + "╝")
        self.assertEqual(screen[5], " ┌──┐ ░▒▓█ é½ß")
        self.assertEqual(screen[6], " " + CONTROLS)
        self.assertEqual(s.flag("alternate_on"), "1")
        self.assertEqual(s.flag("wrap_flag"), "0")

        # (tmux key names, the names the program shows), six at most: the row shows the last six
        batches = [
            (["F1", "S-F1", "F2", "F5", "F9"], ["F1", "Shift-F1", "F2", "F5", "F9"]),
            (["Up", "Down", "Left", "Right", "Home", "End"], ["Up", "Down", "Left", "Right", "Home", "End"]),
            (["PPage", "NPage", "IC", "DC", "Tab", "BTab"], ["PgUp", "PgDn", "Ins", "Del", "Tab", "Shift-Tab"]),
            (["Enter", "BSpace", "Escape", "q"], ["Enter", "Backspace", "Esc", "q"]),  # sent at once
            # the alternates every terminal sends, and the protocols' own keys
            (["C-j", "C-q", "C-Enter", "C-Escape"], ["Ctrl-Enter", "Ctrl-Esc", "Ctrl-Enter", "Ctrl-Esc"]),
            (["C-PPage", "C-NPage", "C-Home", "C-End"], ["Ctrl-PgUp", "Ctrl-PgDn", "Ctrl-PgUp", "Ctrl-PgDn"]),
        ]
        for keys, names in batches:
            with self.subTest(keys=keys):
                self.press(keys, names)

        # Typed characters become their byte; one with no byte is refused with the bell.
        s.type("é½")
        s.wait_until(lambda: keys_row(s).endswith("Ctrl-PgDn é ½"), "é and ½")
        bells = s.raw().count(b"\x07")
        s.type("€")
        s.send("x")
        s.wait_until(lambda: keys_row(s).endswith("½ x"), "x after the euro sign")
        self.assertEqual(s.raw().count(b"\x07"), bells + 1)
        self.assertIn("Beeps asked: 0", s.text())

        # What reached the terminal: glyphs and control sequences, never a raw control byte.
        raw = s.raw()
        body = raw[raw.index(b"\x1b[?1049h"):]
        stripped = re.sub(rb"\x1b\[[\x20-\x3f]*[\x40-\x7e]|\x1b[=>]|\x07", b"", body)
        bad = [b for b in stripped if b < 0x20 or b == 0x7F]
        self.assertEqual(bad, [], "raw control bytes")
        stripped.decode("utf-8")  # and all of it UTF-8

        s.send("F10")
        status, tty_same = s.exited()
        self.assertEqual(status, 0)
        self.assertTrue(tty_same, "terminal settings left changed")
        self.assertIn("keyecho: done 0", s.text())  # on the normal screen again
        self.assertEqual(s.flag("alternate_on"), "0")
        self.assertEqual(s.flag("cursor_flag"), "1")
        self.assertEqual(s.flag("keypad_cursor_flag"), "0")
        self.assertEqual(s.flag("wrap_flag"), "1")
        tail = s.raw()
        self.assertIn(b"\x1b[<u\x1b[>4;0m", tail[tail.rindex(b"\x1b[>1u"):])

    def test_too_small_then_resized(self):
        s = self.s
        s.resize(60, 20)
        screen = s.wait_for("too small")
        rows = [i for i, line in enumerate(screen) if "too small" in line]
        self.assertEqual(rows, [8])  # centred: rows 9-11 of 20
        self.assertTrue(screen[8].startswith(" " * 11 + "This window"), screen[8])
        self.assertIn("it has 60 x 20", s.text())
        s.send("a")  # ignored while the notice shows
        s.resize(80, 25)
        s.wait_for("Key check")
        self.assertIn("Keys:", s.text())
        self.assertNotIn(" a", keys_row(s))
        s.send("Up")
        s.wait_until(lambda: keys_row(s).endswith("Up"), "Up after the resize")

    def test_esc_at_the_small_notice_ends_the_program(self):
        s = self.s
        s.resize(70, 25)
        s.wait_for("too small")
        s.send("Escape")
        self.assertEqual(s.exited(), (3, True))

    def test_stop_and_continue(self):
        s = self.s
        s.kill(signal.SIGTSTP)
        s.wait_for(STOP_MARK)
        self.assertEqual(s.flag("alternate_on"), "0")  # the terminal given back
        self.assertEqual(s.flag("cursor_flag"), "1")
        self.assertEqual(s.flag("wrap_flag"), "1")
        s.resume()
        s.wait_until(lambda: s.flag("alternate_on") == "1", "the terminal taken again")
        s.wait_for("Key check")  # drawn again
        s.send("C-j")
        s.wait_until(lambda: keys_row(s).endswith("Ctrl-Enter"), "keys after the resume")

    def test_term_and_hangup_signals_restore(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                if sig != signal.SIGTERM:
                    self.s.close()
                    self.s = Session([KEYECHO])
                    self.s.start()
                    self.s.wait_for("Key check")
                self.s.kill(sig)
                self.assertEqual(self.s.exited(), (3, True))
                self.assertEqual(self.s.flag("alternate_on"), "0")
                self.assertEqual(self.s.flag("cursor_flag"), "1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
