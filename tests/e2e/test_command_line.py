"""The melvora command as a shell user meets it: -C DIR for the interactive program and every
command, the manual page against the program's own --help texts, and bash completion."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")
SOURCE = os.environ.get("MELVORA_SOURCE_DIR", "")
BUILD = os.environ.get("MELVORA_BINARY_DIR", "")


def melvora(*args, cwd=None, input=None):
    return subprocess.run([MELVORA, *args], capture_output=True, text=True, cwd=cwd, input=input,
                          timeout=60)


class Base(unittest.TestCase):
    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.tmp = tempfile.mkdtemp(prefix="melvora-cmdline-")
        self.here = os.path.join(self.tmp, "here")  # where the command is started
        self.cat = os.path.join(self.tmp, "cat")  # the catalogue -C names
        os.mkdir(self.here)
        os.mkdir(self.cat)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class DashC(Base):
    def test_every_command_works_on_the_catalogue_in_dir(self):
        with open(os.path.join(self.cat, "media.csv"), "w") as f:
            f.write("MEDIA_CODE,MEDIA_NAME\nLP,Long play\n")
        with open(os.path.join(self.cat, "audio.csv"), "w") as f:
            f.write("AUDIO_CODE,TITLE\nA1,Songs for a long night\n")
        with open(os.path.join(self.cat, "page.prn"), "w") as f:
            f.write("a page\f")
        # (arguments after -C cat, what the output holds); relative paths are the catalogue's
        steps = [
            (["import", "media", "media.csv"], "row 2 (line 2): added"),
            (["import", "audio", "audio.csv"], "row 2 (line 2): added"),
            (["owner", "--name", "Someone"], ""),
            (["owner"], "Someone"),
            (["export", "media", "-o", "out.csv"], ""),
            (["find", "long"], "A1"),
            (["check"], "MEDIA.DAT: ok, 1 record"),
            (["backup", "saved"], ""),
            (["render", "page.prn"], "a page"),
            (["restore", "saved"], ""),
            (["export", "media"], "LP,Long play"),
        ]
        for args, shown in steps:
            r = melvora("-C", self.cat, *args, cwd=self.here)
            self.assertEqual(r.returncode, 0, (args, r.stdout, r.stderr))
            self.assertIn(shown, r.stdout, args)
        for made in ("MEDIA.DAT", "USER.DAT", "out.csv", "saved/MEDIA.DAT"):
            self.assertTrue(os.path.exists(os.path.join(self.cat, made)), made)
        self.assertEqual(os.listdir(self.here), [])
        # several -C, each from the one before, and the joined form
        self.assertIn("LP,Long play", melvora("-C", self.tmp, "-Ccat", "export", "media").stdout)

    def test_a_missing_or_unusable_dir_is_an_error_and_nothing_is_created(self):
        with open(os.path.join(self.tmp, "file"), "w"):
            pass
        cases = [
            (["-C", "nowhere", "check"], "cannot change to directory nowhere: No such file"),
            (["-C", "nowhere"], "cannot change to directory nowhere: No such file"),
            (["-C", "../file", "owner", "--name", "X"], "../file: Not a directory"),
            (["-C"], "-C needs a directory"),
            (["-C", "", "check"], "-C needs a directory"),
        ]
        for args, message in cases:
            r = melvora(*args, cwd=self.here)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(message, r.stderr, args)
            self.assertEqual(r.stdout, "", args)
        self.assertEqual(os.listdir(self.here), [])
        self.assertFalse(os.path.exists(os.path.join(self.here, "nowhere")))

    def test_the_interactive_program_opens_the_catalogue_in_dir(self):
        with Session([MELVORA, "-C", self.cat], cwd=self.here) as s:
            s.wait_for("Press ENTER to begin")
            s.send("Enter")
            s.wait_for("Audio media")
            s.send("Escape")
            self.assertEqual(s.exited(), (0, True))
        self.assertTrue(os.path.exists(os.path.join(self.cat, "AUDIO.DAT")))
        self.assertEqual(os.listdir(self.here), [])


def main_commands(main_help):
    """The commands melvora --help lists, one a line with what it does."""
    listed = main_help.split("beside running stations:\n", 1)[1].split("\nRun ", 1)[0]
    return [l.split()[0] for l in listed.splitlines() if not l.startswith("   ")]


def usage_words(text):
    """The subcommands and options a help text's usage lines name."""
    lines = [l for l in text.splitlines() if l.startswith(("Usage:", "       melvora", "      "))]
    return set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", "\n".join(lines)))


