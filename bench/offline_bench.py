"""The offline page of a collection in headless Chromium, on a desktop window and at a phone's
size with its processor slowed four times: the file's size, the time to its first screen of
items, and the time from a key typed into its search box to the filtered list. The peer, in
the same run: a plain HTML file of one line per item (code, artist, title, media) and nothing
else, the least a browser must lay out to show the items at all.

    python3 bench/offline_bench.py [BUILD_DIR]

MELVORA_BENCH_ITEMS items in each library (default 20,000), MELVORA_BENCH_SELS selections each
(default 8).
"""

import csv
import html as htmllib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from browser import Browser  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
melvora = os.path.abspath(os.path.join(build, "melvora"))
items = int(os.environ.get("MELVORA_BENCH_ITEMS", "20000"))
sels = int(os.environ.get("MELVORA_BENCH_SELS", "8"))
d = "/tmp/melvora-offline-bench-%d-%d" % (items, sels)
os.makedirs(d, exist_ok=True)
people = ["Ana Costa", "Dion Rossi", "Ana Garcia", "Ines Marr", "Olek Brand", "Tomas Vell"]
media = ["CD", "LP", "MC", "DVD", "VHS", "SACD", "EP", "DAT"]
rows = []  # the peer's lines
if not os.path.exists(os.path.join(d, "AUDIO.DAT")):
    def write(name, header, lines):
        with open(os.path.join(d, name), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(header)
            w.writerows(lines)

    write("audio.csv", ["AUDIO_CODE", "ARTIST", "TITLE", "MEDIA", "COMMENT"],
          (["A%07d" % i, "Artist %d" % (i % 3000), "Album number %d" % i, media[i % 3],
            "Bought in %d\nsleeve %s" % (1960 + i % 60, "worn" if i % 2 else "fine")]
           for i in range(items)))
    write("audio-sel.csv", ["ITEM_CODE", "NUMBER", "TITLE", "LENGTH"],
          (["A%07d" % i, n, "Song %d of album %d" % (n, i), "0:0%d:%02d" % (2 + n % 7, i % 60)]
           for i in range(items) for n in range(1, sels + 1)))
    write("video.csv", ["VIDEO_CODE", "ARTIST", "TITLE", "MEDIA", "COMMENT"],
          (["V%07d" % i, "Studio %d" % (i % 800), "Film collection %d" % i, media[3 + i % 2],
            "Recorded %d" % (1980 + i % 40)] for i in range(items)))
    write("video-sel.csv", ["ITEM_CODE", "NUMBER", "TITLE", "CNT_ST", "CNT_END", "TIME_LENG",
                            "ACTOR", "ACTRESS", "DIRECTOR"],
          (["V%07d" % i, n, "Film %d of tape %d" % (n, i), "%.1f" % (n * 17.3),
            "%.1f" % (n * 17.3 + 9), "0:%02d:10" % (10 + n), people[(i + n) % 6],
            people[(i + 2 * n) % 6], people[(i + 3) % 6]]
           for i in range(items) for n in range(1, sels + 1)))
    for t, f in (("audio", "audio.csv"), ("audio-selections", "audio-sel.csv"),
                 ("video", "video.csv"), ("video-selections", "video-sel.csv")):
        subprocess.run([melvora, "import", t, f], cwd=d, check=True, stdout=subprocess.DEVNULL)

page = os.path.join(d, "catalogue.html")
t0 = time.time()
r = subprocess.run([melvora, "export", "html", "-o", page], cwd=d, capture_output=True, text=True)
export_s = time.time() - t0
if r.returncode:
    sys.exit(r.stderr)
print(r.stderr.strip())
print("export: %.2f s" % export_s)

plain = os.path.join(d, "plain.html")
with open(plain, "w", encoding="utf-8") as f:
    f.write("<!DOCTYPE html><html><head><meta charset=utf-8><meta name=viewport "
            "content='width=device-width'></head><body>\n")
    for lib, n, who, what in (("A", items, "Artist", "Album number"),
                              ("V", items, "Studio", "Film collection")):
        for i in range(n):
            f.write("<div>%s%07d %s %d &mdash; %s %d %s</div>\n"
                    % (lib, i, who, i % 3000, what, i, htmllib.escape(media[i % 3])))


def session(b, phone):
    if phone:
        b.call("Emulation.setDeviceMetricsOverride", session=True, width=390, height=844,
               deviceScaleFactor=3, mobile=True)
        b.call("Emulation.setCPUThrottlingRate", session=True, rate=4)

    def first_screen(path, ready):
        """From the navigation to the first rows on the screen."""
        t = time.time()
        b.call("Page.navigate", session=True, url="file://" + path)
        while not b.eval(ready):
            time.sleep(0.002)
        return time.time() - t

    ready = "!!document.documentElement&&" \
            "document.documentElement.getAttribute('data-ready')=='1'&&" \
            "document.querySelectorAll('#pad .row:not([hidden])').length>5"
    plain_ready = "document.readyState=='complete'"
    peer = min(first_screen(plain, plain_ready) for _ in range(2))
    loads = [first_screen(page, ready) for _ in range(3)]

    def key(ch):
        before = b.eval("document.getElementById('n').textContent")
        t = time.time()
        b.call("Input.dispatchKeyEvent", session=True, type="keyDown", text=ch, key=ch)
        b.call("Input.dispatchKeyEvent", session=True, type="keyUp", key=ch)
        while b.eval("document.getElementById('n').textContent") == before:
            if time.time() - t > 20:
                raise SystemExit("the count did not change after the key " + ch)
            time.sleep(0.001)
        return time.time() - t, b.eval("document.getElementById('n').textContent")

    b.eval("document.getElementById('q').focus()")
    # a text found in many items, then fewer, then a rare one
    keys = [key(ch) for ch in "7731"]
    b.eval("document.getElementById('q').value=''")
    b.call("Emulation.setCPUThrottlingRate", session=True, rate=1)
    return peer, loads, keys


size = os.path.getsize(page)
print("file: %.1f MB (%d items with %d selections each; the plain list of the items alone "
      "%.1f MB)" % (size / 1e6, 2 * items, sels, os.path.getsize(plain) / 1e6))
for phone in (False, True):
    b = Browser(390, 844) if phone else Browser(1280, 800)
    try:
        peer, loads, keys = session(b, phone)
    finally:
        b.close()
    name = "phone, processor slowed 4x" if phone else "desktop 1280x800"
    print("%s:" % name)
    print("  first screen  %7.0f ms (best of 3; worst %.0f)   plain list %7.0f ms   ratio %.2f"
          % (min(loads) * 1e3, max(loads) * 1e3, peer * 1e3, min(loads) / peer))
    for i, (secs, shown) in enumerate(keys):
        print("  key %d         %7.0f ms   %s" % (i + 1, secs * 1e3, shown))
    print("  slowest key   %7.0f ms" % (max(s for s, _ in keys) * 1e3))
