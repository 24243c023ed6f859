"""The catalogue on a disk that fills up and on one that is read-only (a small tmpfs of its
own; skipped where this user may not mount one).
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


def keys(s, *ks):
    for k in ks:
        if k.startswith("="):
            s.type(k[1:])
        else:
            s.send(k)
        time.sleep(0.03)


class SmallDisk(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="melvora-disk-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", self.tmp],
                           capture_output=True)
        if r.returncode != 0:
            os.rmdir(self.tmp)
            self.skipTest("cannot mount a tmpfs here")
        subprocess.run([MELVORA, "owner", "--name", "DiskFile Test"], cwd=self.tmp, check=True,
                       capture_output=True)

    @staticmethod
    def mount_retried(args):
        # A station that has just quit may still be letting go of its files, and a disk with
        # files open for writing can be neither unmounted nor made read-only: try a few times.
        for _ in range(50):
            r = subprocess.run(args, capture_output=True)
            if r.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def tearDown(self):
        if not self.mount_retried(["umount", self.tmp]):
            subprocess.run(["umount", "-l", self.tmp], capture_output=True)
        os.rmdir(self.tmp)

    def fill_disk(self):
        filler = os.path.join(self.tmp, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        return filler

    def test_full_disk_during_an_add_keeps_the_form_and_the_retry_writes(self):
        with Session([MELVORA], cwd=self.tmp) as s:
            s.wait_for("Press ENTER to begin")
            keys(s, "Enter")
            s.wait_for("Audio media")
            keys(s, "Enter", "Enter")
            s.wait_for("Record will be Added")
            filler = self.fill_disk()
            keys(s, "=Z9", "Enter", "=DiskFile Full Artist", "Enter", "=Nowhere", "Enter", "Enter",
                 "=" + "x" * 60 * 14, "C-j")
            s.wait_for("Press Esc to quit program")
            self.assertIn("Adding to AUDIO", s.text())
            # Enter: the form stays, with what was typed; nothing was stored.
            keys(s, "Enter")
            s.wait_gone("Press Esc to quit program")
            s.wait_for("DiskFile Full Artist")
            out = subprocess.run([MELVORA, "export", "audio"], cwd=self.tmp, capture_output=True,
                                 text=True)
            self.assertNotIn("Z9", out.stdout)
            # Room again: completing the form writes the record.
            os.remove(filler)
            keys(s, "C-j")
            s.wait_gone("Audio Library Entry Form")
            s.wait_for("Records:    1")
        out = subprocess.run([MELVORA, "export", "audio"], cwd=self.tmp, capture_output=True,
                             text=True, check=True)
        self.assertIn("Z9,DiskFile Full Artist,Nowhere", out.stdout)
        check = subprocess.run([MELVORA, "check"], cwd=self.tmp, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_full_disk_while_a_file_is_made_leaves_it_missing_then_it_is_made(self):
        for f in os.listdir(self.tmp):
            if f.startswith("USER."):
                os.remove(os.path.join(self.tmp, f))
        filler = self.fill_disk()
        r = subprocess.run([MELVORA, "owner", "--name", "T"], cwd=self.tmp, capture_output=True,
                           text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("DISK FULL", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "USER.DAT")))
        self.assertEqual([f for f in os.listdir(self.tmp) if f.endswith(".NEW")], [])
        os.remove(filler)
        r = subprocess.run([MELVORA, "owner", "--name", "T"], cwd=self.tmp, capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with Session([MELVORA], cwd=self.tmp) as s:
            s.wait_for("Press ENTER to begin")
        check = subprocess.run([MELVORA, "check"], cwd=self.tmp, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_read_only_disk_stops_in_the_box(self):
        # Create the files first, then make the disk read-only.
        with Session([MELVORA], cwd=self.tmp) as s:
            s.wait_for("Press ENTER to begin")
        self.assertTrue(self.mount_retried(["mount", "-o", "remount,ro", self.tmp]))
        with Session([MELVORA], cwd=self.tmp) as s:
            s.wait_for("Press Esc to quit program")
            self.assertIn("Cannot Share AUDIO - Error: ", s.text())
            keys(s, "Escape")
            status, same = s.exited()
            self.assertTrue(same)


if __name__ == "__main__":
    unittest.main()
