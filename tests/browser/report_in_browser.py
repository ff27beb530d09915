#!/usr/bin/python3
"""The HTML report in a real browser: Debian's chromium, headless, driven over
its DevTools pipe inside a fresh network namespace that holds only loopback,
with every host name resolving to nothing.

Checks the offline report of the bundled example (one card per match, the
summary figures, the chart elements, the sortable table, nothing requested,
no horizontal scrolling at 390 pixels, one card per printed page) and a report
of hostile matches (nothing of theirs runs or becomes an active link).
Screenshots are left in the output folder. Exits 77 (skipped) with a message
when chromium or a network namespace is not available.

  report_in_browser.py TOOL EXAMPLES_DIR HOSTILE_JSON OUT_DIR
"""
import base64
import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

SKIP = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def enter_network_namespace():
    """Re-runs this script in a new network namespace (only loopback)."""
    if os.environ.get("QUORVANT_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL, check=False)
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        skip("unshare is not available, so no network namespace")
    # Others than root need a user namespace for it, mapping them to themselves
    # (so that chromium keeps its sandbox).
    cmd = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-current-user"])
    env = dict(os.environ, QUORVANT_IN_NETNS="1")
    probe = subprocess.run(cmd + ["true"], env=env, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        skip("cannot make a network namespace: " + probe.stderr.strip())
    sys.exit(subprocess.run(cmd + [sys.executable] + sys.argv, env=env).returncode)


class Browser:
    """chromium --remote-debugging-pipe: commands on fd 3, answers on fd 4."""

    def __init__(self, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def wire():
            # Out of the way first, so that neither end is fd 3 or 4 already.
            high_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                "--host-resolver-rules=MAP * ~NOTFOUND", "--remote-debugging-pipe", "--hide-scrollbars",
                "about:blank"]
        # The sandbox cannot start as root; everyone else keeps it.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, preexec_fn=wire, close_fds=False, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.call(domain + ".enable", session=True)

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def wait_event(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def load(self, url, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile}, session=True)
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_event("Page.loadEventFired")
        # Requests of the page itself: any but the document's own file is a fault.
        return [e["params"]["request"]["url"] for e in self.events if e.get("method") == "Network.requestWillBeSent"]

    def screenshot(self, stem, part_height=1600, parts=6):
        """The page in pieces of `part_height` pixels: STEM-1.png, STEM-2.png, ..."""
        size = self.call("Page.getLayoutMetrics", session=True)["cssContentSize"]
        for n in range(min(parts, int(size["height"] // part_height) + 1)):
            clip = {"x": 0, "y": n * part_height, "width": size["width"],
                    "height": min(part_height, size["height"] - n * part_height), "scale": 1}
            shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": clip},
                             session=True)
            with open("%s-%d.png" % (stem, n + 1), "wb") as f:
                f.write(base64.b64decode(shot["data"]))

    def pdf_pages(self, path):
        pdf = base64.b64decode(self.call("Page.printToPDF", {"printBackground": False}, session=True,
                                         timeout=60)["data"])
        with open(path, "wb") as f:
            f.write(pdf)
        return len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", pdf))


failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def amount(x):
    """An amount as the report shows it: two places when exact, else repr."""
    return "%.2f" % x if round(x, 2) == x else repr(x)


def offline_example(browser, tool, examples, out):
    result_json = os.path.join(out, "example.json")
    report = os.path.join(out, "example-offline.html")
    subprocess.run([tool, "enrich", os.path.join(examples, "matches.json"), "--pages",
                    os.path.join(examples, "pages"), "--json", result_json, "--report", report, "--report-offline"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(result_json, encoding="utf-8") as f:
        result = json.load(f)
    items, summary = result["items"], result["summary"]
    url = "file://" + report

    requests = browser.load(url, 1280, 900, False)
    check(requests == [url], "the offline report requests nothing but itself: %r" % requests)
    dom = browser.evaluate("""(() => {
      const all = s => Array.from(document.querySelectorAll(s));
      const text = s => all(s).map(e => e.textContent);
      return {
        cards: all('article.card').map(e => e.id),
        titles: text('article.card .title'),
        summary: Object.fromEntries(all('#summary dd').map(e => [e.dataset.field, e.textContent])),
        priceCharts: all('.price-chart').map(e => e.querySelectorAll('svg rect.bar').length),
        pageTypeBars: all('#chart-page-types svg rect').length,
        categoryBars: all('#chart-merchant-categories svg rect').length,
        images: document.images.length,
        resources: performance.getEntriesByType('resource').length,
        sortButtons: all('#match-table th button').length,
        cardRadius: getComputedStyle(document.querySelector('article.card')).borderTopLeftRadius,
      };
    })()""")
    check(dom["cards"] == ["match-%d" % (i + 1) for i in range(len(items))],
          "one card per match, in rank order (%d)" % len(dom["cards"]))
    check(dom["titles"] == [i["title"] for i in items], "card titles are the matches' titles")
    expected = {k: (amount(v) if isinstance(v, float) else str(v)) for k, v in summary.items()}
    for k in ("min_price", "max_price", "median_price", "average_price"):
        expected.setdefault(k, "\u2014")
    check(dom["summary"] == expected, "summary figures as computed: %r" % dom["summary"])
    currencies = {i["price"]["currency"] for i in items if "price" in i}
    check(len(dom["priceCharts"]) == len(currencies) and all(n > 0 for n in dom["priceCharts"]),
          "a price chart with bars per currency: %r" % dom["priceCharts"])
    check(dom["pageTypeBars"] == 6 and dom["categoryBars"] == 5, "page-type and merchant-category bars")
    check(dom["images"] == 0 and dom["resources"] == 0, "no image and no resource in the offline report")
    check(dom["sortButtons"] == 11, "the script ran under the page's policy (sort buttons)")
    check(dom["cardRadius"] == "8px", "the style block applied under the page's policy")

    # Sorting by price: ascending, then descending; unpriced rows last both times.
    order = browser.evaluate("""(() => {
      const th = Array.from(document.querySelectorAll('#match-table th')).find(h => h.textContent === 'Price');
      const read = () => Array.from(document.querySelectorAll('#match-table tbody tr'))
          .map(r => r.cells[2].dataset.v);
      th.querySelector('button').click(); const up = read();
      th.querySelector('button').click(); const down = read();
      return {up, down, sort: th.getAttribute('aria-sort')};
    })()""")
    priced = sorted(float(v) for v in order["up"] if v != "")
    blanks = [""] * (len(order["up"]) - len(priced))
    check([float(v) if v else "" for v in order["up"]] == priced + blanks, "price sorts up, blanks last")
    check([float(v) if v else "" for v in order["down"]] == priced[::-1] + blanks, "price sorts down, blanks last")
    check(order["sort"] == "descending", "the heading says how it sorts")
    browser.screenshot(os.path.join(out, "example-desktop"))

    browser.load(url, 390, 844, True)
    widths = browser.evaluate("[document.documentElement.scrollWidth, window.innerWidth]")
    check(widths[0] <= widths[1] == 390, "no horizontal scrolling at 390 pixels: %r" % widths)
    browser.screenshot(os.path.join(out, "example-390"))

    pages = browser.pdf_pages(os.path.join(out, "example.pdf"))
    check(len(items) + 1 <= pages <= len(items) + 2,
          "printed: one page per card after the summary (%d pages, %d cards)" % (pages, len(items)))


def hostile(browser, tool, hostile_json, out):
    report = os.path.join(out, "hostile.html")
    subprocess.run([tool, "report", hostile_json, "--html", report], check=True, stdout=subprocess.DEVNULL)
    with open(hostile_json, encoding="utf-8") as f:
        items = json.load(f)["items"]
    browser.load("file://" + report, 1280, 900, False)
    dom = browser.evaluate("""(() => {
      const all = s => Array.from(document.querySelectorAll(s));
      return {
        pwned: typeof window.pwned,
        scripts: all('script').length,
        handlers: all('*').flatMap(e => Array.from(e.attributes)).filter(a => /^on/i.test(a.name)).length,
        links: all('a[href]').map(a => a.protocol + (a.getAttribute('href').startsWith('#') ? '#' : '')),
        images: all('img').map(i => new URL(i.getAttribute('src'), location.href).protocol),
        titles: all('article.card .title').map(e => e.textContent),
        urls: all('article.card .url').map(e => e.textContent),
        other: all('iframe,object,embed,form,svg a,svg script,base,meta[http-equiv=refresh]').length,
      };
    })()""")
    check(dom["pwned"] == "undefined", "no hostile script ran")
    check(dom["scripts"] == 1 and dom["handlers"] == 0 and dom["other"] == 0,
          "no hostile element or handler in the DOM: %r" % {k: dom[k] for k in ("scripts", "handlers", "other")})
    bad = [p for p in dom["links"] if p not in ("http:", "https:", "file:#")]
    check(not bad, "every link is http, https or within the page: %r" % bad)
    check(all(p in ("http:", "https:") for p in dom["images"]), "every image is http or https: %r" % dom["images"])
    check(dom["titles"] == [i["title"] for i in items], "hostile titles are shown as text")
    check(all(i["direct_url"] in dom["urls"] for i in items), "hostile addresses are shown as text")
    browser.screenshot(os.path.join(out, "hostile-desktop"))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    if not os.path.exists(CHROMIUM):
        skip("chromium is not installed (scripts/install-deps installs it for the tests)")
    enter_network_namespace()
    tool, examples, hostile_json, out = sys.argv[1:]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    browser = Browser(os.path.join(out, "profile"))
    try:
        offline_example(browser, tool, examples, out)
        hostile(browser, tool, hostile_json, out)
    finally:
        browser.close()
        shutil.rmtree(os.path.join(out, "profile"), ignore_errors=True)
    print("screenshots in " + out)
    sys.exit(1 if failures else 0)


main()
