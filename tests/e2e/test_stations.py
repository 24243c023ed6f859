"""Two stations, two real terminals, one catalogue directory: what one station writes, the
other must never overwrite unseen.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "build/melvora")
HOLD = os.environ.get("MELVORA_HOLD", os.path.join(os.path.dirname(MELVORA), "e2e_hold"))


def keys(s, *ks):
    for k in ks:
        if k.startswith("="):
            s.type(k[1:])
        else:
            s.send(k)
        time.sleep(0.03)


def export(cat):
    out = subprocess.run([MELVORA, "export", "audio"], cwd=cat, check=True,
                         capture_output=True, text=True).stdout
    return [line.split(",") for line in out.splitlines()[1:]]


def into_codes_table(s):
    s.wait_for("Press ENTER to begin")
    keys(s, "Enter")
    s.wait_for("Audio media")
    keys(s, "Enter")
    s.wait_for("View library by codes")
    keys(s, "Enter")
    s.wait_for("Records:")


class TwoStations(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="melvora-stations-")
        self.cat = self.tmp.name
        with open(os.path.join(self.cat, "a.csv"), "w") as f:
            f.write("AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n"
                    "A1,Artist One,First Album,LP,\nB2,Band Two,Second,CD,\n")
        subprocess.run([MELVORA, "import", "audio", "a.csv"], cwd=self.cat, check=True,
                       capture_output=True)

    def tearDown(self):
        self.tmp.cleanup()

    def stations(self):
        return (Session([MELVORA], cwd=self.cat), Session([MELVORA], cwd=self.cat))

    def test_second_writer_sees_the_first_writers_change(self):
        one, two = self.stations()
        with one, two:
            into_codes_table(one)
            into_codes_table(two)
            # Both open A1 for a change.
            for s in (one, two):
                keys(s, "Home", "Enter")
                s.wait_for("Record will be Changed")
            # Station one changes the title and writes.
            keys(one, "Enter", "Enter", "End", "= Remastered", "C-j")
            one.wait_gone("Audio Library Entry Form")
            one.wait_for("First Album Remastered")
            # Station two changes the artist and writes: refused, with one's version shown.
            keys(two, "Enter", "End", "= Jr", "C-j")
            two.wait_for("CHANGED BY ANOTHER STATION")
            two.wait_for("First Album Remastered")
            self.assertNotIn("Artist One Jr", two.text())
            # Writing again now succeeds.
            keys(two, "C-j")
            two.wait_gone("Audio Library Entry Form")
            rows = {r[0]: r for r in export(self.cat)}
            self.assertEqual(rows["A1"][1], "Artist One")
            self.assertEqual(rows["A1"][2], "First Album Remastered")

    def test_a_change_of_a_record_deleted_elsewhere_brings_it_back(self):
        one, two = self.stations()
        with one, two:
            into_codes_table(one)
            into_codes_table(two)
            keys(one, "Home", "Down", "Enter")
            one.wait_for("Record will be Changed")
            keys(two, "Home", "Down", "DC")
            two.wait_for("Press Enter to Delete")
            keys(two, "Enter")
            two.wait_for("Records:    1")
            self.assertEqual([r[0] for r in export(self.cat)], ["A1"])
            keys(one, "Enter", "Enter", "End", "= Again", "C-j")
            one.wait_gone("Audio Library Entry Form")
            one.wait_for("Second Again")
            rows = {r[0]: r for r in export(self.cat)}
            self.assertEqual(rows["B2"][2], "Second Again")

    def test_a_held_record_makes_the_writer_wait_then_write(self):
        one = Session([MELVORA], cwd=self.cat)
        with one:
            into_codes_table(one)
            keys(one, "Home", "Enter")
            one.wait_for("Record will be Changed")
            keys(one, "Enter", "Enter", "End", "= Held")
            holder = subprocess.Popen([HOLD, self.cat, "AUDIO", "1", "3"],
                                      stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(holder.stdout.readline().strip(), "held")
                keys(one, "C-j")
                # The form waits while the other station holds the record ...
                time.sleep(1.0)
                self.assertIn("Audio Library Entry Form", one.text())
                self.assertEqual(export(self.cat)[0][2], "First Album")
                # ... and writes as soon as it lets go.
                self.assertEqual(holder.stdout.readline().strip(), "released")
                one.wait_gone("Audio Library Entry Form", timeout=15)
            finally:
                holder.wait(timeout=30)
            self.assertEqual(export(self.cat)[0][2], "First Album Held")

    def test_a_browsing_station_sees_a_new_record_when_its_page_is_rebuilt(self):
        one, two = self.stations()
        with one, two:
            into_codes_table(one)
            into_codes_table(two)
            keys(two, "IC")
            two.wait_for("Record will be Added")
            keys(two, "=A5", "Enter", "=New Artist", "Enter", "=Fresh", "C-j")
            two.wait_gone("Audio Library Entry Form")
            two.wait_for("Records:    3")
            # One's page keeps what it read; the count and a rebuilt page show the new item.
            self.assertNotIn("Fresh", one.text())
            keys(one, "C-PPage")
            one.wait_for("Fresh")
            one.wait_for("Records:    3")

    def test_quitting_both_leaves_no_lock_behind(self):
        one, two = self.stations()
        with one, two:
            for s in (one, two):
                s.wait_for("Press ENTER to begin")
                keys(s, "Enter")
                s.wait_for("Quit")
                keys(s, "=Q", "Enter")
                self.assertEqual(s.exited(), (0, True))
        # A third program gets the files for itself (the exclusive open of a rebuild).
        os.remove(os.path.join(self.cat, "AUDIO.K02"))
        with Session([MELVORA], cwd=self.cat) as three:
            three.wait_for("Press ENTER to begin")
            self.assertNotIn("EXCLUSIVE ACCESS", three.text())
        self.assertTrue(os.path.exists(os.path.join(self.cat, "AUDIO.K02")))


if __name__ == "__main__":
    unittest.main()
