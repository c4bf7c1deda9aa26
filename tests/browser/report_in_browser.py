#!/usr/bin/env python3
"""The demo's HTML report as a user sees it: headless Chromium opens the page the program wrote
and the test fails on a console error or a resource that did not load, on a missing showHide,
an expander that does not open and close its element, duplicate element ids, or highlight
classes that the style sheet leaves unstyled (judged by computed styles). It then opens serum
albumin's sequence coverage and one ion table and saves a screenshot for a developer to look at.

Usage: report_in_browser.py BUILD_DIR OUTPUT_DIR
  Runs scripts/run-demo with the program of BUILD_DIR into OUTPUT_DIR (emptied first, so the
  style sheet is the one this build writes), then checks OUTPUT_DIR/demo-report.html and writes
  OUTPUT_DIR/demo-report.png.

Chromium is the `chromium` on PATH (Debian's package, installed by scripts/install-deps), or the
program named by KESTRUM_CHROMIUM. Without it the test fails: it never passes unchecked.

Chromium is driven over the DevTools protocol on --remote-debugging-pipe (it reads commands
from fd 3 and writes replies and events to fd 4, each message JSON ended by a NUL byte), with
the standard library only.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE_SECONDS = 50
WINDOW_WIDTH = 1400
WINDOW_HEIGHT = 1000


class Failure(Exception):
    pass


class Browser:
    """One headless Chromium with a fresh profile, driven over the debugging pipe."""

    def __init__(self, chromium, profile, deadline):
        self.deadline = deadline
        self.next_id = 0
        self.buffer = b""
        self.events = []
        to_chrome_read, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_write = os.pipe()

        def place_pipe_ends():
            # Above every descriptor in use first, so that placing one never overwrites the other.
            reading = fcntl.fcntl(to_chrome_read, fcntl.F_DUPFD, 10)
            writing = fcntl.fcntl(from_chrome_write, fcntl.F_DUPFD, 10)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        arguments = [
            chromium,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage",
            "--user-data-dir=" + profile,
            "--remote-debugging-pipe",
            "--window-size=%d,%d" % (WINDOW_WIDTH, WINDOW_HEIGHT),
        ]
        # Chromium refuses to run as root inside its sandbox.
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        arguments.append("about:blank")
        self.process = subprocess.Popen(
            arguments,
            preexec_fn=place_pipe_ends,
            close_fds=False,
            # A process group of its own: the helpers Chromium starts end with it.
            start_new_session=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        os.close(to_chrome_read)
        os.close(from_chrome_write)

    def close(self):
        if self.process.poll() is None:
            try:
                self.deadline = max(self.deadline, time.monotonic() + 5)
                self.call("Browser.close")
            except (Failure, OSError):
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # The group is the one Chromium was started in; it may outlive its leader by a moment.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.process.poll() is None:
            self.process.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)
        self.process.stderr.close()

    def _remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Failure("the browser did not finish within %d s" % DEADLINE_SECONDS)
        return left

    def _read_message(self):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.from_chrome], [], [], self._remaining())
            if not ready:
                continue
            chunk = os.read(self.from_chrome, 1 << 20)
            if not chunk:
                error = self.process.stderr.read().decode(errors="replace")[-2000:]
                raise Failure("Chromium closed the debugging pipe:\n" + error)
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        """Sends a command and returns its result; events met on the way are kept."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            _, ready, _ = select.select([], [self.to_chrome], [], self._remaining())
            if ready:
                data = data[os.write(self.to_chrome, data):]
        while True:
            reply = self._read_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_for_event(self, method, session):
        for event in self.events:
            if event["method"] == method and event.get("sessionId") == session:
                return event
        while True:
            event = self._read_message()
            if "method" in event:
                self.events.append(event)
                if event["method"] == method and event.get("sessionId") == session:
                    return event


