"""The proxy engine end to end with the real programs on loopback.

One system is started for the whole module: the development admin server,
an exit node on a 127.0.0.2 address, clients for accounts with different
plans, and local target servers (HTTP, and HTTPS with a certificate made
for the test). Requests go through the clients with real curl.
"""

import hashlib
import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (ALLOW_LOOPBACK_SITES, CountedSite, Process, TempDirTest, UNDER_WINE, free_port,
                     requests_seen_twice)

KEY = "0123456789abcdef"
NODE_HOST = "127.0.0.2"
DOWN_HOST = "127.0.0.3"
BIG = bytes(range(256)) * (3 * 1024 * 1024 // 256)  # 3 MiB
FILE = os.urandom(1024 * 1024)
CAP = 2 * 1024 * 1024
CHUNK = 32 * 1024
NOTICE_FRAME = ("\n" + "-" * 36, "-" * 35)
FETCH_FAILED = "代理失败（0x00003），请联系管理员"

# Account name -> what its plan hands out. Every client logs in with one.
ACCOUNTS = {
    "plain": "13800138000",
    "nat": "13800138001",
    "slow": "13800138002",
    "down_plain": "13800138003",
    "down_tunnel": "13800138004",
}



def plan(entry, rate=50, width=2):
    return (f"      payRate: {rate}\n      width: {width}\n"
            f"      proxyList:\n        - {entry}\n")


def account(user, entry, rate=50, width=2):
    p = plan(entry, rate, width)
    return (f"  - user: \"{user}\"\n    passwd: \"demo1234\"\n"
            f"    authId: \"a-{user}\"\n    uid: \"u-{user}\"\n"
            f"    dynamic:\n{p}    static:\n{p}")


class Target(CountedSite):
    """Answers /hello, /echo, /big and /file; records every request."""
    seen = []

    def _record(self, body=b""):
        Target.seen.append({"path": self.path, "peer": self.client_address[0],
                            "port": self.client_address[1],
                            "headers": dict(self.headers), "body": body})

    def _send(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._record()
        if self.path.startswith("/hello"):
            self._send(200, b"hello world")
        elif self.path == "/big":
            self._send(200, BIG)
        elif self.path == "/file":
            self._send(200, FILE)
        elif self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self._send(404, b"no such page")

    def do_POST(self):
        body = self.read_body()
        self.count(body)
        self._record(body)
        self._send(201, b"got:" + body)


def serve(server):
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    return server


class System:
    """The programs and servers shared by every test of the module."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []
        self.servers = []
        d = self.tmp.name
        self.env = dict(os.environ, TARVEX_SECURITY_KEY=KEY,
                        TMPDIR=os.path.join(d, "tmpdir"))
        self.env["TMP"] = self.env["TEMP"] = self.env["TMPDIR"]
        os.makedirs(self.env["TMPDIR"])

        self.http = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                          Target))
        self.servers.append(self.http)
        self.cert = os.path.join(d, "cert.pem")
        self.https = self.tls_server(self.cert, "IP:127.0.0.1")
        # A second HTTPS server whose certificate nobody trusts.
        self.untrusted = self.tls_server(os.path.join(d, "other.pem"),
                                         "IP:127.0.0.1")

        self.node_port = free_port(NODE_HOST)
        self.node = f"{NODE_HOST}:{self.node_port}"
        down = self.down = f"{DOWN_HOST}:{free_port(DOWN_HOST)}"
        node_entry = f"{{ip: {NODE_HOST}, port: {self.node_port}}}"
        down_entry = f"{{ip: {DOWN_HOST}, port: {down.split(':')[1]}}}"
        data = "accounts:\n" + "".join([
            account(ACCOUNTS["plain"], node_entry),
            account(ACCOUNTS["nat"],
                    f"{{ip: {NODE_HOST}, port: {self.node_port}, tag: 1}}"),
            account(ACCOUNTS["slow"], node_entry, rate=1),
            account(ACCOUNTS["down_plain"], down_entry),
            account(ACCOUNTS["down_tunnel"], down_entry),
        ])
        data_file = self.write("devadmin.yaml", data)
        admin = self.start("tarvex-devadmin", "-listen", "127.0.0.1:0",
                           "-data", data_file)
        admin.wait_for(lambda: "\n" in admin.stdout(), what="devadmin")
        self.admin = admin.stdout().splitlines()[0].rsplit(" ", 1)[1]

        # The node trusts the test's certificate (not the other one).
        node_env = dict(self.env, SSL_CERT_FILE=self.cert)
        self.node_proc = self.tarvex("node", ACCOUNTS["plain"], "Nod",
                                     env=node_env)
        self.node_proc.wait_listening(NODE_HOST, self.node_port, "the node")
        self.clients = {name: self.tarvex(name, user, "Cli")
                        for name, user in ACCOUNTS.items()}
        for name, (port, proc) in self.clients.items():
            proc.wait_listening("127.0.0.1", port, f"client {name}")

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start(self, name, *args, env=None):
        p = Process(name, *args, env=env or self.env, cwd=self.tmp.name)
        self.procs.append(p)
        return p

    def tarvex(self, name, user, mode, env=None):
        port = free_port()
        servers = ""
        if mode == "Nod":
            servers = (f"serverIps:\n  - inf: lo\n"
                       f"    externalAddress: {self.node}\n"
                       f"    interAddress: {self.node}\n"
                       + ALLOW_LOOPBACK_SITES)
        conf = self.write(f"{name}.yaml",
                          f"admin: http://{self.admin}/\nuser: \"{user}\"\n"
                          f"pwd: demo1234\nproxyPort: {port}\nmode: {mode}\n"
                          + servers)
        proc = self.start("tarvex", "-logtostderr", "-conf", conf, env=env)
        return proc if mode == "Nod" else (port, proc)

    def tls_server(self, cert, san):
        key = cert + ".key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=tarvex test", "-addext",
                        f"subjectAltName={san}"],
                       check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        self.servers.append(server)
        return serve(server)

    def url(self, path, server=None):
        host, port = (server or self.http).server_address[:2]
        scheme = "https" if server in (self.https, self.untrusted) else "http"
        return f"{scheme}://{host}:{port}{path}"

    def close(self):
        for p in self.procs:
            p.close()
        for s in self.servers:
            s.shutdown()
            s.server_close()
        self.tmp.cleanup()


SYSTEM = None


def setUpModule():
    global SYSTEM
    SYSTEM = System()


def tearDownModule():
    if SYSTEM is not None:
        SYSTEM.close()
    twice = requests_seen_twice()
    if twice:
        raise AssertionError(f"requests that reached their site twice: {twice}")


def curl(client, *args, data=None):
    """Runs curl through a client; returns (status or None, body, exit)."""
    port = SYSTEM.clients[client][0]
    cmd = ["curl", "-sS", "--max-time", "60", "-x", f"http://127.0.0.1:{port}",
           "-o", "-", "-w", "\n%{http_code}", *args]
    r = subprocess.run(cmd, capture_output=True, input=data, timeout=90)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body, r.returncode


def raw_exchange(host, port, data, timeout=30):
    """Sends raw bytes and reads until the peer closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                return b"".join(chunks)
            chunks.append(b)


def token(at):
    """A token made as a client makes it, for the given moment."""
    plain = f"{ACCOUNTS['plain']}/{int(at)}".encode()
    r = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", KEY.encode().hex(),
                        "-iv", KEY.encode().hex(), "-base64", "-A"],
                       input=plain, capture_output=True, check=True)
    return r.stdout.decode().strip()


