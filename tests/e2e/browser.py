"""Headless Chromium driven through its DevTools protocol on a pipe (no port is opened):
open a page, read its text, click, type, take a screenshot.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    def __init__(self, width=1000, height=900):
        self.profile = tempfile.mkdtemp(prefix="melvora-chromium-")
        # fds 3 and 4 of the browser are its end of the protocol pipes
        to_r, self._to_w = os.pipe()
        self._from_r, from_w = os.pipe()
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height),
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)

        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_r)
        os.close(from_w)
        self._buf = b""
        self._id = 0
        self.events = []
        self.logs = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)
        self.call("Log.enable", session=True)

    def _read(self, deadline):
        while b"\0" not in self._buf:
            if time.time() > deadline:
                raise TimeoutError("the browser did not answer")
            chunk = os.read(self._from_r, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self._buf += chunk
        msg, self._buf = self._buf.split(b"\0", 1)
        m = json.loads(msg)
        if m.get("method") == "Log.entryAdded":
            self.logs.append(m["params"]["entry"])
        return m

    def call(self, method, session=False, timeout=30, **params):
        self._id += 1
        msg = {"id": self._id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self._to_w, json.dumps(msg).encode() + b"\0")
        deadline = time.time() + timeout
        while True:
            m = self._read(deadline)
            if m.get("id") == self._id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, name, timeout=30):
        deadline = time.time() + timeout
        for i, e in enumerate(self.events):
            if e.get("method") == name:
                del self.events[: i + 1]
                return e
        self.events.clear()
        while True:
            m = self._read(deadline)
            if m.get("method") == name:
                return m
            self.events.append(m)

    def eval(self, expr):
        r = self.call("Runtime.evaluate", session=True, expression=expr, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expr, r["exceptionDetails"]))
        return r["result"].get("value")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", session=True, url=url)
        self.wait_event("Page.loadEventFired")

    def follow(self, selector):
        """Clicks the first element the selector finds and waits for the next page."""
        self.events.clear()
        found = self.eval("(function(){var e=document.querySelector(%s);"
                          "if(!e)return false;e.click();return true;})()" % json.dumps(selector))
        if not found:
            raise AssertionError("nothing on the page matches " + selector)
        self.wait_event("Page.loadEventFired")

    def type(self, selector, text, delay=0.02):
        """Focuses the element and types the text one key at a time."""
        self.eval("document.querySelector(%s).focus()" % json.dumps(selector))
        for ch in text:
            self.call("Input.dispatchKeyEvent", session=True, type="keyDown", text=ch, key=ch)
            self.call("Input.dispatchKeyEvent", session=True, type="keyUp", key=ch)
            time.sleep(delay)

    def enter(self):
        self.events.clear()
        for t in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", session=True, type=t, key="Enter", code="Enter",
                      windowsVirtualKeyCode=13, text="\r" if t == "keyDown" else "")
        self.wait_event("Page.loadEventFired")

    def text(self):
        return self.eval("document.body.innerText")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def console_errors(self):
        """What the page reported as errors so far (a refused script or style among them)."""
        return [e["text"] for e in self.logs if e["level"] == "error"]

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_w)
        os.close(self._from_r)
        shutil.rmtree(self.profile, ignore_errors=True)
