"""The offline page at 20,000 audio items (two selections each) in headless Chromium: the
file's size, the time to load it, and the time from the first key typed into its search box
to the filtered list, beside the same file with its script taken out (the peer: the page as
the browser shows it with nothing to run).

    python3 bench/offline_bench.py [BUILD_DIR]     (MELVORA_BENCH_ITEMS sets the size)
"""

import csv
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from browser import Browser  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
melvora = os.path.abspath(os.path.join(build, "melvora"))
items = int(os.environ.get("MELVORA_BENCH_ITEMS", "20000"))
d = "/tmp/melvora-offline-bench-%d" % items
os.makedirs(d, exist_ok=True)
if not os.path.exists(os.path.join(d, "AUDIO.DAT")):
    with open(os.path.join(d, "audio.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["AUDIO_CODE", "ARTIST", "TITLE", "MEDIA", "COMMENT"])
        for i in range(items):
            w.writerow(["A%07d" % i, "Artist %d" % (i % 5000), "Album number %d" % i,
                        "CD" if i % 3 else "LP",
                        "Bought in %d\nsleeve %s" % (1960 + i % 60, "worn" if i % 2 else "fine")])
    with open(os.path.join(d, "sel.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["ITEM_CODE", "NUMBER", "TITLE", "LENGTH"])
        for i in range(items):
            for n in (1, 2):
                w.writerow(["A%07d" % i, n, "Song %d of album %d" % (n, i), "0:0%d:00" % (3 + n)])
    for t, f in (("audio", "audio.csv"), ("audio-selections", "sel.csv")):
        subprocess.run([melvora, "import", t, f], cwd=d, check=True, stdout=subprocess.DEVNULL)

page = os.path.join(d, "catalogue.html")
t0 = time.time()
r = subprocess.run([melvora, "export", "html", "-o", page], cwd=d, capture_output=True, text=True)
export_s = time.time() - t0
print(r.stderr.strip())
print("export: %.2f s" % export_s)
html = open(page, encoding="utf-8").read()
plain = os.path.join(d, "plain.html")
with open(plain, "w", encoding="utf-8") as f:
    f.write(re.sub(r"<script>.*?</script>", "", html, flags=re.S))

b = Browser()
try:
    def load(path):
        t = time.time()
        b.open("file://" + path)
        return time.time() - t

    load_plain = min(load(plain) for _ in range(3))
    loads, firsts = [], []
    for _ in range(3):
        loads.append(load(page))
        # the first key: from the key event to the count of matches on the page
        b.eval("document.getElementById('q').focus()")
        t = time.time()
        b.call("Input.dispatchKeyEvent", session=True, type="keyDown", text="7", key="7")
        b.call("Input.dispatchKeyEvent", session=True, type="keyUp", key="7")
        while "match" not in (b.eval("document.getElementById('n').textContent") or ""):
            time.sleep(0.001)
        firsts.append(time.time() - t)
        counted = b.eval("document.getElementById('n').textContent")
    # a later key, with the texts already folded
    t = time.time()
    b.call("Input.dispatchKeyEvent", session=True, type="keyDown", text="7", key="7")
    b.call("Input.dispatchKeyEvent", session=True, type="keyUp", key="7")
    while b.eval("document.getElementById('n').textContent") == counted:
        time.sleep(0.001)
    second = time.time() - t
finally:
    b.close()
print("file: %.1f MB" % (len(html.encode()) / 1e6))
print("load:                 %7.0f ms   without its script %7.0f ms   ratio %.2f"
      % (min(loads) * 1e3, load_plain * 1e3, min(loads) / load_plain))
print("first search (1 key): %7.0f ms   (%s)" % (min(firsts) * 1e3, counted))
print("second key:           %7.0f ms" % (second * 1e3))