class ClientRelayTest(unittest.TestCase):

    def test_get_and_post_reach_the_target_from_the_nodes_address(self):
        code, body, _ = curl("plain", SYSTEM.url("/hello?a=1"))
        self.assertEqual((code, body), (200, b"hello world"))
        seen = Target.seen[-1]
        self.assertEqual(seen["path"], "/hello?a=1")
        self.assertEqual(seen["peer"], NODE_HOST)
        for control in ("security_auth", "max_flow"):
            self.assertNotIn(control, {k.lower() for k in seen["headers"]})

        payload = b"x=" + b"p" * 300000
        code, body, _ = curl("plain", "--data-binary", "@-",
                             SYSTEM.url("/echo"), data=payload)
        self.assertEqual(code, 201)
        self.assertEqual(body, b"got:" + payload)
        self.assertEqual(Target.seen[-1]["body"], payload)

    def test_statuses_and_redirects_pass_through(self):
        self.assertEqual(curl("plain", SYSTEM.url("/missing"))[:2],
                         (404, b"no such page"))
        code, body, _ = curl("plain", "-D", "-", SYSTEM.url("/moved"))
        self.assertEqual(code, 302)
        self.assertIn(b"Location: /hello", body)

    def test_answer_past_the_cap_is_cut_with_the_notice(self):
        code, body, exit_code = curl("plain", SYSTEM.url("/big"))
        self.assertEqual(code, 200)
        self.assertNotEqual(exit_code, 0)  # shorter than it declared
        marker = NOTICE_FRAME[0].encode()
        at = body.rfind(marker)
        self.assertGreater(at, 0)
        data = body[:at]
        self.assertGreater(len(data), CAP)
        self.assertLessEqual(len(data), CAP + CHUNK)
        self.assertEqual(data, BIG[:len(data)])
        notice = body[at + len(marker):].decode()
        self.assertTrue(notice.endswith(NOTICE_FRAME[1]), notice)
        self.assertEqual(
            notice[:-len(NOTICE_FRAME[1])],
            f"URL: {SYSTEM.url('/big')}, 请求返回响应数据{len(data)}"
            f"字节, 超过套餐2M, 请升级套餐")

    def test_tunnel_carries_tls_unchanged(self):
        code, body, _ = curl("plain", "--cacert", SYSTEM.cert,
                             SYSTEM.url("/file", SYSTEM.https))
        self.assertEqual(code, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(),
                         hashlib.sha256(FILE).hexdigest())

    def test_tunnel_ends_when_its_far_end_closes(self):
        far = socket.socket()
        far.bind(("127.0.0.1", 0))
        far.listen()
        addr = "127.0.0.1:%d" % far.getsockname()[1]

        def greet_and_close():
            conn, _ = far.accept()
            conn.sendall(b"220 hello\r\n")
            conn.close()
        t = threading.Thread(target=greet_and_close)
        t.start()
        got = raw_exchange("127.0.0.1", SYSTEM.clients["plain"][0],
                           f"CONNECT {addr} HTTP/1.1\r\nHost: {addr}\r\n\r\n"
                           .encode())
        t.join()
        far.close()
        # The announcement names the node that carries the tunnel.
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\nTarvex-Upstream: " +
                         SYSTEM.node.encode() + b"\r\n\r\n220 hello\r\n")

    def test_https_url_in_a_plain_request_is_fetched_verified(self):
        if UNDER_WINE:
            self.skipTest("the Windows build trusts the system store only")
        cases = [(SYSTEM.https, b"200", b"hello world"),
                 (SYSTEM.untrusted, b"500", FETCH_FAILED.encode())]
        for server, status, body in cases:
            with self.subTest(server=server.server_address):
                url = SYSTEM.url("/hello", server)
                got = raw_exchange(
                    "127.0.0.1", SYSTEM.clients["plain"][0],
                    f"GET {url} HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\n\r\n".encode())
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status), got)
                self.assertTrue(got.endswith(body), got)

    def test_an_application_keeps_its_connection_to_the_proxy(self):
        port = SYSTEM.clients["plain"][0]
        urls = [SYSTEM.url(f"/hello?same_connection={i}") for i in range(3)]
        r = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "-x",
             f"http://127.0.0.1:{port}", *["-o", "/dev/null"] * 3,
             "-w", "%{http_code} %{num_connects}\n", *urls],
            capture_output=True, timeout=90, check=True)
        # Three answers, one connection: curl made it for the first only.
        self.assertEqual(r.stdout.decode().split("\n")[:3],
                         ["200 1", "200 0", "200 0"], r.stderr)
        for i in range(3):
            self.assertTrue(any(s["path"] == f"/hello?same_connection={i}"
                                for s in Target.seen))

    def test_node_keeps_its_tls_connection_to_a_site(self):
        if UNDER_WINE:
            self.skipTest("the Windows build trusts the system store only")
        ports = []
        for i in range(2):
            path = f"/hello?kept={i}"
            got = raw_exchange(
                "127.0.0.1", SYSTEM.clients["plain"][0],
                f"GET {SYSTEM.url(path, SYSTEM.https)} HTTP/1.1\r\n"
                "Host: x\r\nConnection: close\r\n\r\n".encode())
            self.assertTrue(got.endswith(b"hello world"), got)
            ports += [s["port"] for s in Target.seen if s["path"] == path]
            # The node files the connection after the answer has gone out.
            time.sleep(0.2)
        self.assertEqual(len(ports), 2)
        self.assertEqual(ports[0], ports[1])


