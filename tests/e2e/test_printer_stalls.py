"""A report printing on a printer that takes no more bytes, or on a spooler that does not end:
SIGTERM, SIGHUP and SIGINT still end the program with the terminal restored and the files
closed; a spooler cut off in the middle of its job is ended, one that has the whole job is
left to finish it, and the menu comes back saying where the report went."""

import array
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402
import reports_expected  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")
ITEMS = 80  # with full comments: a report larger than a pipe holds


def queued(fd):
    """Bytes waiting in the pipe behind fd."""
    n = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return n[0]


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class StalledPrinter(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.dir = tempfile.mkdtemp(prefix="melvora-e2e-stall-")
        rows = ["AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT"]
        self.items = []
        for i in range(ITEMS):
            lines = ["item %d, comment line %d" % (i, n) for n in range(1, 16)]
            rows.append('A%03d,Artist,Title,CD,"%s"' % (i, "\n".join(lines)))
            self.items.append({"n": i + 1, "CODE": "A%03d" % i, "ARTIST": "Artist",
                               "TITLE": "Title", "MEDIA": "CD",
                               "COMMENT": "".join(l.ljust(60) for l in lines)})
        csv = os.path.join(self.dir, "items.csv")
        with open(csv, "w") as f:
            f.write("\n".join(rows) + "\n")
        for args in (["owner", "--name", "Pat Collector"], ["import", "audio", csv]):
            subprocess.run([MELVORA] + args, cwd=self.dir, check=True, capture_output=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_report(self, s):
        s.wait_for("Press ENTER to begin")
        s.send("Enter")
        s.wait_for("Audio media")
        s.type("r")
        s.send("Enter")
        s.wait_for("Melvora Reports")
        s.send("Enter")
        s.wait_for("Melvora Audio Reports")
        s.send("Enter")  # Report by Code

    def pid_of_spooler(self, s, path):
        def text():
            try:
                with open(path) as f:
                    return f.read()
            except OSError:
                return ""
        s.wait_until(lambda: text().endswith("\n"), "the spooler to start")
        return int(text())

    def wait_stuck(self, s, fd):
        """Until the printer's pipe is nearly full: the program waits on a write."""
        s.wait_until(lambda: queued(fd) >= 40000, "the pipe to fill")

    def test_signals_end_the_program_while_it_waits_for_the_printer(self):
        pidfile = os.path.join(self.dir, "spooler.pid")
        out = os.path.join(self.dir, "spool.prn")
        fifo = os.path.join(self.dir, "lp")
        cases = [
            ("a spooler that stops reading", signal.SIGTERM,
             "|echo $$ > '%s'; exec sleep 1000" % pidfile),
            ("a spooler with the whole job that does not end", signal.SIGHUP,
             "|cat > '%s'; echo $$ > '%s'; exec sleep 1000" % (out, pidfile)),
            ("a FIFO that stops reading", signal.SIGINT, fifo),
        ]
        for name, sig, printer in cases:
            with self.subTest(name):
                for p in (pidfile, out, fifo):
                    if os.path.exists(p):
                        os.unlink(p)
                reader = None
                if printer == fifo:
                    os.mkfifo(fifo)
                    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                spooler = None
                try:
                    with Session([MELVORA], cwd=self.dir,
                                 env={"MELVORA_PRINTER": printer}) as s:
                        self.start_report(s)
                        if reader is not None:
                            self.wait_stuck(s, reader)
                        else:
                            spooler = self.pid_of_spooler(s, pidfile)
                            if sig == signal.SIGTERM:
                                stdin = os.open("/proc/%d/fd/0" % spooler,
                                                os.O_RDONLY | os.O_NONBLOCK)
                                try:
                                    self.wait_stuck(s, stdin)
                                finally:
                                    os.close(stdin)
                        s.kill(sig)
                        status, tty = s.exited()
                        self.assertTrue(tty, "terminal restored")
                        self.assertNotEqual(status, 0)
                    if sig == signal.SIGTERM:  # its job was cut off: ended
                        s.wait_until(lambda: gone(spooler), "the spooler to end")
                    elif spooler is not None:  # it has the whole job: left to finish
                        self.assertFalse(gone(spooler))
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), reports_expected.audio_reports(
                                "Pat Collector", self.items, {})[0])
                finally:
                    if reader is not None:
                        os.close(reader)
                    if spooler is not None and not gone(spooler):
                        os.kill(spooler, signal.SIGKILL)
                # The files were closed cleanly: the next start opens them without a rebuild.
                with Session([MELVORA], cwd=self.dir) as s:
                    self.assertEqual(s.starts_clean_and_quits(), (0, True))

    def test_a_spooler_with_the_whole_job_is_left_to_finish_and_the_menu_says_where_it_went(self):
        pidfile = os.path.join(self.dir, "spooler.pid")
        out = os.path.join(self.dir, "spool.prn")
        cases = [
            # Renders for longer than any printer stall once it has the whole job.
            ("|cat > '%s'; echo $$ > '%s'; exec sleep 1000" % (out, pidfile),
             "Handed to |cat > "),
            ("", "Printed to PRINTER.PRN"),
        ]
        for printer, note in cases:
            with self.subTest(printer or "the default"):
                spooler = None
                try:
                    with Session([MELVORA], cwd=self.dir,
                                 env={"MELVORA_PRINTER": printer}) as s:
                        self.start_report(s)
                        s.wait_for(note)
                        self.assertNotIn("Printer off-line", s.text())
                        self.assertIn("Report by Code", s.text())
                        if printer:
                            spooler = self.pid_of_spooler(s, pidfile)
                            self.assertFalse(gone(spooler))
                            self.assertIn(", still at it", s.text())
                        # The menu takes keys again: Esc leaves it, and the note with it.
                        s.send("Escape")
                        s.wait_gone("Melvora Audio Reports")
                        self.assertNotIn(note, s.text())
                    path = out if printer else os.path.join(self.dir, "PRINTER.PRN")
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), reports_expected.audio_reports(
                            "Pat Collector", self.items, {})[0])
                    if spooler is not None:
                        self.assertFalse(gone(spooler))
                finally:
                    if spooler is not None and not gone(spooler):
                        os.kill(spooler, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
