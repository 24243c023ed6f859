"""The Debian package: made by cpack from the build tree, unpacked into a temporary root
(as dpkg would install it, without touching the system), and run from there."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmux_driver import Session  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "")
BUILD = os.environ.get("MELVORA_BINARY_DIR", "")


MAINTAINER = "Pat Packer <pat@example.org>"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(tool + " is not installed (scripts/deps installs it)")
        if not os.path.isfile(os.path.join(BUILD, "CPackConfig.cmake")):
            raise unittest.SkipTest("MELVORA_BINARY_DIR names no configured build tree")
        cls.tmp = tempfile.mkdtemp(prefix="melvora-package-")
        out = os.path.join(cls.tmp, "out")
        made = run(["cpack", "-G", "DEB", "-B", out, "--config",
                    os.path.join(BUILD, "CPackConfig.cmake")],
                   env=dict(os.environ, MELVORA_MAINTAINER=MAINTAINER))
        assert made.returncode == 0, made.stdout + made.stderr
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        x = run(["dpkg-deb", "-x", cls.deb, cls.root])
        assert x.returncode == 0, x.stderr
        cls.program = os.path.join(cls.root, "usr", "bin", "melvora")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_named_and_versioned_as_the_program_with_its_libraries_as_dependencies(self):
        version = run([MELVORA, "--version"]).stdout.split()[-1]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), "melvora_%s_%s.deb" % (version, arch))
        self.assertEqual(self.field("Package"), "melvora")
        self.assertEqual(self.field("Version"), version)
        depends = self.field("Depends")
        for lib in ("libc6", "libstdc++6", "libtinfo6", "libcairo2"):
            self.assertIn(lib + " (>=", depends)

    def test_names_the_maintainer_given_at_package_time_and_carries_a_changelog(self):
        self.assertEqual(self.field("Maintainer"), MAINTAINER)
        with gzip.open(os.path.join(self.root, "usr/share/doc/melvora/changelog.gz"), "rt") as f:
            changelog = f.read()
        version = run([MELVORA, "--version"]).stdout.split()[-1]
        self.assertTrue(changelog.startswith("melvora (%s) " % version), changelog)
        self.assertIn("\n -- %s  " % MAINTAINER, changelog)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/doc/melvora/copyright")))

    def test_lintian_finds_no_error_or_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/deps --test installs it)")
        r = run(["lintian", "--pedantic", "--fail-on", "error,warning", self.deb])
        tags = [l for l in r.stdout.splitlines() if l[:2] in ("E:", "W:", "I:", "P:")]
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(tags, [])

    def test_holds_the_program_help_manual_page_completion_and_docs(self):
        for path in ("usr/bin/melvora", "usr/share/melvora/MELVORA.HLP",
                     "usr/share/man/man1/melvora.1.gz",
                     "usr/share/bash-completion/completions/melvora",
                     "usr/share/doc/melvora/README.md", "usr/share/doc/melvora/store.md"):
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        self.assertTrue(os.access(self.program, os.X_OK))
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/melvora.1.gz"), "rt") as f:
            self.assertIn(".SH EXIT STATUS", f.read())
        # man finds the page where the package put it, and renders it without a warning
        page = run(["man", "--warnings", "melvora"],
                   env=dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"),
                            MANWIDTH="80", MAN_DISABLE_SECCOMP="1"))
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertEqual(page.stderr, "")
        self.assertIn("melvora - a keyboard-driven catalogue", page.stdout)

    def test_the_unpacked_program_runs_its_options_and_a_command(self):
        self.assertEqual(run([self.program, "--version"]).stdout,
                         run([MELVORA, "--version"]).stdout)
        usage = run([self.program, "--help"])
        self.assertEqual(usage.returncode, 0)
        self.assertIn("Usage: melvora [-C DIR]", usage.stdout)
        cat = os.path.join(self.tmp, "catalogue")
        os.mkdir(cat)
        imp = run([self.program, "-C", cat, "import", "media", "-"],
                  input="MEDIA_CODE,MEDIA_NAME\nLP,Long play\n")
        self.assertEqual(imp.returncode, 0, imp.stdout + imp.stderr)
        self.assertIn("row 2 (line 2): added", imp.stdout)
        self.assertEqual(run([self.program, "export", "media"], cwd=cat).stdout,
                         "MEDIA_CODE,MEDIA_NAME\nLP,Long play\n")
        self.assertEqual(run([self.program, "check"], cwd=cat).returncode, 0)

    def test_the_manual_pages_first_example_works_from_the_package(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/melvora.1.gz"), "rt") as f:
            roff = f.read()
        examples = roff[roff.index(".SH EXAMPLES"):]
        block = examples[examples.index(".RS 4\n") + 6:examples.index("\n.P\n.RE")]
        lines = [l for l in block.splitlines() if l != ".br"]
        script = re.sub(r"\\f[BIRP]|\\&", "", "\n".join(lines)).replace("\\-", "-")
        self.assertIn("/usr/share/doc/melvora/examples", script)
        cat = os.path.join(self.tmp, "example-catalogue")
        script = (script.replace("/usr/share/doc/melvora/examples",
                                 os.path.join(self.root, "usr/share/doc/melvora/examples"))
                  .replace("~/catalogue", cat))
        script = re.sub(r"(^|\s)melvora ", lambda m: m.group(1) + self.program + " ", script,
                        flags=re.M)
        r = run(["bash", "-e", "-c", script])
        self.assertEqual(r.returncode, 0, script + "\n" + r.stdout + r.stderr)
        self.assertIn("Lindqvist", r.stdout)  # what the last command found

    def test_the_interactive_program_reads_the_help_file_of_the_package(self):
        # The package's help file, changed, so that no other copy could pass for it.
        hlp = os.path.join(self.root, "usr/share/melvora/MELVORA.HLP")
        with open(hlp, "rb") as f:
            text = f.read()
        self.assertIn(b"Welcome to the catalogue", text)
        with open(hlp, "wb") as f:
            f.write(text.replace(b"Welcome to the catalogue", b"Unpacked: welcome to the catalogue"))
        work = tempfile.mkdtemp(prefix="empty-", dir=self.tmp)
        with Session([self.program], cwd=work) as s:
            s.wait_for("Press ENTER to begin")
            s.send("F1")
            s.wait_for("Unpacked: welcome to the catalogue")
            s.send("Escape")
            s.wait_gone("Unpacked: welcome")
            s.send("Enter")
            s.wait_for("Audio media")
            s.send("Escape")
            self.assertEqual(s.exited(), (0, True))


if __name__ == "__main__":
    unittest.main()
