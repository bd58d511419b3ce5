"""The status page in a real browser: headless Chromium draws the page of a
running client and of a running node after requests went through them, and
the test reads the drawn figures, the plots and the banner from the DOM.
Chromium also runs the PAC file that the page serves.

Chromium (Debian's `chromium`) is installed when it is missing. The plots'
test takes a picture of the node's page under a small load; setting
TARVEX_STATUS_SCREENSHOT to a PNG path keeps it there (docs/status-page.png
is made so, with fonts-wqy-microhei installed for the plan notices'
Chinese).
"""

import html.parser
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import Hello, Process, TempDirTest, free_port

KEY = "0123456789abcdef"
USER = "13800138000"
NODE_HOST = "127.0.0.2"
RATE = 5
CAP_MIB = 2
PLAIN, TUNNELS, BURST = 3, 2, 12
SPACED = 4  # seconds of the plots' small load
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
    "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--hide-scrollbars",
]



def chromium():
    """The browser's path, installing Debian's package when it is missing."""
    path = shutil.which("chromium")
    if path:
        return path
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, check=True,
                   capture_output=True, timeout=600)
    subprocess.run(sudo + ["apt-get", "-o", "DPkg::Lock::Timeout=600",
                           "install", "-y", "-qq", "--no-install-recommends",
                           "chromium"],
                   env=env, check=True, capture_output=True, timeout=1200)
    return shutil.which("chromium")


class Dom(html.parser.HTMLParser):
    """The text and the attributes of every element with an id, the rows of
    each table body: (data-key, [cell texts]), and the lines of each plot:
    {svg id: {data-series: number of points}}."""

    def __init__(self, text):
        super().__init__()
        self.by_id = {}
        self.attrs = {}
        self.rows = {}
        self.lines = {}
        self._open = []  # [tag, id or None, text parts]
        self._body = None
        self._row = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.attrs[attrs["id"]] = attrs
        if tag == "polyline":
            svg = next(i for t, i, _ in reversed(self._open) if t == "svg")
            points = attrs.get("points", "").split()
            self.assert_count(attrs, len(points))
            self.lines.setdefault(svg, {})[attrs["data-series"]] = len(points)
        self._open.append([tag, attrs.get("id"), []])
        if tag == "tbody" and attrs.get("id"):
            self._body = attrs["id"]
            self.rows[self._body] = []
        elif tag == "tr" and self._body:
            self._row = (attrs.get("data-key"), [])
            self.rows[self._body].append(self._row)

    @staticmethod
    def assert_count(attrs, points):
        if int(attrs["data-points"]) != points:
            raise AssertionError(f"a line names {attrs['data-points']} "
                                 f"points and has {points}")

    def handle_endtag(self, tag):
        while self._open:
            open_tag, ident, parts = self._open.pop()
            text = "".join(parts).strip()
            if ident:
                self.by_id[ident] = text
            if open_tag == "td" and self._row is not None:
                self._row[1].append(text)
            if self._open:
                self._open[-1][2].append("".join(parts))
            if open_tag == "tbody":
                self._body = None
            if open_tag == "tr":
                self._row = None
            if open_tag == tag:
                break

    def handle_data(self, data):
        if self._open:
            self._open[-1][2].append(data)


class StatusPageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.browser = chromium()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.procs = []
        d = cls.tmp.name
        cls.env = dict(os.environ, TARVEX_SECURITY_KEY=KEY,
                       TMPDIR=os.path.join(d, "tmpdir"))
        cls.env["TMP"] = cls.env["TEMP"] = cls.env["TMPDIR"]
        os.makedirs(cls.env["TMPDIR"])
        cls.target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        threading.Thread(target=cls.target.serve_forever, daemon=True).start()

        cls.node = f"{NODE_HOST}:{free_port(NODE_HOST)}"
        host, port = cls.node.split(":")
        plan = (f"payRate: {RATE}\n      width: {CAP_MIB}\n"
                f"      proxyList:\n        - {{ip: {host}, port: {port}}}\n")
        data = (f"accounts:\n  - user: \"{USER}\"\n    passwd: \"demo1234\"\n"
                f"    authId: \"a1\"\n    uid: \"u1\"\n"
                f"    dynamic:\n      {plan}    static:\n      {plan}")
        admin = cls.start("tarvex-devadmin", "-listen", "127.0.0.1:0",
                          "-data", cls.write("devadmin.yaml", data))
        admin.wait_for(lambda: "\n" in admin.stdout(), what="devadmin")
        cls.admin = admin.stdout().splitlines()[0].rsplit(" ", 1)[1]

        servers = (f"serverIps:\n  - inf: lo\n    externalAddress: {cls.node}\n"
                   f"    interAddress: {cls.node}\n")
        cls.node_proxy, cls.node_status = cls.tarvex("node", "Nod", servers)
        cls.procs[-1].wait_listening(NODE_HOST, int(port))
        cls.proxy, cls.client_status = cls.tarvex("client", "Cli")
        cls.procs[-1].wait_listening("127.0.0.1", cls.proxy)

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.close()
        cls.target.shutdown()
        cls.target.server_close()
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    @classmethod
    def start(cls, name, *args):
        p = Process(name, *args, env=cls.env, cwd=cls.tmp.name)
        cls.procs.append(p)
        return p

    @classmethod
    def tarvex(cls, name, mode, servers="", env=None):
        """Starts a program with a status page; returns its proxy and status
        ports."""
        proxy, status = free_port(), free_port()
        conf = cls.write(f"{name}.yaml",
                         f"admin: http://{cls.admin}/\nuser: \"{USER}\"\n"
                         f"pwd: demo1234\nproxyPort: {proxy}\nmode: {mode}\n"
                         f"{servers}options:\n  statusPort: {status}\n"
                         # The site is on loopback.
                         f"  allowPrivateTargets: true\n")
        cls.procs.append(Process("tarvex", "-logtostderr", "-conf", conf,
                                 env=env or cls.env, cwd=cls.tmp.name))
        cls.procs[-1].wait_listening("127.0.0.1", status)
        return proxy, status

    def status_json(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/status.json",
                                    timeout=10) as r:
            return json.load(r)

    def wait_json(self, port, predicate, what):
        self.procs[-1].wait_for(lambda: predicate(self.status_json(port)),
                                timeout=30, what=what)

    def browse(self, url, *extra):
        """Runs the browser on `url` with a fresh profile; its stdout."""
        with tempfile.TemporaryDirectory() as profile:
            r = subprocess.run(
                [self.browser, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
                 "--virtual-time-budget=5000", *extra, url],
                capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout.decode("utf-8")

    def page(self, port):
        dom = Dom(self.browse(f"http://127.0.0.1:{port}/", "--dump-dom"))
        self.assertEqual(dom.by_id.get("version"), "v1.1.0526",
                         "the page's script drew nothing")
        return dom

    def curl(self, *args, proxy=None):
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "-x",
                            f"http://127.0.0.1:{proxy or self.proxy}", "-o",
                            "/dev/null", "-w", "%{http_code}", *args],
                           capture_output=True, timeout=60)
        return r.stdout.decode()

    def test_pages_show_what_went_through(self):
        url = "http://127.0.0.1:%d/hello" % self.target.server_address[1]
        for _ in range(PLAIN):
            self.assertEqual(self.curl(url), "200")
        for _ in range(TUNNELS):
            self.assertEqual(self.curl("-p", url), "200")
        # A burst past the plan's rate: those whose turn comes more than a
        # second later are refused at once.
        burst = [subprocess.Popen(
            ["curl", "-sS", "--max-time", "30", "-x",
             f"http://127.0.0.1:{self.proxy}", "-o", "/dev/null", "-w",
             "%{http_code}", url], stdout=subprocess.PIPE)
            for _ in range(BURST)]
        codes = [p.communicate(timeout=60)[0].decode() for p in burst]
        self.assertEqual(set(codes), {"200", "429"}, codes)
        passed = PLAIN + TUNNELS + codes.count("200")
        # Every address handed out is health-checked beside its request.
        self.wait_json(self.client_status,
                       lambda s: any(u["usable"] for u in s["upstreams"]),
                       "the node's health verdict")
        self.wait_json(self.client_status,
                       lambda s: s["traffic"]["tunnelsOpen"] == 0,
                       "the tunnels' close")

        dom = self.page(self.client_status)
        ids = dom.by_id
        # It serves: no banner.
        self.assertIn("hidden", dom.attrs["problems"])
        self.assertEqual(ids["problems"], "")
        self.assertEqual(ids["mode"], "Cli")
        self.assertEqual(ids["account"], "138****8000")
        self.assertEqual(ids["controller-state"], "Running")
        self.assertEqual(ids["local-proxy"], f"127.0.0.1:{self.proxy}")
        self.assertEqual(ids["plan-dynamic-paid"], str(RATE))
        self.assertEqual(ids["plan-dynamic-rate"], f"{RATE}/s")
        self.assertEqual(ids["plan-dynamic-cap"], f"{CAP_MIB} MiB")
        self.assertEqual(ids["plan-static-since"], "no plan yet")
        self.assertEqual(ids["rate-of-dynamic"], f"of {RATE}/s")
        self.assertEqual(ids["handed-out-dynamic"], str(passed))
        self.assertEqual(ids["handed-out-static"], "0")
        self.assertEqual(ids["refused-rate-limited"], str(codes.count("429")))
        self.assertEqual(ids["refused-total"], str(codes.count("429")))
        self.assertEqual(ids["errors-node-unreachable"], "0")
        self.assertEqual(ids["relayed-http"], str(PLAIN + codes.count("200")))
        self.assertEqual(ids["relayed-connect"], str(TUNNELS))
        self.assertEqual(ids["tunnels-opened"], str(TUNNELS))
        self.assertNotEqual(ids["bytes-down"], "0 B")
        self.assertIn(f"HTTP动态代理付费套餐已生效，支持的请求数为：{RATE}次/秒...",
                      ids["notices"])
        upstreams = dict(dom.rows["upstreams"])
        self.assertEqual(upstreams[self.node][:2], [self.node, "usable"])
        self.assertEqual(dom.rows["exits"], [])
        # The full user name appears nowhere.
        self.assertNotIn(USER, json.dumps(ids, ensure_ascii=False))

        node = self.page(self.node_status)
        self.assertEqual(node.by_id["mode"], "Nod")
        self.assertEqual(node.by_id["controller-state"], "Running")
        exits = dict(node.rows["exits"])
        self.assertIn(self.node, exits)
        self.assertEqual(exits[self.node][0], self.node)
        self.assertEqual(exits[self.node][1], str(passed))

    def test_plots_draw_the_last_seconds_under_load(self):
        url = "http://127.0.0.1:%d/hello" % self.target.server_address[1]
        # A small load over a few seconds (a minute and a half for the
        # picture the documentation shows), through the client and through
        # the node's own proxy, so that every part of the node's page has
        # figures, and bursts past the node's rate for its refusals.
        seconds = 90 if os.environ.get("TARVEX_STATUS_SCREENSHOT") else SPACED
        start = time.monotonic()
        for i in range(seconds):
            self.assertEqual(self.curl(url), "200")
            for k in range(1 + i % 3):
                self.assertEqual(self.curl(*(["-p"] if k % 2 else []), url,
                                           proxy=self.node_proxy), "200")
            if i % 30 == 29:
                self.burst(self.node_proxy, url)
            time.sleep(max(0.0, start + i + 1.1 - time.monotonic()))
        self.burst(self.node_proxy, url)
        self.wait_json(self.node_status,
                       lambda s: any(u["usable"] for u in s["upstreams"]),
                       "the node's own health verdict")
        # The refusals are a second of their own in the history.
        self.wait_json(self.node_status,
                       lambda s: "rate-limited" in s["history"]["refused"],
                       "the burst in the history")

        for port in (self.client_status, self.node_status):
            lines = self.page(port).lines
            with self.subTest(port=port):
                # A point a second: more than one for every line drawn.
                self.assertGreater(lines["plot-rate"]["dynamic"], 1)
                self.assertGreater(lines["plot-rate"]["dynamic plan"], 1)
                # A point for each second in which a wait ended.
                self.assertGreater(lines["plot-latency"]["median"], 1)
                self.assertGreater(lines["plot-latency"]["p99"], 1)
        lines = self.page(self.node_status).lines
        self.assertGreater(lines["plot-failures"]["rate-limited"], 1)

        shot = os.environ.get("TARVEX_STATUS_SCREENSHOT") or os.path.join(
            self.tmp.name, "status-page.png")
        if os.path.exists(shot):
            os.remove(shot)
        self.browse(f"http://127.0.0.1:{self.node_status}/",
                    f"--screenshot={os.path.abspath(shot)}",
                    "--window-size=1280,860")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_banner_says_when_nothing_can_be_served(self):
        env = dict(self.env)
        del env["TARVEX_SECURITY_KEY"]
        proxy, status = self.tarvex("nokey", "Cli", env=env)
        # Logged in and listening: the missing key is all that is wrong.
        self.wait_json(status,
                       lambda s: [p["kind"] for p in s["problems"]] ==
                       ["no-key"], "the keyless client's login")
        url = "http://127.0.0.1:%d/hello" % self.target.server_address[1]
        self.assertEqual(self.curl(url, proxy=proxy), "502")
        dom = self.page(status)
        self.assertNotIn("hidden", dom.attrs["problems"])
        self.assertEqual(dom.attrs["problems"].get("role"), "alert")
        banner = dom.by_id["problems"]
        self.assertIn("No usable security key", banner)
        self.assertIn("TARVEX_SECURITY_KEY", banner)

    def burst(self, proxy, url):
        """BURST requests at once: those past the plan's rate are refused."""
        burst = [subprocess.Popen(
            ["curl", "-sS", "--max-time", "30", "-x",
             f"http://127.0.0.1:{proxy}", "-o", "/dev/null", url],
            stdout=subprocess.PIPE) for _ in range(BURST)]
        for p in burst:
            p.communicate(timeout=60)

    def test_pac_file_runs_in_the_browser(self):
        with urllib.request.urlopen(
                f"http://127.0.0.1:{self.client_status}/proxy.pac",
                timeout=10) as r:
            self.assertEqual(r.headers["Content-Type"],
                             "application/x-ns-proxy-autoconfig")
            pac = r.read().decode()
        proxy = f"PROXY 127.0.0.1:{self.proxy}"
        cases = {
            "example.com": proxy, "EXAMPLE.com": proxy, "8.8.8.8": proxy,
            "intranet": "DIRECT", "localhost": "DIRECT",
            "LocalHost": "DIRECT", "app.localhost": "DIRECT",
            "127.0.0.1": "DIRECT", "127.5.6.7": "DIRECT",
            "10.1.2.3": "DIRECT", "172.16.0.1": "DIRECT",
            "172.31.255.254": "DIRECT", "172.15.0.1": proxy,
            "172.32.0.1": proxy, "192.168.1.1": "DIRECT",
            "192.169.0.1": proxy, "169.254.1.1": "DIRECT",
            "10.0.0.1.example.com": proxy, "::1": "DIRECT",
            "[::1]": "DIRECT", "fd12:3456::1": "DIRECT",
            "fe80::1": "DIRECT", "2001:db8::1": proxy, "fd::1": proxy,
        }
        # The PAC file's own code, run on each host; the verdicts are written
        # into the page as one JSON text.
        page = self.write("pac.html", (
            "<!doctype html><pre id=out></pre><script>\n" + pac +
            "\nconst hosts = " + json.dumps(list(cases)) + ";\n"
            "const out = {};\n"
            "for (const h of hosts) out[h] = FindProxyForURL('http://' + h + "
            "'/', h);\n"
            "document.getElementById('out').textContent = "
            "JSON.stringify(out);\n</script>"))
        dom = Dom(self.browse("file://" + page, "--dump-dom"))
        self.assertEqual(json.loads(dom.by_id["out"]), cases)


