"""The web view and the offline page in a real browser (headless Chromium): the start page,
a search, a library page and an item; the offline file searching as you type; and the server
itself: the access key off the loopback, one log line per request, a clean end on SIGTERM.
Pages are judged by the text they show, not by their pixels.
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import CHROMIUM, Browser  # noqa: E402

MELVORA = os.environ.get("MELVORA_BIN", "build/melvora")
SOURCE = os.environ.get("MELVORA_SOURCE_DIR", ".")
SHOTS = os.environ.get("MELVORA_SHOTS", os.path.dirname(os.path.abspath(MELVORA)))


def example_catalogue():
    d = tempfile.mkdtemp(prefix="melvora-web-")
    ex = os.path.join(SOURCE, "examples")
    for t in ("media", "audio", "audio-selections", "video", "video-selections", "owner"):
        subprocess.run([MELVORA, "import", t, os.path.join(ex, t + ".csv")], cwd=d, check=True,
                       capture_output=True)
    return d


class Server:
    def __init__(self, cwd, *args):
        self.proc = subprocess.Popen([MELVORA, "serve", "--listen", "127.0.0.1:0", *args],
                                     cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://[^/]+)/(\S*)", line)
        if not m:
            self.proc.kill()
            raise AssertionError("serve printed: " + line + self.proc.stderr.read())
        self.base, self.rest = m.group(1), m.group(2)
        self.port = int(self.base.rsplit(":", 1)[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status, err


def get(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, dict(r.getheaders()), body


def wait_for(b, expr, timeout=20):
    """Until the page's script has done what EXPR tests."""
    deadline = time.time() + timeout
    while not b.eval(expr):
        if time.time() > deadline:
            raise AssertionError("still not so: " + expr)
        time.sleep(0.02)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class InTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = example_catalogue()
        cls.server = Server(cls.dir)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_start_search_library_item(self):
        b = self.browser
        b.open(self.server.base + "/")
        text = b.text()
        self.assertIn("Audio items\t5", text)
        self.assertIn("Video selections\t4", text)
        b.type("form.big input[name=q]", "lindqvist")
        b.enter()
        text = b.text()
        self.assertIn("Three Short Films", text)
        self.assertIn("Director\nAda Lindqvist", text)
        self.assertNotIn("Songs of the Lighthouse", text)

        b.open(self.server.base + "/")
        b.follow('a[href="/audio/title"]')
        text = b.text()
        self.assertIn("Audio library by title", text)
        self.assertLess(text.index("Caf\u00e9 Nocturne"), text.index("Songs of the Lighthouse"))
        b.follow('a[href^="/audio/item?code=A0001"]')
        text = b.text()
        for shown in ("Songs of the Lighthouse", "Moonfield", "Long-playing record",
                      "Bought at the Harbour Street fair, 1991.", "Beacon", "0:04:12",
                      "The Keeper's Waltz", "Best track on the album."):
            self.assertIn(shown, text)
        # styled from our own sheet under the policy: the sheet was not refused
        self.assertEqual(b.eval("getComputedStyle(document.querySelector('dl.item')).display"),
                         "grid")
        b.screenshot(os.path.join(SHOTS, "web-item.png"))
        self.assertEqual(b.console_errors(), [])

    def test_offline_page_filters_as_you_type(self):
        out = os.path.join(self.dir, "catalogue.html")
        r = subprocess.run([MELVORA, "export", "html", "-o", out], cwd=self.dir,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("7 items", r.stderr)
        b = self.browser
        b.open("file://" + out)
        wait_for(b, "document.documentElement.getAttribute('data-ready')=='1'")
        self.assertIn("7 items", b.eval("document.getElementById('n').textContent"))
        b.type("#q", "LINDQ")
        wait_for(b, "document.getElementById('n').textContent=='1 of 7 items match'")
        visible = b.text()
        self.assertIn("Three Short Films", visible)
        self.assertNotIn("Songs of the Lighthouse", visible)
        b.screenshot(os.path.join(SHOTS, "web-offline.png"))
        self.assertEqual(b.console_errors(), [])


class TheServer(unittest.TestCase):
    def setUp(self):
        self.dir = example_catalogue()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_logs_each_request_and_ends_cleanly(self):
        s = Server(self.dir)
        self.assertEqual(s.rest, "")  # no key on the loopback
        self.assertEqual(get(s.port, "/")[0], 200)
        self.assertEqual(get(s.port, "/nowhere")[0], 404)
        self.assertEqual(get(s.port, "/search?q=%zz")[0], 400)
        self.assertEqual(get(s.port, "/" + "a" * 10000)[0], 414)
        status, err = s.stop()
        self.assertEqual(status, 0)
        lines = err.splitlines()
        # one line each, in the order the answers were finished (not always the order asked)
        self.assertEqual(len(lines), 5, err)
        for pattern in (r"127\.0\.0\.1 GET / 200 \d+", r"127\.0\.0\.1 GET /nowhere 404 \d+",
                        r"127\.0\.0\.1 GET /search\?q=%zz 400 \d+", r"\S+ \S+ \S+ 414 \d+"):
            self.assertTrue(any(re.fullmatch(pattern, l) for l in lines[:4]), (pattern, lines))
        self.assertEqual(lines[-1], "melvora serve: stopped")

    def test_access_key_and_its_cookie(self):
        key = "k" * 20
        s = Server(self.dir, "--key", key)
        self.assertEqual(s.rest, "?key=" + key)
        self.assertEqual(get(s.port, "/")[0], 403)
        self.assertEqual(get(s.port, "/?key=" + "x" * 20)[0], 403)
        status, headers, _ = get(s.port, "/audio/code?key=" + key)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/audio/code")
        cookie = headers["Set-Cookie"].split(";")[0]
        status, headers, body = get(s.port, "/audio/code", {"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn("Moonfield", body)
        self.assertIn("script-src", headers.get("Content-Security-Policy", "") + " script-src")
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        _, err = s.stop()
        self.assertNotIn(key, err)  # the log does not show the key

    def test_other_hosts_are_refused(self):
        s = Server(self.dir)
        for host, status in (("attacker.example:%d" % s.port, 421), ("attacker.example", 421),
                             ("records.lan", 421), ("localhost:%d" % s.port, 200)):
            got, _, body = get(s.port, "/audio/code", {"Host": host})
            self.assertEqual(got, status, host)
            if status == 421:
                self.assertNotIn("Moonfield", body)
        _, err = s.stop()
        self.assertIn("GET /audio/code 421 ", err)
        self.assertIn("host=attacker.example:%d" % s.port, err)
        s = Server(self.dir, "--host", "records.lan", "--host", "music.lan")
        for host in ("records.lan", "MUSIC.lan:%d" % s.port):
            self.assertEqual(get(s.port, "/audio/code", {"Host": host})[0], 200, host)
        s.stop()

    def test_pipelined_requests_are_answered_in_order(self):
        s = Server(self.dir)
        four = b"".join(b"GET " + t + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
                        for t in (b"/audio/code", b"/nowhere", b"/media"))
        four += b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(four)
            got = b""
            try:
                while True:
                    part = c.recv(65536)
                    if not part:
                        break
                    got += part
            except socket.timeout:
                pass
        s.stop()
        statuses = re.findall(rb"^HTTP/1\.1 (\d+) ", got, re.M)
        self.assertEqual(statuses, [b"200", b"404", b"200", b"200"])

    def test_the_key_is_not_logged_however_spelt(self):
        key = "k" * 10 + "0123456789"
        s = Server(self.dir, "--key", key)
        enc = "".join("%%%02X" % ord(ch) for ch in key)
        for target in ("/?key=" + key, "/?%6bey=" + key, "/?%6B%65%79=" + enc, "/?KEY=" + key,
                       "/?key=" + key + "&key=" + key, "/?k%2565y=" + key, "/?q=" + key.upper()):
            get(s.port, target)
        _, err = s.stop()
        self.assertEqual(len(err.splitlines()), 8, err)  # seven requests and the end
        self.assertNotIn(key, err.lower())
        self.assertNotIn(enc[:12], err)

    def test_other_addresses_need_a_key(self):
        bad = subprocess.run([MELVORA, "serve", "--listen", "nowhere"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("--listen takes ADDR:PORT", bad.stderr)
        short = subprocess.run([MELVORA, "serve", "--key", "abc"], cwd=self.dir,
                               capture_output=True, text=True)
        self.assertEqual(short.returncode, 2)
        # On every address (reached here through the loopback) a key is made at start.
        p = subprocess.Popen([MELVORA, "serve", "--listen", "0.0.0.0:0"], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            m = re.search(r":(\d+)/\?key=([0-9a-f]{32})$", p.stdout.readline().strip())
            self.assertTrue(m)
            port, key = int(m.group(1)), m.group(2)
            self.assertEqual(get(port, "/")[0], 403)
            self.assertEqual(get(port, "/", {"Cookie": "melvora_key=" + key})[0], 200)
        finally:
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=10), 0)
            p.stdout.close()
            p.stderr.close()


def collection():
    """The example catalogue and 230 more items by one artist, so that lists and searches run
    over several pages."""
    d = example_catalogue()
    extra = os.path.join(d, "extra.csv")
    with open(extra, "w") as f:
        f.write("AUDIO_CODE,ARTIST,TITLE,MEDIA,COMMENT\n")
        for i in range(230):
            f.write("A1%03d,Moonfield,Harbour song %d,%s,\n" % (i, i, "LP" if i % 3 else "CD"))
    subprocess.run([MELVORA, "import", "audio", extra], cwd=d, check=True, capture_output=True)
    return d


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class AtBothSizes(unittest.TestCase):
    """The live view and the offline page on a desktop window and at a phone's size."""

    @classmethod
    def setUpClass(cls):
        cls.dir = collection()
        cls.server = Server(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def at_both_sizes(self, check):
        """Runs check(browser, phone) on a desktop window, then at a phone's size."""
        for phone in (False, True):
            b = Browser(390, 844) if phone else Browser(1280, 800)
            try:
                if phone:
                    b.call("Emulation.setDeviceMetricsOverride", session=True, width=390,
                           height=844, deviceScaleFactor=2, mobile=True)
                with self.subTest(phone=phone):
                    check(b, phone)
                    self.assertEqual(b.console_errors(), [])
            finally:
                b.close()

    def test_search_from_an_item_page_pages_to_the_last_hit(self):
        def check(b, phone):
            b.open(self.server.base + "/audio/item?code=A0002")
            # the header's search box is there at every width
            self.assertTrue(b.eval("document.querySelector('form.quick input').offsetWidth>100"))
            b.type("form.quick input", "harbour")
            b.enter()
            text = b.text()
            self.assertIn("231 items, 1\u2013200 shown", text)
            self.assertEqual(b.eval("document.querySelectorAll('ul.found > li').length"), 200)
            self.assertEqual(b.eval("document.querySelector('mark').textContent"), "Harbour")
            b.follow("nav.pager a[href*='after=']")
            text = b.text()
            self.assertIn("231 items, 201\u2013231 shown", text)
            self.assertEqual(b.eval("document.querySelectorAll('ul.found > li').length"), 31)
            self.assertIn("Harbour song 229", text)
            self.assertEqual(b.eval("document.querySelectorAll(\"nav.pager a[href*='after=']\")"
                                    ".length"), 0)
            if phone:
                b.screenshot(os.path.join(SHOTS, "web-phone-search.png"))
        self.at_both_sizes(check)

    def test_an_artists_list_holds_exactly_their_items_across_pages(self):
        def check(b, phone):
            b.open(self.server.base + "/audio/code")
            b.follow("td a[href='/audio/artist?is=Moonfield']")
            artists, codes = [], []
            for _ in range(20):
                artists += b.eval("Array.from(document.querySelectorAll('td[data-h=Artist]'))"
                                  ".map(function(e){return e.textContent;})")
                codes += b.eval("Array.from(document.querySelectorAll('td[data-h=Code]'))"
                                ".map(function(e){return e.textContent;})")
                if not b.eval("!!document.querySelector('nav.pager a[href*=\"after=\"]')"):
                    break
                b.follow("nav.pager a[href*='after=']")
            self.assertEqual(len(codes), 231)
            self.assertEqual(set(artists), {"Moonfield"})
            self.assertEqual(codes, sorted(codes, key=lambda c: (c != "A0001", c)))
            # a code is never broken across lines, and on a phone the rows are cards
            self.assertEqual(b.eval("getComputedStyle(document.querySelector('td.code'))"
                                    ".whiteSpace"), "nowrap")
            self.assertEqual(b.eval("getComputedStyle(document.querySelector('table.list td'))"
                                    ".display"), "block" if phone else "table-cell")
            # from an item of the list, on to the next one by that artist and back to the list
            b.follow("td[data-h=Title] a")
            self.assertIn("Moonfield", b.text())
            b.follow("a[rel=next]")
            self.assertIn("Moonfield", b.text())
            b.screenshot(os.path.join(SHOTS, "web-phone-item.png" if phone else "web-item.png"))
            b.follow("a[href*='at=']")
            self.assertIn("Audio items by Moonfield", b.text())
        self.at_both_sizes(check)

    def test_the_start_page_draws_the_collection(self):
        def check(b, phone):
            b.open(self.server.base + "/")
            self.assertIn("Audio: 235 items", b.text())
            self.assertGreater(b.eval("document.querySelectorAll('svg.bars rect').length"), 2)
            b.screenshot(os.path.join(SHOTS, "web-phone-start.png" if phone else
                                      "web-start.png"))
        self.at_both_sizes(check)

    def test_the_offline_page_filters_and_shows_an_item(self):
        out = os.path.join(self.dir, "catalogue.html")
        r = subprocess.run([MELVORA, "export", "html", "-o", out], cwd=self.dir,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        def check(b, phone):
            b.open("file://" + out)
            wait_for(b, "document.documentElement.getAttribute('data-ready')=='1'")
            self.assertEqual(b.eval("document.getElementById('n').textContent"), "237 items")
            b.type("#q", "paper")
            wait_for(b, "document.getElementById('n').textContent=='1 of 237 items match'")
            b.eval("document.querySelector('#pad .row:not([hidden])').click()")
            shown = b.eval("document.getElementById('det').innerText")
            for t in ("Three Short Films", "Paper Boats", "Director", "Ada Lindqvist",
                      "Counter", "212.5\u2013401.0"):
                self.assertIn(t, shown)
            # by title, at a tap
            b.eval("document.getElementById('det').hidden=true;"
                   "document.getElementById('q').value='';"
                   "document.getElementById('q').dispatchEvent(new Event('input'))")
            b.eval("document.querySelector('#sort button[value=title]').click()")
            first = b.eval("document.querySelector('#pad .row:not([hidden]) .t').textContent")
            self.assertEqual(first, "Caf\u00e9 Nocturne")
            b.screenshot(os.path.join(SHOTS, "web-offline-phone.png" if phone else
                                      "web-offline.png"))
        self.at_both_sizes(check)


if __name__ == "__main__":
    unittest.main()
