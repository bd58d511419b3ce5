"""Faults of every peer while requests are relayed: an admin server that
hangs or answers nonsense, a node that dies, a target that resets, an
application that leaves. Nothing crashes or hangs, no descriptor is left
behind, and the requests not concerned go on."""

import http.server
import os
import socket
import threading
import time
import unittest
import urllib.request

from harness import (AdminServer, TempDirTest, UNDER_WINE, account, exchange,
                     free_port, node_config, plan)

KEY = "0123456789abcdef"
NODE_HOST = "127.0.0.2"
USER = "13800138000"



def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class FaultyAdmin(http.server.BaseHTTPRequestHandler):
    """Passes admin requests to the development admin server, or, once told
    to, hangs or answers garbage, a cut-off body or a huge one."""
    protocol_version = "HTTP/1.1"
    upstream = None
    mode = "pass"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        mode = FaultyAdmin.mode
        if mode == "hang":
            time.sleep(60)
            return
        if mode == "garbage":
            self._send(b"\x00{not json at all")
        elif mode == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"errCode": 0, "msg": "')
            self.close_connection = True
        elif mode == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(100 * 1024 * 1024))
            self.end_headers()
            try:
                block = b" " * (1024 * 1024)
                for _ in range(100):
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        else:
            req = urllib.request.Request(FaultyAdmin.upstream + self.path[1:],
                                         data=body, method="POST")
            for name in ("Content-Type", "Cookie"):
                if self.headers.get(name):
                    req.add_header(name, self.headers[name])
            with urllib.request.urlopen(req, timeout=10) as r:
                self._send(r.read(), r.headers.get("Set-Cookie"))

    def _send(self, body, cookie=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        if cookie:
            self.send_header("Set-Cookie", cookie)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Target(http.server.BaseHTTPRequestHandler):
    """/hello answers; /reset sends half a body and resets; /slow sends a
    body a piece at a time."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/reset":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.close()
            self.close_connection = True
            return
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"y" * 10000)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
            return
        body = b"hello world"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def descriptors(proc):
    return len(os.listdir(f"/proc/{proc.proc.pid}/fd"))


@unittest.skipIf(UNDER_WINE, "descriptor counts are read from /proc")
class FaultTest(TempDirTest):

    def setUp(self):
        super().setUp()
        FaultyAdmin.mode = "pass"
        self.target = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                            Target))
        self.addCleanup(self.target.server_close)
        self.addCleanup(self.target.shutdown)
        self.node_port = free_port(NODE_HOST)
        node = f"{NODE_HOST}:{self.node_port}"
        nodes = plan(50, [node], width=2)
        admin = AdminServer(self, "accounts:\n" + account(USER, nodes, nodes))
        FaultyAdmin.upstream = admin.url
        faulty = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                       FaultyAdmin))
        faulty.daemon_threads = True
        self.addCleanup(faulty.server_close)
        self.addCleanup(faulty.shutdown)
        admin_url = f"http://127.0.0.1:{faulty.server_address[1]}/"
        env = self.env(TARVEX_SECURITY_KEY=KEY)
        self.proxy_port = free_port()
        node_conf = self.write("node.yaml", node_config(admin.url, USER, node))
        client_conf = self.write("client.yaml", (
            f"admin: {admin_url}\nuser: \"{USER}\"\npwd: demo1234\n"
            f"proxyPort: {self.proxy_port}\nmode: Cli\n"))
        self.node = self.start("tarvex", "-logtostderr", "-conf", node_conf,
                               env=env)
        self.client = self.start("tarvex", "-logtostderr", "-conf",
                                 client_conf, env=env)
        self.target_url = f"http://127.0.0.1:{self.target.server_address[1]}"
        # Requests that fail while the node starts still use up the site's
        # share of the held addresses; once it is spent, the next request
        # asks the admin server for a plan, which the faults below would
        # hold up. So nothing is relayed before the node listens.
        self.node.wait_listening(NODE_HOST, self.node_port, "the node")
        self.client.wait_for(lambda: self.get("/hello") == b"hello world",
                             timeout=30, what="a first relayed request")

    def get(self, path, timeout=5):
        try:
            got = exchange(self.proxy_port,
                           f"GET {self.target_url}{path} HTTP/1.1\r\n"
                           f"Host: t\r\nConnection: close\r\n\r\n", timeout)
            return got.partition(b"\r\n\r\n")[2]
        except OSError:
            return None

    def settled(self, proc, rest):
        """Waits until `proc` holds no more descriptors than at rest."""
        deadline = time.monotonic() + 10
        while descriptors(proc) > rest and time.monotonic() < deadline:
            time.sleep(0.1)
        return descriptors(proc)

    def test_admin_faults_do_not_hold_up_relaying(self):
        for mode in ("hang", "garbage", "truncated", "huge"):
            with self.subTest(mode=mode):
                FaultyAdmin.mode = mode
                for _ in range(5):
                    start = time.monotonic()
                    self.assertEqual(self.get("/hello"), b"hello world")
                    self.assertLess(time.monotonic() - start, 3)
                self.assertTrue(self.client.running())
        FaultyAdmin.mode = "pass"

    def test_peers_that_fail_mid_transfer_leave_nothing_behind(self):
        rest = {p: descriptors(p) for p in (self.client, self.node)}
        # A target that resets mid-body: the application sees a short body.
        self.assertLess(len(self.get("/reset") or b""), 100000)
        # An application that leaves mid-answer.
        with socket.create_connection(("127.0.0.1", self.proxy_port)) as s:
            s.sendall(f"GET {self.target_url}/slow HTTP/1.1\r\n"
                      "Host: t\r\n\r\n".encode())
            s.recv(1000)
        self.assertLessEqual(self.settled(self.node, rest[self.node]),
                             rest[self.node])
        # A tunnel and a body cut off by a node that dies.
        tunnel = socket.create_connection(("127.0.0.1", self.proxy_port))
        host, port = self.target.server_address[:2]
        tunnel.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\n"
                       f"Host: {host}:{port}\r\n\r\n".encode())
        self.assertTrue(tunnel.recv(100).startswith(b"HTTP/1.0 200 OK"))
        body = socket.create_connection(("127.0.0.1", self.proxy_port))
        body.sendall(f"GET {self.target_url}/slow HTTP/1.1\r\n"
                     "Host: t\r\n\r\n".encode())
        body.recv(1000)
        self.node.close()
        tunnel.settimeout(10)
        body.settimeout(10)
        for s in (tunnel, body):
            with self.subTest(ended=s):
                try:
                    while s.recv(65536):
                        pass
                except ConnectionResetError:
                    pass
                s.close()
        self.assertTrue(self.client.running())
        self.assertLessEqual(self.settled(self.client, rest[self.client]),
                             rest[self.client])


if __name__ == "__main__":
    unittest.main()
