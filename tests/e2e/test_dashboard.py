"""The dashboard in a real browser: headless Chromium driven by Selenium against the real agent,
whose collector is a stand-in replaying prepared output files. Screenshots of every page are left
in <build>/dashboard-screenshots (not committed)."""
import copy
import http.client
import json
import os
import time

import pytest

import dashboard_support as ds

BIN = os.environ.get("ARDENTIS_BIN", "")
SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WHY = ds.browser_missing()
pytestmark = [
    pytest.mark.skipif(not BIN or not os.path.exists(BIN), reason="ARDENTIS_BIN not built"),
    pytest.mark.skipif(WHY is not None, reason=WHY or ""),
]

HOSTILE = "<img src=x onerror=alert(1)>"
HOSTILE_MOUNT = "/mnt/<b>bold</b>"
HOSTILE_HOST = "host\"><svg onload=alert(2)>"
BUSY = "busyproc"
GONE = "gone-daemon"
HOST_CPU = [20.5, 35.25, 42.5]  # one per run; the last is what the page shows as latest
BUSY_CPU = [40, 60, 80]  # thresholds 50/70/90: OK, MINOR, MAJOR
SHOTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BIN))) if BIN else ".",
                     "dashboard-screenshots")
# Line colour of a chart's first series (charts.js), as the canvas holds it.
SERIES_RGB = (31, 111, 178)


def metrics_document(run):
    with open(os.path.join(SOURCE, "tests", "collector", "fixtures", "sondrel_full.json")) as f:
        doc = json.load(f)
    sm = doc["SystemMetrics"]
    sm["Hostname"] = HOSTILE_HOST
    sm["CollectTime"] = int(time.time()) * 1000
    sm["cpu"]["CPUPercent"] = HOST_CPU[run]
    sm["memory"]["UsedPercent"] = 50 + run
    sm["loadAvg5min"]["loadAvg5min"] = 1.5 + run
    sm["filesystems"] = [
        {"Free": 100, "Mountpoint": "/", "Total": 1000, "Used": 900, "UsedPercent": 61 + run},
        {"Free": 100, "Mountpoint": HOSTILE_MOUNT, "Total": 1000, "Used": 900,
         "UsedPercent": 12},
    ]
    proto = doc["ProcessMetrics"][0]

    def proc(pid, name, cpu, rss):
        p = copy.deepcopy(proto)
        p.update({"PID": pid, "Name": name, "CPUPercent": cpu, "ThresholdExceeded": "OK",
                  "RootCause": ""})
        p["MemInfo"]["rss"] = rss
        return p

    missing = copy.deepcopy(doc["ProcessMetrics"][1])
    missing["Name"] = GONE
    missing["RootCause"] = "process %s is missing" % GONE
    doc["ProcessMetrics"] = [proc(4242, BUSY, BUSY_CPU[run], 64 << 20),
                             proc(4343, HOSTILE, 1.5, 8 << 20), missing]
    local = "10.0.0.5"
    doc["CytoscapeData"] = {
        "nodes": [
            {"data": {"id": local + ":443", "name": "%s (PID: 4242)" % BUSY, "port": "443",
                      "tags": ["web"], "compiler": "C++", "status": "MAJOR"}},
            {"data": {"id": "10.0.0.9:51000", "name": "10.0.0.9", "port": "51000"}},
            {"data": {"id": "10.0.0.7:5432", "name": "10.0.0.7", "port": "5432",
                      "tags": ["db"]}},
            {"data": {"id": local + "/4343", "name": "%s (PID: 4343)" % HOSTILE,
                      "compiler": "Go", "status": "OK"}},
            {"data": {"id": local + "/-1", "name": GONE, "compiler": "NA",
                      "status": "CRITICAL"}},
        ],
        "edges": [
            {"data": {"id": "10.0.0.5:443-10.0.0.9:51000", "source": "10.0.0.9:51000",
                      "target": local + ":443", "usage": 1000}},
            {"data": {"id": "10.0.0.5:443-10.0.0.7:5432", "source": local + ":443",
                      "target": "10.0.0.7:5432", "usage": 12.5}},
            # The same id twice (two connections of one socket pair): two edges all the same.
            {"data": {"id": "10.0.0.5:443-10.0.0.7:5432", "source": local + ":443",
                      "target": "10.0.0.7:5432", "usage": 3}},
        ],
    }
    return doc


