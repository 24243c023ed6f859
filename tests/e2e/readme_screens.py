"""The README's first session, run in the real program: the screens it shows on the way,
as the README pictures them. `python3 tests/e2e/readme_screens.py build/melvora` prints
them in the README's form, to paste after a change of the screens; test_readme.py checks
that the README still shows them so."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

# The README's printer: every report a PDF of its own, named by the date and time.
PRINTER = '|melvora render - --pdf "report-$(date +%F-%H%M%S).pdf"'
# The pictures, in the README's order: (name, what the screen shows last when it is taken).
NAMES = ("The main menu", "An item and its two songs", "Found by typing its title",
         "Printed, with a note of where to")


def first_session(melvora, directory):
    """Runs the session in `directory`; returns the pictures by name, each 25 rows."""
    shots = {}
    env = {"MELVORA_PRINTER": PRINTER,
           "PATH": os.path.dirname(os.path.abspath(melvora)) + ":" + os.environ["PATH"]}
    # A program built with the sanitizers renders too: fontconfig keeps its cache to the end,
    # which LeakSanitizer would count against the spooler (as the render tests allow for).
    suppressions = os.path.join(directory, ".lsan-suppressions")
    with open(suppressions, "w") as f:
        f.write("leak:libfontconfig.so\n")
    env["LSAN_OPTIONS"] = "suppressions=" + suppressions

    def settle(s, text):
        s.wait_for(text)
        time.sleep(0.3)  # the rest of the screen drawn with it

    with Session([melvora], cwd=directory, env=env) as s:
        s.wait_for("Press ENTER to begin")
        s.send("Enter")
        settle(s, "Press F1 for help")
        shots[NAMES[0]] = s.screen()
        s.send("Enter")  # Audio media
        s.wait_for("View library by codes")
        s.send("Enter")  # the library is empty: the entry form at once
        s.wait_for("Record will be Added")
        s.type("KB77")
        s.send("Enter")
        s.type("Kasper Brio Trio")
        s.send("Enter")
        s.type("Quiet Rooms")
        s.send("Enter")
        s.send("F2")  # no media types yet: the media form at once
        s.wait_for("Media Type Entry Form")
        s.type("CD")
        s.send("Enter")
        s.type("Compact Disc")
        s.send("Enter")
        s.wait_for("Records:    1")
        s.send("Enter")  # picks it
        s.wait_for("CD        Compact Disc")
        s.send("F5")  # no songs yet: the song form at once
        s.wait_for("Audio Selections")
        for number, title, length in (("1", "First Light", "000412"),
                                      ("2", "Quiet Rooms", "000738")):
            if number != "1":
                s.send("IC")
                s.wait_for("Audio Selections")
            s.type(number)
            s.send("Enter")
            s.type(title)
            s.send("Enter")
            s.type(length)
            s.send("C-j")
            s.wait_for("%s  %s" % (number, title))
        settle(s, "2  Quiet Rooms")
        shots[NAMES[1]] = s.screen()
        s.send("Escape")  # back to the item's form
        s.wait_for("Press F5 to enter")
        s.send("C-j")  # saves the item
        s.wait_for("Records:    1")
        s.send("Escape")
        s.wait_for("View library by title")
        s.send("Down", "Enter")
        s.wait_for("Select by title")
        s.type("qui")
        settle(s, "Select by title - qui")
        shots[NAMES[2]] = s.screen()
        s.send("Escape")
        s.wait_for("View library by title")
        s.send("Escape")
        s.wait_for("Press F1 for help")
        s.type("r")  # the menu's letter: Reports
        s.send("Enter")
        s.wait_for("Audio Library Reports")
        s.send("Enter")
        s.wait_for("Report by Code")
        s.send("Enter")
        settle(s, "Printed through")
        shots[NAMES[3]] = s.screen()
        s.send("Escape")
        s.wait_for("Melvora Reports")
        s.send("Escape")
        s.wait_for("Quit")
        s.send("Escape")  # leaves the program
        status, tty = s.exited()
        assert (status, tty) == (0, True), (status, tty)
    return shots


def picture(name, rows):
    """One picture as the README holds it: its title line and a block of the screen's rows."""
    return "*%s:*\n\n```\n%s\n```\n" % (name, "\n".join(rows).rstrip("\n"))


def markdown(shots):
    return "\n".join(picture(name, shots[name]) for name in NAMES)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="melvora-screens-") as d:
        print(markdown(first_session(os.path.abspath(sys.argv[1]), d)))