class RefusalTest(unittest.TestCase):

    def test_nat_tagged_upstream_is_refused(self):
        before = len(Target.seen)
        self.assertEqual(curl("nat", SYSTEM.url("/hello"))[:2],
                         (500, "不支持该功能".encode()))
        self.assertEqual(len(Target.seen), before)

    def test_rate_limit_is_answered_with_429(self):
        port = SYSTEM.clients["slow"][0]
        procs = [subprocess.Popen(
            ["curl", "-sS", "--max-time", "60", "-x",
             f"http://127.0.0.1:{port}", "-o", "-", "-w", "\n%{http_code}",
             SYSTEM.url("/hello")], stdout=subprocess.PIPE)
            for _ in range(3)]
        results = [p.communicate(timeout=90)[0].rpartition(b"\n")
                   for p in procs]
        refused = [r for r in results if r[2] == b"429"]
        self.assertTrue(refused, results)
        for body, _, _ in refused:
            self.assertEqual(body.decode(), "每秒发送的请求数超过支持的请求数上限")

    def test_node_down(self):
        code, body, _ = curl("down_plain", SYSTEM.url("/hello"))
        self.assertEqual(code, 502)
        # The reason's wording is the host's own.
        self.assertIn(f"dial tcp {SYSTEM.down}: connect: ".encode(), body)
        got = raw_exchange("127.0.0.1", SYSTEM.clients["down_tunnel"][0],
                           b"CONNECT example.test:443 HTTP/1.1\r\n"
                           b"Host: example.test:443\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 503 "), got)
        self.assertIn(f"\r\n\r\ndial tcp {SYSTEM.down}: connect: ".encode(),
                      got)