def alerts_document():
    return {"collect_time": int(time.time()) * 1000, "hostname": HOSTILE_HOST,
            "summary": [{"host_severity": "MAJOR",
                         "host_root_cause": "Filesystem %s usage breached" % HOSTILE_MOUNT,
                         "process_severity": "CRITICAL",
                         "process_root_cause": "process %s is missing" % GONE}],
            "alerts": {"host_alerts": [{"severity": "MAJOR",
                                        "message": "Filesystem %s usage breached" % HOSTILE_MOUNT}],
                       "process_alerts": [{"severity": "CRITICAL", "process": GONE,
                                           "message": "process %s is missing" % GONE},
                                          {"severity": "MINOR", "process": HOSTILE,
                                           "message": "%s is slow" % HOSTILE}]}}


THRESHOLDS = {
    "discoCPUPAutoThreshold": "false", "discoMEMPAutoThreshold": "false",
    "discoSWAPPAutoThreshold": "false", "discoIostatReadPAutoThreshold": "false",
    "discoIostatWritePAutoThreshold": "false",
    "discoCPUPFixedThreshMin": "50", "discoCPUPFixedThreshMaj": "70",
    "discoCPUPFixedThreshCri": "90",
    "discoCPUGFixedThreshMin": "60", "discoCPUGFixedThreshMaj": "80",
    "discoCPUGFixedThreshCri": "95",
    "discoMEMPFixedThreshMin": "512", "discoMEMPFixedThreshMaj": "1024",
    "discoMEMPFixedThreshCri": "2048",
    "discoSWAPPFixedThreshMin": "64", "discoSWAPPFixedThreshMaj": "128",
    "discoSWAPPFixedThreshCri": "256",
    "discoIostatReadPFixedThreshMin": "10", "discoIostatReadPFixedThreshMaj": "20",
    "discoIostatReadPFixedThreshCri": "40",
    "discoIostatWritePFixedThreshMin": "10", "discoIostatWritePFixedThreshMaj": "20",
    "discoIostatWritePFixedThreshCri": "40",
    "discoMEMGFixedThreshMin": "70", "discoMEMGFixedThreshMaj": "85",
    "discoMEMGFixedThreshCri": "95",
    "discoLoadAvg5minGFixedThreshMin": "4", "discoLoadAvg5minGFixedThreshMaj": "8",
    "discoLoadAvg5minGFixedThreshCri": "16",
    "discoFSGFixedThreshMin": "80", "discoFSGFixedThreshMaj": "90",
    "discoFSGFixedThreshCri": "95",
    "discoFSGMonitored": "/", "processes": "%s,%s" % (BUSY, GONE),
}


def fed_agent(tmp, https=False):
    agent = ds.Agent(BIN, str(tmp), https=https)
    agent.start()
    agent.push_settings(**THRESHOLDS)
    for run in range(len(HOST_CPU)):
        agent.replay_run(metrics_document(run), alerts_document())
        time.sleep(1.1)  # one sample per evaluation time stamp
    return agent


@pytest.fixture(scope="module")
def agent(tmp_path_factory):
    a = fed_agent(tmp_path_factory.mktemp("dash"))
    yield a
    a.stop()
    text = a.errors()
    assert not [m for m in ("AddressSanitizer", "LeakSanitizer", "runtime error:") if m in text]


@pytest.fixture
def browser():
    d = ds.chromium()
    yield d
    ds.close(d)


def console_errors(driver, allowed=()):
    """Console entries of level SEVERE, less the expected ones (a refused login answers 401)."""
    out = []
    for e in driver.get_log("browser"):
        if e.get("level") != "SEVERE":
            continue
        if any(a in e.get("message", "") for a in allowed):
            continue
        out.append(e["message"])
    return out


def wait(driver, script, *args, timeout=30):
    """Until the script returns a true value; that value."""
    end = time.monotonic() + timeout
    while True:
        value = driver.execute_script(script, *args)
        if value:
            return value
        assert time.monotonic() < end, "timed out waiting for: " + script
        time.sleep(0.1)


