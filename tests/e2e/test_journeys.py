"""A collector's first day, in a real terminal: from an empty directory to the eleven printed
reports, through every kind of screen, and out again with the terminal as it was.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402
import reports_expected  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "build/melvora")


class Journey:
    """Keys with a short pause, so that each screen settles before the next key."""

    def __init__(self, s):
        self.s = s

    def keys(self, *keys):
        for k in keys:
            if k.startswith("="):
                self.s.type(k[1:])
            else:
                self.s.send(k)
            time.sleep(0.03)

    def expect(self, text, timeout=20):
        return self.s.wait_for(text, timeout)

    def write(self, form):
        """Ctrl-Enter on a form, then wait until it has closed."""
        self.keys("C-j")
        self.s.wait_gone(form)


class FirstDay(unittest.TestCase):
    def test_from_empty_directory_to_eleven_reports(self):
        with tempfile.TemporaryDirectory(prefix="melvora-journey-") as cat:
            printer = os.path.join(cat, "printer.out")
            owner = "Pat Collector"
            subprocess.run([MELVORA, "owner", "--name", owner], cwd=cat, check=True,
                           capture_output=True)
            with Session([MELVORA], cwd=cat, env={"MELVORA_PRINTER": printer}) as s:
                j = Journey(s)
                j.expect("Press ENTER to begin")
                j.keys("Enter")
                j.expect("Audio media")
                self.assertEqual(sorted(f for f in os.listdir(cat) if f.endswith(".DAT")),
                                 ["AUDIO.DAT", "AUD_SEL.DAT", "MEDIA.DAT", "USER.DAT",
                                  "VIDEO.DAT", "VID_SEL.DAT"])

                # Audio library by codes: empty, so the add form opens at once.
                j.keys("Enter")
                j.expect("View library by codes")
                j.keys("Enter")
                j.expect("Audio Library Entry Form")
                j.expect("Record will be Added")
                j.keys("=A1", "Enter", "=Artist One", "Enter", "=First Album", "Enter")
                # F2 in the media field: the media table is empty, so its add form opens.
                j.keys("F2")
                j.expect("Media Type Entry Form")
                j.keys("=LP", "Enter", "=Long Play", "Enter")
                j.expect("Long Play")
                j.keys("IC", "=cd", "Enter", "=Compact Disc", "Enter")
                # the typed name shows in the entry form before it is saved: wait for the table
                j.s.wait_gone("Media Type Entry Form")
                j.expect("Records:    2")
                self.assertIn("Compact Disc", s.text())
                # The new CD sits under the bar; LP is the next row. Pick it.
                j.keys("Down", "Enter")
                j.expect("Long Play")
                j.s.wait_gone("Media Type Selection")
                j.keys("=A fine record.")
                # F5: the item's songs; none yet, so the selection form opens at once.
                j.keys("F5")
                j.expect("Audio Selections")
                j.keys("=1", "Enter", "=Song one", "Enter", "=000312", "=Lovely")
                j.write("Audio Selections")
                j.expect("Song one")
                j.keys("IC")
                j.expect("Audio Selections")
                j.keys("=2", "Enter", "=Song two", "Enter")
                j.write("Audio Selections")
                j.expect("Song two")
                j.keys("IC")
                j.expect("Audio Selections")
                j.keys("=10", "=Song ten", "Enter")
                j.write("Audio Selections")
                j.expect("Song ten")
                rows = s.screen()
                order = [r for r in rows if "Song" in r]
                self.assertEqual([r.split()[2] for r in order], ["1", "2", "10"], order)
                # Back to the item, and write it.
                j.keys("Escape")
                j.s.wait_gone("Selection number")
                j.write("Audio Library Entry Form")
                j.expect("Records:    1")
                self.assertIn("First Album", s.text())

                # A second item, and a third to delete later.
                j.keys("IC")
                j.expect("Audio Library Entry Form")
                j.keys("=B2", "Enter", "=Another Artist", "Enter", "=Blue Songs", "Enter",
                       "=CD")
                j.write("Audio Library Entry Form")
                j.expect("Records:    2")
                j.keys("IC")
                j.expect("Audio Library Entry Form")
                j.keys("=C3", "Enter", "=Gone Soon", "Enter", "=Temporary", "Enter")
                j.write("Audio Library Entry Form")
                j.expect("Records:    3")

                # The locator: typing B puts the bar on B2's row; the text shows on row 3.
                j.keys("=B")
                j.s.wait_until(lambda: "Select by code - B " in s.row(3), "the locator")

                # Delete C3: End to the last row, Del, confirm with Enter.
                j.keys("Escape")
                j.expect("View library by codes")
                j.keys("Enter")
                j.expect("Records:    3")
                j.keys("End", "DC")
                j.expect("Press Enter to Delete")
                j.keys("Enter")
                j.expect("Records:    2")
                self.assertNotIn("Temporary", s.text())

                # Change A1's media to CD: Home, Enter opens the change form.
                j.keys("Home", "Enter")
                j.expect("Record will be Changed")
                j.keys("Enter", "Enter", "Enter", "DC", "DC", "=CD")
                j.write("Audio Library Entry Form")
                j.expect("Records:    2")
                j.keys("Escape")
                j.expect("View library by codes")

                # The other three orders show the items too.
                for item, key in (("View library by title", "Blue Songs"),
                                  ("View library by artist", "Another Artist"),
                                  ("View library by media", "CD")):
                    j.keys("Down", "Enter")
                    j.expect("Audio Library")
                    j.expect(key)
                    j.keys("Escape")
                    j.expect(item)
                # View all selections: every song, by item code.
                j.keys("Down", "Enter")
                j.expect("View Audio Selections")
                j.expect("Song ten")
                j.keys("Escape")
                j.expect("View all selections")
                j.keys("Escape")
                j.expect("Audio media")

                # The video library: one item with two movies.
                j.keys("Down", "Enter")
                j.expect("Video Library Selection")
                j.keys("Enter")
                j.expect("Video Library Entry Form")
                j.keys("=V1", "Enter", "=Director X", "Enter", "=Movie Night", "Enter", "=lp",
                       "Enter", "=Two films")
                j.expect("Long Play")  # small letters turned to capitals find the name
                j.keys("F5")
                j.expect("Video Selections")
                j.keys("=1", "Enter", "=Film one", "Enter", "=Dir One", "Enter", "=Actor A",
                       "Enter", "=Actress B", "Enter", "=1234.5", "Enter", "=2000", "Enter",
                       "=013000", "Enter")
                j.write("Video Selections")
                j.expect("Film one")
                j.keys("IC")
                j.expect("Video Selections")
                j.keys("=2", "Enter", "=Film two", "Enter", "=Dir Two", "Enter", "=Actor C",
                       "Enter", "=Actress B")
                j.write("Video Selections")
                j.expect("Film two")
                j.keys("Escape")
                j.s.wait_gone("Selection number")
                j.write("Video Library Entry Form")
                j.expect("Records:    1")
                j.keys("Escape")
                j.expect("Video Library Selection")
                j.keys("End", "Enter")
                j.expect("View Video Selections")
                j.expect("Film two")
                j.keys("Escape", "Escape")
                j.expect("Audio media")

                # All eleven reports, from the report menus. The highlight is still on the
                # video library, chosen last.
                j.keys("Home", "Down", "Down", "Enter")
                j.expect("Melvora Reports")
                j.keys("Enter")
                j.expect("Melvora Audio Reports")
                j.keys("Enter")
                for _ in range(3):
                    j.keys("Down", "Enter")
                j.keys("Escape")
                j.expect("Video Library Reports")
                j.keys("Down", "Enter")
                j.expect("Melvora Video Reports")
                j.keys("Enter")
                for _ in range(6):
                    j.keys("Down", "Enter")
                j.keys("Escape", "Escape")
                j.expect("Quit")
                # Wait until the last report is out before leaving.
                expected = self.expected_reports(owner)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    if os.path.exists(printer) and os.path.getsize(printer) >= len(expected):
                        break
                    time.sleep(0.1)
                j.keys("=Q", "Enter")
                status, same = s.exited()
                self.assertEqual(status, 0)
                self.assertTrue(same, "the terminal settings were not restored")

            with open(printer, "rb") as f:
                got = f.read()
            self.assert_same_bytes(got, expected)

    def expected_reports(self, owner):
        items = [
            {"n": 1, "CODE": "A1", "ARTIST": "Artist One", "TITLE": "First Album", "MEDIA": "CD",
             "COMMENT": "A fine record."},
            {"n": 2, "CODE": "B2", "ARTIST": "Another Artist", "TITLE": "Blue Songs",
             "MEDIA": "CD", "COMMENT": ""},
        ]
        media = {"CD": "Compact Disc", "LP": "Long Play"}
        videos = [{"n": 1, "CODE": "V1", "ARTIST": "Director X", "TITLE": "Movie Night",
                   "MEDIA": "LP", "COMMENT": "Two films"}]
        sels = [
            {"n": 1, "ITEM_CODE": "V1", "TITLE": "Film one", "DIRECTOR": "Dir One",
             "ACTOR": "Actor A", "ACTRESS": "Actress B", "COMMENT": ""},
            {"n": 2, "ITEM_CODE": "V1", "TITLE": "Film two", "DIRECTOR": "Dir Two",
             "ACTOR": "Actor C", "ACTRESS": "Actress B", "COMMENT": ""},
        ]
        out = b"".join(reports_expected.audio_reports(owner, items, media))
        return out + b"".join(reports_expected.video_reports(owner, videos, sels))

    def assert_same_bytes(self, got, want):
        if got == want:
            return
        at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]),
                  min(len(got), len(want)))
        self.fail("printer output differs at byte %d of %d (expected %d):\n got %r\nwant %r" %
                  (at, len(got), len(want), got[max(0, at - 60):at + 60],
                   want[max(0, at - 60):at + 60]))


if __name__ == "__main__":
    unittest.main()