class ManualPage(unittest.TestCase):
    def setUp(self):
        page = os.path.join(BUILD, "melvora.1")
        if not os.path.isfile(page):
            self.skipTest("MELVORA_BINARY_DIR holds no manual page")
        self.page = page
        with open(page) as f:
            roff = f.read()
        # the page as words: fonts and escapes of roff left out
        self.text = re.sub(r"\\f[BIRP]|\\&", "", roff).replace("\\-", "-")

    def entry(self, command):
        """The manual page's paragraph of a command, from its line to the next entry."""
        m = re.search(r"^" + re.escape(command) + r"( [^\n]*)?\n\.RS 4\n(.*?)\n\.RE", self.text,
                      re.M | re.S)
        self.assertIsNotNone(m, "the manual page has no entry for " + command)
        return m.group(0)

    def test_names_every_command_and_option_of_the_help_texts(self):
        main = subprocess.run([MELVORA, "--help"], capture_output=True, text=True).stdout
        commands = main_commands(main)
        self.assertIn("import", commands)
        options = self.text[self.text.index(".SH OPTIONS"):self.text.index(".SH COMMANDS")]
        for opt in re.findall(r"^\s+(-\S+)", main, re.M):
            self.assertIn(opt, options)
        # each command, and the collection import named in import's help, with its options
        for command in commands + ["import discogs"]:
            args = command.split() + ["--help"]
            text = subprocess.run([MELVORA, *args], capture_output=True, text=True).stdout
            if command == "import":  # its help names discogs' usage too: that has its own entry
                text = "\n".join(l for l in text.splitlines() if "discogs" not in l)
            entry = self.entry(command)
            self.assertTrue(text.startswith("Usage: melvora " + command), command)
            for opt in usage_words(text):
                self.assertIn(opt, entry, command)
        for word in ("MELVORA_PRINTER", "MELVORA.HLP", "AUDIO.DAT", "DISCOGS.LST",
                     "EXIT STATUS", "ENVIRONMENT", "FILES"):
            self.assertIn(word, self.text)

    def test_lists_the_commands_in_order_and_the_keys_of_the_catalogue(self):
        commands = self.text[self.text.index(".SH COMMANDS"):self.text.index(".SH ENVIRONMENT")]
        names = re.findall(r"^([a-z][a-z ]*?)(?: [^\n]*)?\n\.RS 4", commands, re.M)
        self.assertGreaterEqual(len(names), 11)
        self.assertEqual(names, sorted(names))
        keys = self.text[self.text.index(".SH KEYS"):self.text.index(".SH OPTIONS")]
        for key in ("Enter", "Ins", "Del", "F1", "F2", "F5", "Ctrl-Enter", "Ctrl-J", "Esc",
                    "Ctrl-Esc", "Ctrl-Q", "PgUp", "PgDn", "Ctrl-PgUp", "Home", "locator",
                    "Quit"):
            self.assertIn(key, keys)
        self.assertIn("orphan", self.entry("check"))
        self.assertIn("US Letter", self.entry("render"))

    def test_renders_without_warnings(self):
        r = subprocess.run(["man", "--warnings", "-l", self.page], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MAN_DISABLE_SECCOMP="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertIn("EXIT STATUS", r.stdout)


def clear_line(s):
    """Empties the command line (as keys, in order with those typed after it)."""
    s.send("C-e", "C-u")
    s.wait_until(lambda: [r for r in s.screen() if r][-1] == "$", "an empty command line")


class Completion(Base):
    def test_bash_completes_commands_tables_and_options(self):
        script = os.path.join(SOURCE, "completion", "melvora.bash")
        rc = os.path.join(self.tmp, "bashrc")
        with open(rc, "w") as f:
            f.write("PS1='$ '\nHISTFILE=/dev/null\n")
            setup = "/usr/share/bash-completion/bash_completion"
            if os.path.isfile(setup):  # as a user's shell has it, when the package is there
                f.write(". %s\n" % setup)
            f.write(". %s\n" % script)
        with Session(["bash", "--rcfile", rc, "-i"], cwd=self.cat, width=120) as s:
            s.wait_until(lambda: s.text().strip() == "$", "the shell ready")
            # A command, an ambiguous table finished by hand, an option and its value; the
            # screen shows no blank at the end of a line, so each word typed next shows the
            # blank a completion put after the last.
            s.type("melvora exp")
            s.send("Tab")
            s.wait_for("$ melvora export")
            s.type("vid")
            s.send("Tab")
            s.wait_for("$ melvora export video")
            s.type("-s")
            s.send("Tab")
            s.wait_for("$ melvora export video-selections")
            s.type("--f")
            s.send("Tab")
            s.wait_for("$ melvora export video-selections --format")
            s.type("j")
            s.send("Tab")
            s.type("-o")
            s.wait_for("$ melvora export video-selections --format json -o")
            clear_line(s)
            # every command is offered at the start, and import's tables include discogs
            s.type("melvora ")
            s.send("Tab", "Tab")
            for c in ("owner", "export", "import", "check", "render", "find", "backup",
                      "restore", "--version"):
                s.wait_for(c)
            clear_line(s)
            s.type("melvora -C . import dis")
            s.send("Tab")
            s.type("x")
            s.wait_for("$ melvora -C . import discogs x")


class CompletionLists(unittest.TestCase):
    """Each command's --help against what the completion offers after a dash."""

    def setUp(self):
        if not os.access(MELVORA, os.X_OK):
            self.skipTest("MELVORA_BIN does not name the program")
        self.script = os.path.join(SOURCE, "completion", "melvora.bash")

    def complete(self, *words):
        """What the completion offers for `melvora WORDS...`, the last word being typed."""
        line = " ".join(shlex.quote(w) for w in ("melvora",) + words)
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                            '. "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; _melvora; '
                            'printf "%%s\\n" "${COMPREPLY[@]}"' % (line, len(words)),
                            "bash", self.script], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stderr, "")
        return set(r.stdout.split())

    def test_every_option_of_every_command_is_offered_and_no_other(self):
        main = subprocess.run([MELVORA, "--help"], capture_output=True, text=True).stdout
        commands = main_commands(main)
        self.assertEqual(self.complete("-"), set(re.findall(r"^\s+(-\S+)", main, re.M)))
        self.assertEqual(self.complete(""), set(commands) | {"-C", "--help", "--version"})
        for command in commands + ["import discogs", "export html"]:
            with self.subTest(command):
                text = subprocess.run([MELVORA, *command.split(), "--help"], capture_output=True,
                                      text=True).stdout
                if command == "import":  # its help names discogs' usage too
                    text = "\n".join(l for l in text.splitlines() if "discogs" not in l)
                self.assertTrue(text.startswith("Usage: melvora " + command), text)
                self.assertEqual(self.complete(*command.split(), "-"),
                                 usage_words(text) | {"--help"})


if __name__ == "__main__":
    unittest.main()