def log_in(driver, agent, password=ds.PASSWORD):
    driver.get(agent.base + "/ui/")
    wait(driver, "return !document.getElementById('login').hidden")
    driver.find_element("id", "username").send_keys("admin")
    driver.find_element("id", "password").send_keys(password)
    driver.find_element("css selector", "#login-form button").click()


def open_page(driver, hash_, page):
    driver.execute_script("location.hash = arguments[0]", hash_)
    wait(driver, "const m = document.getElementById('main'); return m.dataset.page === '%s' && "
                 "m.getAttribute('aria-busy') === 'false' && m.dataset.rendered" % page)
    time.sleep(0.3)  # charts and the graph draw in the next frames


def shot(driver, name):
    os.makedirs(SHOTS, exist_ok=True)
    driver.save_screenshot(os.path.join(SHOTS, name + ".png"))


def pixels_of(driver, selector, rgb=None):
    """Pixels of the canvases matching `selector` that are drawn at all, or of colour rgb."""
    return driver.execute_script("""
        const rgb = arguments[1];
        let n = 0;
        for (const c of document.querySelectorAll(arguments[0])) {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 0; i < d.length; i += 4) {
            if (d[i + 3] === 0) continue;
            if (!rgb || (Math.abs(d[i] - rgb[0]) < 12 && Math.abs(d[i + 1] - rgb[1]) < 12 &&
                         Math.abs(d[i + 2] - rgb[2]) < 12)) n++;
          }
        }
        return n;""", selector, list(rgb) if rgb else None)


def no_injected_markup(driver):
    """No element that a host name could have brought in, and the title untouched."""
    return driver.execute_script("""
        return document.querySelectorAll('img, svg, b, [onerror], [onload]').length === 0 &&
               document.title === 'ardentis dashboard';""")


