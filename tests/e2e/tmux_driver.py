"""Drives a program in a real terminal: a detached tmux session of its own (80 x 25 unless
told otherwise), on a private tmux server that nothing else shares.

    from tmux_driver import Session
    with Session([melvora], cwd=workdir) as s:
        s.wait_for("Audio media")
        s.send("Down", "Enter")
        s.wait_for("View library by codes")
        assert "AUDIO" in s.row(1)

Keys are tmux key names: Enter, Escape, Tab, BTab (Shift-Tab), BSpace, Up, Down, Left,
Right, Home, End, PPage, NPage, IC (Ins), DC (Del), F1..F10, S-F1, C-j, C-q, C-Enter,
C-Escape, C-PPage, C-NPage. Text goes with type(). Every wait is bounded: a program that
never shows what is awaited fails the test with the screen in the message, never hangs it.
"""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

EXIT_MARK = "__E2E_EXIT__"
STOP_MARK = "__E2E_STOPPED__"
WATCHDOG_SECONDS = 1800

# Runs the program once Enter arrives (so that the output log is in place before its first
# byte), as a job of its own as under a login shell: stopped, it shows STOP_MARK and goes on
# in the foreground at the next Enter, as after "fg". At the end it reports the exit status
# and whether the terminal settings are as it found them.
_WRAPPER = (
    'read _go; before=$(stty -g); set -m; "$@"; status=$?; '
    'while [ -n "$(jobs -s)" ]; do echo "' + STOP_MARK + '"; read _go; fg >/dev/null; status=$?; done; '
    'set +m; after=$(stty -g); '
    '[ "$before" = "$after" ] && tty=same || tty=changed; '
    'echo; echo "' + EXIT_MARK + ' $status $tty"; exec sleep 86400'
)

_CONFIG = """\
set -g status off
set -g default-terminal tmux-256color
set -s escape-time 0
set -s extended-keys on
set -g history-limit 0
"""


class Timeout(AssertionError):
    pass


class Session:
    def __init__(self, argv, cwd=None, env=None, width=80, height=25, term="tmux-256color"):
        if shutil.which("tmux") is None:
            raise RuntimeError("tmux is not installed")
        self.argv = [str(a) for a in argv]
        self.cwd = str(cwd) if cwd else os.getcwd()
        self.env = dict(env or {})
        self.width, self.height, self.term = width, height, term
        self.dir = None
        self.started = False

    # ---- life ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="melvora-e2e-")
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.log = os.path.join(self.dir, "output.raw")
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write(_CONFIG)
        open(self.log, "wb").close()
        self._conf = conf
        envs = ["TERM=" + self.term, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"]
        envs += ["%s=%s" % kv for kv in self.env.items()]
        cmd = ["env"] + envs + ["bash", "--norc", "--noprofile", "-c", _WRAPPER, "wrapper"] + self.argv
        try:
            self._tmux("new-session", "-d", "-s", "e2e", "-x", str(self.width), "-y",
                       str(self.height), "-c", self.cwd, *cmd)
            self.started = True
            # If the test itself is killed, the server and the program go in the end anyway.
            self._tmux("new-window", "-d", "-t", "e2e:9", "sleep %d; tmux -S %s kill-server" %
                       (WATCHDOG_SECONDS, shlex.quote(self.socket)))
            self._tmux("pipe-pane", "-t", "e2e:0", "-o", "cat >> " + shlex.quote(self.log))
            self.send("Enter")
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.started:
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
            self.started = False
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.socket, "-f", self._conf, *args],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("tmux %s: %s" % (args[0], r.stderr.strip()))
        return r.stdout

    # ---- keys ----

    def send(self, *keys):
        """Presses tmux-named keys, in order."""
        if keys:
            self._tmux("send-keys", "-t", "e2e:0", *keys)

    def type(self, text):
        """Types text literally (UTF-8)."""
        self._tmux("send-keys", "-t", "e2e:0", "-l", "--", text)  # text may begin with "-"

    # ---- what shows ----

    def screen(self):
        """The visible rows, as text (trailing blanks removed), padded to the height."""
        out = self._tmux("capture-pane", "-p", "-t", "e2e:0")
        rows = out.split("\n")[: self.height]
        return rows + [""] * (self.height - len(rows))

    def row(self, n):
        """Row n, counted from 1."""
        return self.screen()[n - 1]

    def text(self):
        return "\n".join(self.screen())

    def flag(self, name):
        """A tmux format variable of the pane: alternate_on, cursor_flag, wrap_flag,
        keypad_cursor_flag, pane_width, pane_height, window_bell_flag, ..."""
        return self._tmux("display-message", "-p", "-t", "e2e:0", "#{%s}" % name).strip()

    def raw(self):
        """Every byte the pane received since start: what the program wrote."""
        with open(self.log, "rb") as f:
            return f.read()

    def wait_until(self, predicate, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return
            if time.monotonic() > deadline:
                raise Timeout("waited %.0f s for %s; the screen:\n%s" %
                              (timeout, what, self.text()))
            time.sleep(0.05)

    def wait_for(self, text, timeout=20.0):
        """Waits until the screen shows text; returns the screen."""
        self.wait_until(lambda: text in self.text(), repr(text), timeout)
        return self.screen()

    def wait_gone(self, text, timeout=20.0):
        self.wait_until(lambda: text not in self.text(), "%r to go" % text, timeout)

    # ---- the program ----

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "e2e:0", "-x", str(width), "-y", str(height))

    def program_pid(self):
        """The pid of the program (a child of the wrapper shell); None once it ended."""
        shell = int(self.flag("pane_pid"))
        try:
            with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
                kids = [int(p) for p in f.read().split()]
        except OSError:
            return None
        for pid in kids:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() not in ("sleep", "bash"):
                        return pid
            except OSError:
                pass
        return None

    def kill(self, sig=signal.SIGTERM):
        pid = self.program_pid()
        if pid is None:
            raise AssertionError("the program is not running")
        os.kill(pid, sig)

    def resume(self):
        """Continues a program stopped by SIGTSTP, in the foreground, as "fg" does."""
        self.send("Enter")

    def starts_clean_and_quits(self):
        """For files the last run closed cleanly: the start comes without a key rebuild or a
        refusal to share; Enter, then Esc ends the program. Returns what exited() does."""
        self.wait_for("Press ENTER to begin")
        for said in (b"REBUILDING", b"Cannot Share"):
            if said in self.raw():
                raise AssertionError(f"{said.decode()} at the start of files closed cleanly")
        self.send("Enter", "Escape")
        return self.exited()

    def exited(self, timeout=20.0):
        """Waits for the program to end: (exit status, terminal settings as found)."""
        self.wait_for(EXIT_MARK, timeout)
        for line in self.screen():
            if line.startswith(EXIT_MARK):
                _, status, tty = line.split()
                return int(status), tty == "same"
        raise AssertionError("no exit line")


if __name__ == "__main__":
    # Try a program by hand: tmux_driver.py [--cwd DIR] [--keys "F1 Down"] -- PROGRAM ARGS
    import argparse

    ap = argparse.ArgumentParser()
    ap.add_argument("--cwd")
    ap.add_argument("--keys", default="")
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("program", nargs="+")
    a = ap.parse_args()
    with Session(a.program, cwd=a.cwd) as s:
        time.sleep(a.wait)
        for k in a.keys.split():
            s.send(k)
            time.sleep(0.1)
        time.sleep(a.wait)
        print(s.text())