class StatusPortTest(TempDirTest):
    """Where the page listens, and what an unusable port does: the program
    goes on without its page. The admin server is unreachable, so the
    program stays at its login, which the page already shows."""

    def run_with(self, options):
        proxy = free_port()
        conf = self.write("c.yaml", f"admin: http://127.0.0.1:1/\n"
                          f"user: \"{USER}\"\npwd: demo1234\n"
                          f"proxyPort: {proxy}\n{options}")
        p = self.start("tarvex", "-logtostderr", "-conf", conf,
                       env=self.env())
        p.wait_for(lambda: "start Register" in p.stderr(), what="the login")
        return proxy, p

    def accepting(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def test_default_port_is_the_next_one_and_0_turns_it_off(self):
        proxy, p = self.run_with("")

        def status():
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{proxy + 1}/status.json",
                    timeout=10) as r:
                return json.load(r)
        p.wait_for(lambda: status()["controller"]["lastFailure"],
                   what="the failed login on the page")
        got = status()
        self.assertEqual(got["controller"]["state"], "Register")
        self.assertIn("127.0.0.1:1", got["controller"]["lastFailure"])
        self.assertEqual(got["localProxy"], f"127.0.0.1:{proxy}")
        # The banner says why nothing is served, with the login's error.
        login = [x for x in got["problems"] if x["kind"] == "not-logged-in"]
        self.assertEqual(len(login), 1, got["problems"])
        self.assertIn("Not logged in", login[0]["title"])
        self.assertIn("127.0.0.1:1", login[0]["text"])
        p.close()

        proxy, p = self.run_with("options:\n  statusPort: 0\n")
        self.assertFalse(self.accepting(proxy + 1))
        self.assertNotIn("status page", p.stderr())

    def test_unusable_port_is_a_warning_and_the_program_goes_on(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            cases = [
                (taken, f"statusPort {taken}: cannot listen on "
                        f"127.0.0.1:{taken} (bind: "),
                (70000, "statusPort 70000: not a port (1 to 65535); "
                        "the status page is off"),
            ]
            for port, line in cases:
                with self.subTest(port=port):
                    _, p = self.run_with(f"options:\n  statusPort: {port}\n")
                    # One plain line, whatever the log thresholds, beside
                    # the warning record.
                    plain = [x for x in p.stderr().splitlines()
                             if x.startswith("statusPort")]
                    self.assertEqual(len(plain), 1, p.stderr())
                    self.assertTrue(plain[0].startswith(line), plain[0])
                    self.assertRegex(p.stderr(), r"(?m)^W.*\] statusPort ")
                    self.assertTrue(p.running())
                    p.close()


if __name__ == "__main__":
    unittest.main()