def test_every_page_in_a_real_browser(agent, browser):
    d = browser
    log_in(d, agent)
    wait(d, "return document.getElementById('main').dataset.page === 'host' && "
            "document.getElementById('main').getAttribute('aria-busy') === 'false'")
    assert "token" not in d.current_url
    assert d.execute_script("return sessionStorage.getItem('ardentis.token')").count(".") == 2
    # The login left no cookie behind: only the header carries the token.
    assert d.get_cookies() == []

    # Host: charts drawn with the values fed, thresholds shown, hostile names as text.
    open_page(d, "#/host", "host")
    time.sleep(0.5)
    cpu = "[data-metric=histCpu]"
    assert d.execute_script("return document.querySelector(arguments[0] + ' .chart').dataset.samples",
                            cpu) == str(len(HOST_CPU))
    assert pixels_of(d, cpu + " canvas", SERIES_RGB) > 50
    latest = d.execute_script("return document.querySelector(arguments[0] + ' .latest').textContent", cpu)
    assert latest.startswith(str(HOST_CPU[-1])), latest
    heads = d.execute_script("return document.querySelector(arguments[0] + ' .thresholds').textContent", cpu)
    assert "minor 60" in heads and "major 80" in heads and "critical 95" in heads, heads
    fs_names = d.execute_script(
        "return [...document.querySelectorAll('.host td.name')].map(e => e.textContent)")
    assert HOSTILE_MOUNT in fs_names and "/" in fs_names
    assert HOSTILE_HOST in d.find_element("css selector", "h1 .sub").text
    assert no_injected_markup(d)
    shot(d, "host")

    # Processes: the MAJOR status, the missing process, the hostile name as text.
    open_page(d, "#/processes", "processes")
    cell = d.execute_script("""
        const row = [...document.querySelectorAll('tr[data-process]')]
            .find(r => r.dataset.process === arguments[0]);
        return row && row.querySelector('td[data-metric=cpu]').textContent;""", BUSY)
    assert cell == "MAJOR"
    missing = d.execute_script("""
        const row = [...document.querySelectorAll('tr[data-process]')]
            .find(r => r.dataset.process === arguments[0]);
        return row && row.className + '|' + row.querySelector('td.name').textContent;""", GONE)
    assert missing == "missing|%smissing" % GONE
    names = d.execute_script(
        "return [...document.querySelectorAll('td.name a')].map(e => e.textContent)")
    assert HOSTILE in names
    assert no_injected_markup(d)
    shot(d, "processes")

    # One process: its five histories, the thresholds as lines, the MAJOR timeline.
    d.execute_script("""[...document.querySelectorAll('td.name a')]
        .find(a => a.textContent === arguments[0]).click()""", BUSY)
    wait(d, "return document.getElementById('main').dataset.page === 'process' && "
            "document.getElementById('main').getAttribute('aria-busy') === 'false'")
    time.sleep(0.5)
    assert d.execute_script("return document.querySelectorAll('.process [data-metric]').length") == 5
    assert pixels_of(d, ".process [data-metric=cpu] canvas", SERIES_RGB) > 50
    # The dashed threshold lines: critical red, major orange.
    assert pixels_of(d, ".process [data-metric=cpu] canvas", (198, 40, 40)) > 50
    assert pixels_of(d, ".process [data-metric=cpu] canvas", (224, 108, 0)) > 50
    assert d.execute_script(
        "return document.querySelector('.process [data-metric=cpu] .strip').dataset.last") == "MAJOR"
    shot(d, "process")

    # The hostile process's own page: its name in the heading as text.
    d.execute_script("location.hash = '#/process/' + encodeURIComponent(arguments[0])", HOSTILE)
    wait(d, "const h = document.querySelector('.process h1 .sub'); return h && "
            "h.textContent === arguments[0] && "
            "document.getElementById('main').getAttribute('aria-busy') === 'false'", HOSTILE)
    assert d.find_element("css selector", ".process h1 .sub").text == HOSTILE
    assert no_injected_markup(d)

    # Connections: the fed nodes and edges, drawn by the graph library and listed.
    open_page(d, "#/connections", "connections")
    drawn = wait(d, "return document.getElementById('graph').dataset.drawn")
    assert drawn == "5/3"
    ids = d.execute_script(
        "return [...document.querySelectorAll('tr[data-node]')].map(r => r.dataset.node)")
    assert ids == ["10.0.0.5:443", "10.0.0.9:51000", "10.0.0.7:5432", "10.0.0.5/4343",
                   "10.0.0.5/-1"]
    edges = d.execute_script("""return [...document.querySelectorAll('.edges tbody tr')]
        .map(r => [...r.children].map(c => c.textContent).join(' '))""")
    assert edges == ["10.0.0.9:51000 10.0.0.5:443 1,000", "10.0.0.5:443 10.0.0.7:5432 12.5",
                     "10.0.0.5:443 10.0.0.7:5432 3"]
    assert "%s (PID: 4343)" % HOSTILE in d.execute_script(
        "return [...document.querySelectorAll('.nodes td.name')].map(e => e.textContent)")
    # Cytoscape draws on canvases of its own: nodes in their status colours (MAJOR orange).
    assert pixels_of(d, "#graph canvas", (224, 108, 0)) > 50
    assert no_injected_markup(d)
    shot(d, "connections")

    # Alerts: the last alerts file.
    open_page(d, "#/alerts", "alerts")
    text = d.find_element("id", "main").text
    assert "process %s is missing" % GONE in text
    assert "%s is slow" % HOSTILE in text
    assert "Filesystem %s usage breached" % HOSTILE_MOUNT in text
    assert no_injected_markup(d)
    shot(d, "alerts")

    # Narrow window: still one column, nothing wider than the window.
    d.set_window_size(390, 844)
    for page in ("host", "processes", "connections", "alerts"):
        open_page(d, "#/" + page, page)
        overflow = d.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 1, (page, overflow)
        shot(d, "narrow-" + page)

    with pytest.raises(Exception):
        d.switch_to.alert.text  # no dialog was ever opened
    assert console_errors(d) == []

    # Log out: back to the login page, the token gone.
    d.find_element("id", "logout").click()
    wait(d, "return !document.getElementById('login').hidden")
    assert d.execute_script("return sessionStorage.getItem('ardentis.token')") is None
    shot(d, "login")


def test_wrong_password_shows_the_error(agent, browser):
    log_in(browser, agent, password="not-the-password")
    message = wait(browser, """const e = document.getElementById('login-error');
        return !e.hidden && e.textContent""")
    assert message == "incorrect Username or Password"
    assert browser.execute_script("return sessionStorage.getItem('ardentis.token')") is None
    assert browser.find_element("id", "top").is_displayed() is False
    # The refused login is the only error the console shows.
    assert console_errors(browser, allowed=["/login - Failed to load resource"]) == []


