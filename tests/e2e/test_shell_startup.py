"""The catalogue's start in a real terminal: an empty directory, a rebuilt key file, a file
another station holds open, a damaged key file; and the ways the program ends."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")
DATA_FILES = ["AUDIO.DAT", "VIDEO.DAT", "MEDIA.DAT", "AUD_SEL.DAT", "VID_SEL.DAT", "USER.DAT"]


class Startup(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.dir = tempfile.mkdtemp(prefix="melvora-e2e-shell-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def session(self):
        return Session([MELVORA], cwd=self.dir)

    def make_catalogue(self):
        with self.session() as s:
            s.wait_for("Press ENTER to begin")
            s.send("Enter")
            s.wait_for("Audio media")
            s.send("Escape")
            self.assertEqual(s.exited(), (0, True))

    def test_empty_directory_gets_six_files_and_the_title_screen(self):
        with self.session() as s:
            screen = s.wait_for("Press ENTER to begin")
            for name in DATA_FILES:
                self.assertTrue(os.path.exists(os.path.join(self.dir, name)), name)
            self.assertIn("MELVORA - THE Complete Audio/Video Library", screen[14])
            self.assertIn("presents...", screen[11])
            raw = s.raw().decode("utf-8", "replace")
            self.assertNotIn("REBUILDING", raw)
            self.assertNotIn("Cannot Share", raw)
            s.send("Enter")
            s.wait_for("Audio media")
            s.type("q")
            s.send("Enter")
            self.assertEqual(s.exited(), (0, True))

    def test_deleted_video_key_file_is_rebuilt(self):
        self.make_catalogue()
        os.remove(os.path.join(self.dir, "VIDEO.K03"))
        with self.session() as s:
            s.wait_for("Press ENTER to begin")
            self.assertIn(b"REBUILDING KEY FILES FOR VIDEO", s.raw())
            self.assertNotIn("REBUILDING", s.text())
            self.assertTrue(os.path.exists(os.path.join(self.dir, "VIDEO.K03")))
            s.send("Enter")
            s.wait_for("Audio media")
            s.send("Escape")
            self.assertEqual(s.exited(), (0, True))

    def test_audio_open_at_another_station_stops_the_rebuild(self):
        self.make_catalogue()
        with self.session() as other:
            other.wait_for("Press ENTER to begin")
            os.remove(os.path.join(self.dir, "AUDIO.K02"))
            with self.session() as s:
                screen = s.wait_for("EXCLUSIVE ACCESS REQUIRED TO REBUILD KEYS FOR AUDIO")
                self.assertIn("EXCLUSIVE ACCESS REQUIRED TO REBUILD KEYS FOR AUDIO", screen[24])
                s.type("x")
                s.wait_for("Press ENTER to begin")
                s.send("Enter")
                s.wait_for("Audio media")
                s.send("Escape")
                self.assertEqual(s.exited(), (0, True))
            other.send("Enter")
            other.wait_for("Audio media")
            other.send("Escape")
            self.assertEqual(other.exited(), (0, True))

    def test_cut_media_key_file_stops_in_the_stop_box(self):
        self.make_catalogue()
        with open(os.path.join(self.dir, "MEDIA.K01"), "r+b") as f:
            f.truncate(3)
        with self.session() as s:
            s.wait_for("Cannot Share MEDIA - Error: INVALID KEY FILE")
            s.send("Enter")
            s.wait_for("Cannot Share MEDIA - Error: INVALID KEY FILE")
            self.assertNotIn("Press ENTER to begin", s.text())
            s.send("Escape")
            status, tty = s.exited()
            self.assertTrue(tty, "terminal restored")
            self.assertNotEqual(status, 0)

    def test_small_terminal_waits_until_large_enough_or_esc(self):
        with Session([MELVORA], cwd=self.dir, width=70, height=20) as s:
            s.wait_for("too small for Melvora")
            s.resize(80, 25)
            s.width, s.height = 80, 25  # the driver captures as many rows as it was told
            s.wait_for("Press ENTER to begin")
            s.send("Enter")
            s.wait_for("Audio media")
            s.send("Escape")
            self.assertEqual(s.exited(), (0, True))
        with Session([MELVORA], cwd=self.dir, width=80, height=24) as s:
            s.wait_for("too small for Melvora")
            s.send("Escape")
            status, tty = s.exited()
            self.assertTrue(tty, "terminal restored")

    def test_signals_end_the_program_cleanly(self):
        self.make_catalogue()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig):
                with self.session() as s:
                    s.wait_for("Press ENTER to begin")
                    s.send("Enter")
                    s.wait_for("Audio media")
                    s.kill(sig)
                    status, tty = s.exited()
                    self.assertTrue(tty, "terminal restored")
                    self.assertNotEqual(status, 0)
                # The files were closed cleanly: the next start opens them without a rebuild.
                with self.session() as s:
                    self.assertEqual(s.starts_clean_and_quits(), (0, True))


if __name__ == "__main__":
    unittest.main()