class NodeTest(unittest.TestCase):

    def node_request(self, request):
        return raw_exchange(NODE_HOST, SYSTEM.node_port, request.encode())

    def test_health_path_needs_no_token(self):
        for target in ("/tarvex_gate_health", "/tarvex_gate_health?probe=1"):
            with self.subTest(target=target):
                got = self.node_request(f"GET {target} HTTP/1.1\r\nHost: n\r\n"
                                        "Connection: close\r\n\r\n")
                self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertTrue(got.endswith(b"\r\n\r\nok"))

    def test_requests_without_a_good_token_get_an_empty_reply(self):
        before = len(Target.seen)
        url = SYSTEM.url("/hello")
        for header in ("", f"security_auth: {token(time.time() - 301)}\r\n",
                       "security_auth: not-base64\r\n"):
            with self.subTest(header=header):
                got = self.node_request(f"GET {url} HTTP/1.1\r\nHost: n\r\n"
                                        f"Connection: close\r\n{header}\r\n")
                self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
                self.assertIn(b"Content-Length: 0\r\n", got)
                self.assertTrue(got.endswith(b"\r\n\r\n"))
        self.assertEqual(len(Target.seen), before)
        # A fresh token is served.
        got = self.node_request(f"GET {url} HTTP/1.1\r\nHost: n\r\n"
                                f"Connection: close\r\nsecurity_auth: "
                                f"{token(time.time())}\r\n\r\n")
        self.assertTrue(got.endswith(b"hello world"), got)
        self.assertEqual(Target.seen[-1]["peer"], NODE_HOST)