def test_a_refused_token_brings_the_login_page_back(agent, browser):
    log_in(browser, agent)
    wait(browser, "return document.getElementById('main').dataset.page === 'host'")
    # A token the agent no longer takes, as an expired one is answered.
    browser.execute_script("sessionStorage.setItem('ardentis.token', 'e30.e30.c2ln')")
    browser.execute_script("location.hash = '#/processes'")
    message = wait(browser, """const e = document.getElementById('login-error');
        return !document.getElementById('login').hidden && !e.hidden && e.textContent""")
    assert "session has ended" in message
    assert browser.execute_script("return sessionStorage.getItem('ardentis.token')") is None
    assert console_errors(browser, allowed=["status of 401"]) == []


def test_the_page_refuses_inline_script_and_framing(agent):
    status, _ = agent.request("GET", "/ui/", auth=False)
    assert status == 200
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
    c.request("GET", "/ui/")
    r = c.getresponse()
    csp = r.getheader("Content-Security-Policy")
    r.read()
    c.close()
    assert "script-src 'self'" in csp and "unsafe-inline" not in csp
    assert "connect-src 'self'" in csp and "frame-ancestors 'none'" in csp
    assert r.getheader("X-Content-Type-Options") == "nosniff"


def test_the_api_docs_work_under_their_policy(agent, browser):
    """/docs/ carries a policy as strict as the dashboard's, and the documentation still loads
    under it: the interface draws every operation of the document it fetched, and the browser
    reports nothing refused."""
    browser.get(agent.base + "/docs/")
    assert browser.title == "Swagger UI"
    title = wait(browser, "const t = document.querySelector('.info .title'); "
                          "return t && t.textContent")
    assert "Kelvoran Webserver API" in title
    wait(browser, "return document.querySelectorAll('.opblock').length === 12")
    # An operation opens (the interface's own scripts and styles at work).
    browser.find_element("css selector", "#operations-auth-auth button").click()
    wait(browser, "return document.querySelector('#operations-auth-auth.is-open')")
    assert console_errors(browser) == []
    c = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=10)
    c.request("GET", "/docs/index.html")
    r = c.getresponse()
    r.read()
    c.close()
    csp = r.getheader("Content-Security-Policy")
    assert "script-src 'self'" in csp and "unsafe" not in csp and "frame-ancestors 'none'" in csp
    assert r.getheader("X-Content-Type-Options") == "nosniff"


def test_over_https(tmp_path, browser):
    agent = fed_agent(tmp_path, https=True)
    try:
        log_in(browser, agent)
        wait(browser, "return document.getElementById('main').dataset.page === 'host' && "
                      "document.getElementById('main').getAttribute('aria-busy') === 'false'")
        assert browser.current_url.startswith("https://")
        time.sleep(0.5)
        assert pixels_of(browser, "[data-metric=histCpu] canvas", SERIES_RGB) > 50
        assert console_errors(browser) == []
    finally:
        agent.stop()