class Page:
    """A page target of the browser with its own session."""

    def __init__(self, browser):
        self.browser = browser
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call(
            "Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride", {
            "width": WINDOW_WIDTH, "height": WINDOW_HEIGHT, "deviceScaleFactor": 1,
            "mobile": False})

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def open(self, url):
        self.call("Page.navigate", {"url": url})
        self.browser.wait_for_event("Page.loadEventFired", self.session)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failure("script error: %s" % json.dumps(result["exceptionDetails"])[:2000])
        return result["result"].get("value")

    def problems_seen(self):
        """Console errors, uncaught exceptions and resources that failed, in the order met."""
        problems = []
        urls = {}
        for event in self.browser.events:
            if event.get("sessionId") != self.session:
                continue
            method, params = event["method"], event.get("params", {})
            if method == "Network.requestWillBeSent":
                urls[params.get("requestId")] = params.get("request", {}).get("url")
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                problems.append("uncaught exception: %s" % (
                    details.get("exception", {}).get("description") or details.get("text")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                texts = [str(a.get("value", a.get("description", "")))
                         for a in params.get("args", [])]
                problems.append("console %s: %s" % (params["type"], " ".join(texts)))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                entry = params["entry"]
                problems.append("console error: %s %s" % (entry.get("text"), entry.get("url", "")))
            elif method == "Network.loadingFailed":
                problems.append("resource failed: %s (%s)" % (
                    urls.get(params.get("requestId"), params.get("requestId")),
                    params.get("errorText")))
            elif method == "Network.responseReceived":
                response = params.get("response", {})
                if response.get("status", 200) >= 400:
                    problems.append("resource failed: %s (%s)" % (
                        response.get("url"), response.get("status")))
            elif method == "Inspector.targetCrashed":
                problems.append("the page crashed")
        return problems


# Checks run inside the page; each returns a list of problems (empty when all is well).
CHECK_PAGE = r"""
(() => {
  const problems = [];
  if (typeof showHide !== 'function') {
    problems.push('showHide is not defined');
    return problems;
  }
  const seen = new Set();
  for (const element of document.querySelectorAll('[id]')) {
    if (seen.has(element.id)) problems.push('duplicate id ' + element.id);
    seen.add(element.id);
  }
  const expanders = document.querySelectorAll('.expand');
  if (expanders.length === 0) problems.push('the page has no expanders');
  const plain = [];
  for (const expander of expanders) {
    const call = /showHide\('([^']+)'\)/.exec(expander.getAttribute('onclick') || '');
    if (!call) {
      problems.push('an expander calls no showHide: ' + expander.outerHTML.slice(0, 120));
      continue;
    }
    const target = document.getElementById(call[1]);
    if (!target) {
      problems.push('expander of a missing element ' + call[1]);
      continue;
    }
    const shown = () => getComputedStyle(target).display !== 'none';
    const before = shown();
    expander.click();
    const opened = shown();
    expander.click();
    if (before || !opened || shown()) {
      problems.push('expander ' + call[1] + ' does not open and close its element (' +
                    [before, opened, shown()].join(', ') + ')');
    }
    if (getComputedStyle(expander).cursor !== 'pointer') plain.push(call[1]);
  }
  if (plain.length > 0) {
    problems.push(plain.length + ' expanders do not look clickable (no pointer cursor), as ' +
                  plain.slice(0, 3).join(', '));
  }

  // Every highlight class, also those this page does not use, in the context the page puts it.
  const probe = document.createElement('div');
  probe.innerHTML =
      '<div class="proteinseq"><span class="hlight">ACDEF</span><span>GHIKL</span></div>' +
      '<div class="ions"><table class="peptidetab"><tr><th>b</th></tr><tr>' +
      '<td><span class="colorion">100.00</span></td><td><span class="colorptm">100.00</span></td>' +
      '<td>100.00</td></tr></table></div>';
  document.body.appendChild(probe);
  // A highlight has a background of its own, set off from that of the element around it.
  const transparent = 'rgba(0, 0, 0, 0)';
  for (const name of ['hlight', 'colorion', 'colorptm']) {
    const element = probe.querySelector('.' + name);
    const background = getComputedStyle(element).backgroundColor;
    if (background === transparent ||
        background === getComputedStyle(element.parentElement).backgroundColor) {
      problems.push('class ' + name + ' has no highlight (background ' + background + ')');
    }
  }
  if (getComputedStyle(probe.querySelector('.colorion')).backgroundColor ===
      getComputedStyle(probe.querySelector('.colorptm')).backgroundColor) {
    problems.push('colorion and colorptm look the same');
  }
  const header = getComputedStyle(probe.querySelector('th'));
  if (header.position !== 'sticky') problems.push('the ion table header does not stay in view');
  const cell = getComputedStyle(probe.querySelector('td'));
  if (!cell.fontVariantNumeric.includes('tabular-nums') && !/mono/i.test(cell.fontFamily)) {
    problems.push('the ion table numbers are not of fixed width');
  }
  probe.remove();
  // And the highlights the page itself carries.
  for (const name of ['hlight', 'colorion']) {
    const element = document.querySelector('.' + name);
    if (!element) {
      problems.push('the demo page has no ' + name);
    } else if (getComputedStyle(element).backgroundColor === transparent) {
      problems.push('the page\'s ' + name + ' elements have no highlight');
    }
  }
  return problems;
})()
"""

# Opens serum albumin's coverage, its first matched peptide, that peptide's first spectrum and
# its ion table; returns the page region from the protein's header to the end of that table.
OPEN_ALBUMIN = r"""
(() => {
  const header = Array.from(document.querySelectorAll('.proteinid'))
                      .find(e => e.textContent.includes('ALBU_BOVIN'));
  if (!header) return {error: 'no serum albumin (ALBU_BOVIN) on the page'};
  const after = (start, selector) => {
    for (let e = start.nextElementSibling; e; e = e.nextElementSibling) {
      if (e.matches(selector)) return e;
      if (e.matches('.proteinid')) break;
    }
    return null;
  };
  const coverage = after(header, '.seqcovering');
  const peptides = after(header, '.matchedpeptides');
  if (!coverage || !peptides) return {error: 'albumin has no coverage or peptides line'};
  coverage.querySelector('.expand').click();
  peptides.querySelector('.expand').click();
  const list = peptides.nextElementSibling;
  const spectra = list.querySelector('.matchedspectra');
  if (!spectra) return {error: 'albumin has no matched peptide'};
  spectra.querySelector('.expand').click();
  const ions = spectra.nextElementSibling.querySelector('.matchedions');
  if (!ions) return {error: 'albumin\'s first peptide has no ion table'};
  ions.querySelector('.expand').click();
  const table = ions.nextElementSibling;
  if (getComputedStyle(table).display === 'none') {
    return {error: 'albumin\'s ion table did not open'};
  }
  const top = header.getBoundingClientRect().top + window.scrollY;
  const bottom = table.getBoundingClientRect().bottom + window.scrollY;
  return {
    x: 0, y: Math.max(0, top - 8), width: document.documentElement.clientWidth,
    height: Math.min(bottom - top + 24, 6000),
    highlighted: document.getElementById(coverage.querySelector('.expand')
        .getAttribute('onclick').match(/'([^']+)'/)[1]).querySelectorAll('.hlight').length,
    matched: table.querySelectorAll('.colorion').length,
  };
})()
"""


def find_chromium():
    named = os.environ.get("KESTRUM_CHROMIUM")
    if named:
        return named if os.access(named, os.X_OK) else None
    return shutil.which("chromium")


def run_demo(root, build, output):
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    demo = subprocess.run([os.path.join(root, "scripts", "run-demo"), build, output],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if demo.returncode != 0:
        raise Failure("the demo search failed:\n" + demo.stdout.decode(errors="replace")[-3000:])


def check_report(chromium, page_path, screenshot_path):
    deadline = time.monotonic() + DEADLINE_SECONDS
    with tempfile.TemporaryDirectory(prefix="kestrum-chromium-",
                                     ignore_cleanup_errors=True) as profile:
        browser = Browser(chromium, profile, deadline)
        try:
            page = Page(browser)
            page.open("file://" + page_path)
            problems = page.evaluate(CHECK_PAGE)
            region = page.evaluate(OPEN_ALBUMIN)
            if "error" in region:
                problems.append(region["error"])
            else:
                if region["highlighted"] == 0:
                    problems.append("albumin's coverage highlights nothing")
                if region["matched"] == 0:
                    problems.append("albumin's ion table highlights no matched ion")
                shot = page.call("Page.captureScreenshot", {
                    "format": "png", "captureBeyondViewport": True,
                    "clip": {"x": region["x"], "y": region["y"], "width": region["width"],
                             "height": region["height"], "scale": 1}})
                with open(screenshot_path, "wb") as out:
                    out.write(base64.b64decode(shot["data"]))
            problems = page.problems_seen() + problems
        finally:
            browser.close()
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build, output = (os.path.abspath(a) for a in sys.argv[1:])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    chromium = find_chromium()
    if chromium is None:
        print("FAILED: Chromium was not found: install Debian's chromium (scripts/install-deps) "
              "or name the program in KESTRUM_CHROMIUM")
        return 1
    try:
        run_demo(root, build, output)
        page_path = os.path.join(output, "demo-report.html")
        screenshot_path = os.path.join(output, "demo-report.png")
        problems = check_report(chromium, page_path, screenshot_path)
    except (Failure, OSError, subprocess.TimeoutExpired) as error:
        print("FAILED: %s" % error)
        return 1
    for problem in problems[:50]:
        print("FAILED: " + problem)
    if problems:
        print("%d problems with %s" % (len(problems), page_path))
        return 1
    print("The demo report reads well in Chromium; screenshot: " + screenshot_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