class StartUpTest(TempDirTest):

    def conf(self, port, extra="", mode="Cli"):
        return self.write("c.yaml", f"admin: http://{SYSTEM.admin}/\n"
                          f"user: \"{ACCOUNTS['plain']}\"\npwd: demo1234\n"
                          f"proxyPort: {port}\nmode: {mode}\n{extra}")

    def test_key_problems_are_warnings_that_never_show_the_key(self):
        cases = [
            ("no key", None, "", "security key is not set"),
            ("short key in the file", None, "securityKey: short-secret-k\n",
             "security key must be exactly 16 bytes"),
            ("long key in the environment", "too-long-secret-key-xyz",
             "securityKey: 0123456789abcdef\n",
             "security key must be exactly 16 bytes"),
        ]
        for label, env_key, extra, warning in cases:
            with self.subTest(label):
                env = self.env()
                env.pop("TARVEX_SECURITY_KEY", None)
                if env_key is not None:
                    env["TARVEX_SECURITY_KEY"] = env_key
                p = self.start("tarvex", "-logtostderr", "-conf",
                               self.conf(free_port(), extra), env=env)
                p.wait_for(lambda: "start Running" in p.stderr(),
                           what="the running state")
                lines = p.stderr()
                p.close()
                warnings = [line for line in lines.splitlines()
                            if line.startswith("W")]
                self.assertEqual(len(warnings), 1, lines)
                self.assertIn("] " + warning, warnings[0])
                for secret in ("short-secret-k", "too-long-secret-key-xyz",
                               "0123456789abcdef"):
                    self.assertNotIn(secret, lines)

    def test_server_address_without_host_serves_every_local_address(self):
        port = free_port()
        servers = (f"serverIps:\n  - inf: any\n"
                   f"    externalAddress: 127.0.0.1:{port}\n"
                   f"    interAddress: \":{port}\"\n" + ALLOW_LOOPBACK_SITES)
        conf = self.conf(free_port(), servers, mode="Nod")
        p = self.start("tarvex", "-logtostderr", "-conf", conf,
                       env=self.env(TARVEX_SECURITY_KEY=KEY))
        p.wait_listening("127.0.0.1", port, "the exit server")
        for host in ("127.0.0.1", NODE_HOST):
            with self.subTest(host=host):
                got = raw_exchange(host, port, b"GET /tarvex_gate_health "
                                   b"HTTP/1.1\r\nHost: n\r\n"
                                   b"Connection: close\r\n\r\n")
                self.assertTrue(got.endswith(b"\r\n\r\nok"), got)
        got = raw_exchange(NODE_HOST, port, (
            f"GET {SYSTEM.url('/hello')} HTTP/1.1\r\nHost: n\r\n"
            f"Connection: close\r\nsecurity_auth: {token(time.time())}"
            "\r\n\r\n").encode())
        self.assertTrue(got.endswith(b"hello world"), got)

    def test_busy_local_port_ends_the_program_with_a_line_naming_it(self):
        # The summary's "local proxy" would otherwise point at another
        # program.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            p = self.start("tarvex", "-logtostderr", "-conf", self.conf(port),
                           env=self.env(TARVEX_SECURITY_KEY=KEY))
            self.assertEqual(p.proc.wait(timeout=30), 1)
            lines = [l for l in p.stderr().splitlines()
                     if l.startswith("local proxy: ")]
            self.assertEqual(len(lines), 1, p.stderr())
            self.assertIn(f"cannot listen on 127.0.0.1:{port}", lines[0])
            self.assertIn("proxyPort", lines[0])

    def test_an_exit_server_that_cannot_listen_is_named_and_the_others_serve(self):
        with socket.socket() as busy:
            busy.bind((NODE_HOST, 0))
            busy.listen()
            taken = f"{NODE_HOST}:{busy.getsockname()[1]}"
            free = f"{NODE_HOST}:{free_port(NODE_HOST)}"
            servers = "serverIps:\n" + "".join(
                f"  - {{inf: lo, externalAddress: '{a}', interAddress: '{a}'}}\n"
                for a in (taken, free))
            p = self.start("tarvex", "-logtostderr", "-conf",
                           self.conf(free_port(), servers, mode="Nod"),
                           env=self.env(TARVEX_SECURITY_KEY=KEY))
            host, port = free.split(":")
            p.wait_listening(host, int(port), "the free exit server")
            p.wait_for(lambda: "exit server: cannot listen on " + taken
                       in p.stderr(), what="the busy exit server's line")
            self.assertIn("interAddress", p.stderr())
            self.assertTrue(p.running())


if __name__ == "__main__":
    unittest.main()