class _Page:
    """A page of another origin: a plain HTTP server on 127.0.0.1 serving one empty page."""

    def __init__(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>elsewhere</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_the_login_cookie_serves_only_the_agents_own_pages(agent, browser):
    """The "jwt" cookie a login sets is SameSite=Strict, and a request it authenticates must come
    from the agent's own origin: the agent's page can use it, another origin's page (same host,
    other port: the same site, so the browser sends the cookie) is refused, and another site's
    page does not get the cookie sent at all."""
    def db_file(name):
        return os.path.exists(os.path.join(agent.dir, "dbs", name + ".db"))

    fetch = """const done = arguments[arguments.length - 1];
        fetch(arguments[0], {method: 'POST', credentials: 'include', mode: arguments[1],
                             headers: arguments[2]})
          .then(r => done(r.type === 'opaque' ? 'opaque' : r.status), e => done('error ' + e));"""
    browser.get(agent.base + "/ui/")
    status = browser.execute_async_script("""const done = arguments[arguments.length - 1];
        fetch('/login', {method: 'POST', credentials: 'include',
                         headers: {'Content-Type': 'application/json'},
                         body: JSON.stringify({username: 'admin', password: arguments[0]})})
          .then(r => done(r.status), e => done('error ' + e));""", ds.PASSWORD)
    assert status == 200
    cookies = {c["name"]: c for c in browser.get_cookies()}
    assert cookies["jwt"]["sameSite"] == "Strict" and cookies["jwt"]["httpOnly"]
    # The agent's own page changes something with the cookie alone.
    assert browser.execute_async_script(fetch, "/v1/db/ownpage/create", "same-origin", {}) == 200
    assert db_file("ownpage")

    page = _Page()
    try:
        for host, refusal in (("127.0.0.1", "cross-origin request refused"),
                              ("localhost", "cookie token is empty")):
            browser.get("http://%s:%d/" % (host, page.port))
            target = agent.base + "/v1/db/fetch%s/create" % host.replace(".", "")
            assert browser.execute_async_script(fetch, target, "no-cors", {}) == "opaque"
            assert not db_file("fetch" + host.replace(".", ""))
            # The classic forgery: a text/plain form posted by the other page.
            browser.execute_script("""const f = document.createElement('form');
                f.method = 'POST'; f.enctype = 'text/plain'; f.action = arguments[0];
                document.body.appendChild(f); f.submit();""",
                                   agent.base + "/v1/db/form%s/create" % host.replace(".", ""))
            text = wait(browser, "return location.port === arguments[0] && "
                                 "document.body && document.body.innerText",
                        str(agent.port))
            assert refusal in text, text
            assert not db_file("form" + host.replace(".", ""))
    finally:
        page.close()


@pytest.fixture
def fresh_agent(tmp_path):
    """An agent of its own, with the thresholds pushed and no collector run yet."""
    a = ds.Agent(BIN, str(tmp_path))
    a.start()
    try:
        a.push_settings(**THRESHOLDS)
        yield a
    finally:
        a.stop()


def logged_in(driver, agent, page="host"):
    log_in(driver, agent)
    wait(driver, "const m = document.getElementById('main'); return m.dataset.page === arguments[0]"
                 " && m.getAttribute('aria-busy') === 'false'", page)


def refresh(driver):
    """What the minute's refresh does (render the page shown again), started by the range picker,
    which runs the same render; waits until it has finished."""
    before = driver.execute_script("return document.getElementById('main').dataset.rendered")
    driver.execute_script("""const s = document.getElementById('range');
        s.value = s.options[(s.selectedIndex + 1) % s.options.length].value;
        s.dispatchEvent(new Event('change'));""")
    wait(driver, "const m = document.getElementById('main'); return m.dataset.rendered !== "
                 "arguments[0] && m.getAttribute('aria-busy') === 'false'", before)


BAD_ADDRESSES = ["#/process/%", "#/process/%E0%A4%A", "#/process/", "#/nothing", "#/host%"]


def test_a_bad_address_is_a_page_of_its_own(agent, browser):
    d = browser
    # Straight from the address bar, before logging in: the login leads to it, and the page keeps
    # working afterwards.
    d.get(agent.base + "/ui/#/process/%")
    wait(d, "return !document.getElementById('login').hidden")
    d.find_element("id", "username").send_keys("admin")
    d.find_element("id", "password").send_keys(ds.PASSWORD)
    d.find_element("css selector", "#login-form button").click()
    wait(d, "const m = document.getElementById('main'); return m.dataset.page === 'notfound' && "
            "m.getAttribute('aria-busy') === 'false'")
    assert d.execute_script("return document.getElementById('login-error').hidden")
    for hash_ in BAD_ADDRESSES:
        open_page(d, "#/alerts", "alerts")
        open_page(d, hash_, "notfound")
        text = d.find_element("id", "main").text
        assert "There is no page at this address." in text, (hash_, text)
        assert not d.execute_script("return document.querySelector('nav a[aria-current]')"), hash_
        refresh(d)  # the refresh renders it again, as the minute's timer would
        assert d.execute_script("return document.getElementById('main').dataset.page") == "notfound"
    d.find_element("css selector", "#main .notfound a").click()
    wait(d, "return document.getElementById('main').dataset.page === 'host'")
    assert console_errors(d) == []


def test_host_page_before_the_first_host_evaluation(fresh_agent, browser):
    d = browser
    logged_in(d, fresh_agent)
    text = d.find_element("id", "main").text
    assert "No host evaluation stored yet" in text, text
    # No request of the page failed: the console holds no error at all.
    assert console_errors(d) == []
    fresh_agent.replay_run(metrics_document(0), alerts_document())
    refresh(d)
    assert d.execute_script("return document.querySelectorAll('.host [data-metric]').length") == 3
    assert console_errors(d) == []


WATCHED = ["proc-%02d" % i for i in range(12)]
BLOCKED = "proc-07"


def many_processes_document():
    doc = metrics_document(0)
    proto = doc["ProcessMetrics"][0]
    doc["ProcessMetrics"] = []
    for i, name in enumerate(WATCHED):
        p = copy.deepcopy(proto)
        p.update({"PID": 5000 + i, "Name": name, "CPUPercent": 60})
        doc["ProcessMetrics"].append(p)
    return doc


# Most report requests of the processes page in flight at one time, from the browser's own
# timings of them: every request is counted from the moment it was asked to when its answer
# ended.
MAX_IN_FLIGHT = """
    const es = performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('/process/reportGraph/'));
    const ev = [];
    for (const e of es) ev.push([e.startTime, 1], [e.responseEnd, -1]);
    ev.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let n = 0, most = 0;
    for (const [, step] of ev) most = Math.max(most, n += step);
    return [es.length, most];"""


def test_processes_page_fetches_a_few_reports_at_once_and_keeps_each_rows_error(fresh_agent,
                                                                                  browser):
    d = browser
    fresh_agent.push_settings(processes=",".join(WATCHED))
    fresh_agent.replay_run(many_processes_document(), alerts_document())
    logged_in(d, fresh_agent)
    # One process's report cannot be fetched (as when the connection breaks).
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/process/reportGraph/%s/*" % BLOCKED]})
    d.execute_script("performance.clearResourceTimings()")
    open_page(d, "#/processes", "processes")
    rows = d.execute_script("""return [...document.querySelectorAll('tr[data-process]')].map((r) =>
        [r.dataset.process, r.querySelector('td[data-metric=cpu]')?.textContent ?? null,
         r.querySelector('td.row-error')?.textContent ?? null])""")
    assert [r[0] for r in rows] == WATCHED
    for name, cpu, error in rows:
        if name == BLOCKED:
            assert (cpu, error) == (None, "The agent cannot be reached."), rows
        else:
            assert (cpu, error) == ("MINOR", None), rows  # 60 % against 50/70/90
    fetched, most = d.execute_script(MAX_IN_FLIGHT)
    assert fetched >= len(WATCHED) - 1  # the refused one may be listed too
    assert 1 <= most <= 4, most
    assert console_errors(d, allowed=["ERR_BLOCKED_BY_CLIENT"]) == []

    # Once the report can be fetched again, the next refresh fills that row as well.
    d.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    refresh(d)
    assert d.execute_script("return document.querySelectorAll('td.row-error').length") == 0
    cell = d.execute_script("""return [...document.querySelectorAll('tr[data-process]')]
        .find((r) => r.dataset.process === arguments[0])
        .querySelector('td[data-metric=cpu]').textContent""", BLOCKED)
    assert cell == "MINOR"


def viewport(driver):
    return driver.execute_script("const g = document.getElementById('graph'); "
                                 "return g && [Number(g.dataset.zoom), g.dataset.pan]")


def test_connection_graph_is_updated_in_place_and_destroyed_on_leaving(fresh_agent, browser):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

    d = browser
    fresh_agent.replay_run(metrics_document(0), alerts_document())
    logged_in(d, fresh_agent)
    open_page(d, "#/connections", "connections")
    assert wait(d, "return document.getElementById('graph').dataset.drawn") == "5/3"
    fitted = viewport(d)
    # The user zooms out with the wheel and drags the background.
    box = d.find_element("id", "graph")
    ActionChains(d).scroll_from_origin(ScrollOrigin.from_element(box), 0, 300).perform()
    wait(d, "return Number(document.getElementById('graph').dataset.zoom) < arguments[0]",
         fitted[0])
    size = box.size
    (ActionChains(d).move_to_element_with_offset(box, -size["width"] // 2 + 8,
                                                 -size["height"] // 2 + 8)
     .click_and_hold().move_by_offset(120, 60).release().perform())
    chosen = viewport(d)
    assert chosen[0] < fitted[0] and chosen[1] != fitted[1], (fitted, chosen)
    d.execute_script("window.shownGraph = document.getElementById('graph');"
                     "window.shownCanvas = window.shownGraph.querySelector('canvas');")

    # The next run adds a connection and changes a bandwidth; the refresh updates the graph.
    doc = metrics_document(1)
    doc["CytoscapeData"]["nodes"].append({"data": {"id": "10.0.0.11:6379", "name": "10.0.0.11",
                                                   "port": "6379"}})
    doc["CytoscapeData"]["edges"].append({"data": {"id": "x", "source": "10.0.0.5:443",
                                                   "target": "10.0.0.11:6379", "usage": 7}})
    doc["CytoscapeData"]["edges"][0]["data"]["usage"] = 2000
    fresh_agent.replay_run(doc, alerts_document())
    refresh(d)
    assert wait(d, "return document.getElementById('graph').dataset.drawn") == "6/4"
    time.sleep(0.5)  # the new node is laid out in the next frame
    same = d.execute_script("""return document.getElementById('graph') === window.shownGraph &&
        window.shownCanvas.isConnected && window.shownGraph.querySelectorAll('canvas').length > 0""")
    assert same, "the graph was built anew, or destroyed"
    assert viewport(d) == chosen
    edges = d.execute_script("""return [...document.querySelectorAll('.edges tbody tr')]
        .map(r => [...r.children].map(c => c.textContent).join(' '))""")
    assert "10.0.0.9:51000 10.0.0.5:443 2,000" in edges and "10.0.0.5:443 10.0.0.11:6379 7" in edges
    shot(d, "connections-updated")

    # Leaving the page destroys the graph: its drawing surfaces are gone from its box.
    open_page(d, "#/alerts", "alerts")
    assert d.execute_script("return window.shownGraph.querySelectorAll('canvas').length") == 0
    # And coming back builds a new one, fitted again.
    open_page(d, "#/connections", "connections")
    assert wait(d, "return document.getElementById('graph').dataset.drawn") == "6/4"
    assert d.execute_script("return document.getElementById('graph') !== window.shownGraph")
    assert console_errors(d) == []


def first_load(driver):
    """Bytes the first load of the login page moved over the network, their decoded size, and the
    addresses whose answer was smaller on the wire than decoded."""
    return driver.execute_script("""
        const all = [...performance.getEntriesByType('navigation'),
                     ...performance.getEntriesByType('resource')];
        return [all.reduce((n, e) => n + e.transferSize, 0),
                all.reduce((n, e) => n + e.decodedBodySize, 0),
                all.filter((e) => e.encodedBodySize < e.decodedBodySize).map((e) => e.name)];""")


def test_the_page_and_its_files_arrive_compressed(agent, browser):
    d = browser
    d.get(agent.base + "/ui/")
    wait(d, "return !document.getElementById('login').hidden")
    wait(d, "return performance.getEntriesByType('resource').length >= 5")
    time.sleep(0.5)
    moved, decoded, compressed = first_load(d)
    sizable = d.execute_script("return [...performance.getEntriesByType('navigation'), "
                               "...performance.getEntriesByType('resource')]"
                               ".filter((e) => e.decodedBodySize >= 1024).map((e) => e.name)")
    # The page, the modules, the style sheets and the libraries all came compressed.
    assert len(sizable) >= 8 and set(sizable) <= set(compressed), (sizable, compressed)
    assert moved * 3 < decoded, (moved, decoded)
    print("first load: %d bytes moved for %d bytes of files" % (moved, decoded))
    # The same page works as before.
    d.find_element("id", "username").send_keys("admin")
    d.find_element("id", "password").send_keys(ds.PASSWORD)
    d.find_element("css selector", "#login-form button").click()
    wait(d, "return document.getElementById('main').dataset.page === 'host' && "
            "document.getElementById('main').getAttribute('aria-busy') === 'false'")
    assert console_errors(d) == []
