"""A dead node costs the application nothing, and every refusal says whose
fault it is and when to come back: the client and a node as programs, with
the development admin server handing out a dead address beside the node."""

import http.server
import socket
import threading
import time
import unittest

from harness import (AdminServer, Hello, TempDirTest, account, exchange,
                     free_port, node_config, parse_answer, plan)


class HoldingSite(Hello):
    """Like Hello, but holds the answer to a POST to /hold until told to
    answer: a node can be lost while its request is at the site."""
    arrived = threading.Event()
    release = threading.Event()

    def do_POST(self):
        if self.path != "/hold":
            return Hello.do_POST(self)
        body = self.read_body()
        self.count(body)
        HoldingSite.arrived.set()
        HoldingSite.release.wait(30)
        self.send_response(200)
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"done")

KEY = "0123456789abcdef"
NODE_HOST = "127.0.0.2"
USER = "13800138000"
EXPIRED_USER = "13800138001"


def ask(port, request, timeout=10):
    return parse_answer(exchange(port, request, timeout))


class FailoverTest(TempDirTest):

    def setUp(self):
        super().setUp()
        HoldingSite.arrived.clear()
        HoldingSite.release.clear()
        self.addCleanup(HoldingSite.release.set)
        self.target = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      HoldingSite)
        threading.Thread(target=self.target.serve_forever, daemon=True).start()
        self.addCleanup(self.target.server_close)
        self.addCleanup(self.target.shutdown)
        self.node = f"{NODE_HOST}:{free_port(NODE_HOST)}"
        # Nothing listens there.
        self.dead = f"127.0.0.1:{free_port()}"
        self.admin = AdminServer(self, "accounts:\n" + account(
            USER, plan(2, [self.dead, self.node]), plan(2, [self.dead])) +
            account(EXPIRED_USER, plan(0), plan(0)))
        env = self.env(TARVEX_SECURITY_KEY=KEY)
        node_conf = self.write("node.yaml",
                               node_config(self.admin.url, USER, self.node))
        self.node_proc = self.start("tarvex", "-logtostderr", "-conf",
                                    node_conf, env=env)
        self.ports = {}
        clients = []
        for user in (USER, EXPIRED_USER):
            port = free_port()
            conf = self.write(f"client{user}.yaml", (
                f"admin: {self.admin.url}\nuser: \"{user}\"\n"
                f"pwd: demo1234\nproxyPort: {port}\nmode: Cli\n"))
            self.ports[user] = port
            clients.append((port, self.start("tarvex", "-logtostderr",
                                             "-conf", conf, env=env)))
        self.url = f"http://127.0.0.1:{self.target.server_address[1]}/"
        health = f"GET http://{self.node}/tarvex_gate_health HTTP/1.1\r\n\r\n"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(
                        (NODE_HOST, int(self.node.rsplit(":", 1)[1])),
                        timeout=1) as s:
                    s.sendall(health.encode())
                    if s.recv(100):
                        break
            except OSError:
                time.sleep(0.1)
        for port, proc in clients:
            proc.wait_listening("127.0.0.1", port)

    def get(self, user, duration):
        return ask(self.ports[user],
                   f"GET {self.url} HTTP/1.1\r\nHost: t\r\n"
                   f"duration: {duration}\r\nConnection: close\r\n\r\n")

    def test_a_dead_node_is_passed_over_but_never_for_a_static_holding(self):
        # The dynamic walk starts at the dead address: the application gets
        # the site's answer through the node all the same.
        for _ in range(3):
            status, fields, body = self.get(USER, 0)
            self.assertEqual((status, body), (200, b"hello world"))
            self.assertEqual(fields.get("tarvex-upstream"), self.node)
            self.assertNotIn("tarvex-error", fields)
            time.sleep(0.6)  # keeps within the plan's rate
        # The static holding is the dead address: no retry through it, and
        # so no wait for a plan request that could not give another.
        plans = self.plan_requests()
        started = time.monotonic()
        status, fields, body = self.get(USER, 300)
        took = time.monotonic() - started
        self.assertEqual(status, 502)
        self.assertEqual(fields.get("tarvex-error"), "node-unreachable")
        self.assertEqual(fields.get("tarvex-upstream"), self.dead)
        self.assertLess(took, 1.5)
        # The holding's own plan request, and none for the retry.
        self.assertEqual(self.plan_requests(), plans + 1)

    def plan_requests(self):
        return sum(r["path"] == "/client/proxyip/"
                   for r in self.admin.requests())

    def post(self, path, body):
        return ask(self.ports[USER],
                   f"POST {self.url[:-1]}{path} HTTP/1.1\r\nHost: t\r\n"
                   f"Content-Length: {len(body)}\r\nduration: 0\r\n"
                   f"Connection: close\r\n\r\n"
                   f"{body}", timeout=30)

    def test_a_post_reaches_its_site_once_whatever_fails(self):
        # Past the dead address as a GET would be: nothing reached it.
        for i in range(3):
            status, fields, body = self.post(f"/order{i}", f"item={i}")
            self.assertEqual((status, body), (200, f"item={i}".encode()))
            self.assertEqual(fields.get("tarvex-upstream"), self.node)
            time.sleep(0.6)  # keeps within the plan's rate
        # The node is lost while the site holds the answer: the site has the
        # order, so the application hears of the failure and nothing goes
        # again through another node.
        result = []
        sender = threading.Thread(
            target=lambda: result.append(self.post("/hold", "pay=1")))
        sender.start()
        self.assertTrue(HoldingSite.arrived.wait(20))
        self.node_proc.close()
        sender.join(30)
        HoldingSite.release.set()
        status, fields, body = result[0]
        self.assertEqual(status, 502)
        self.assertEqual(fields.get("tarvex-error"), "node-unreachable")
        self.assertEqual(fields.get("tarvex-upstream"), self.node)

    def test_every_429_says_whose_refusal_and_when_to_come_back(self):
        # Rate 2 per second: a burst is refused with the wait for a token.
        results = []

        def one():
            results.append(self.get(USER, 0))

        time.sleep(1.5)
        burst = [threading.Thread(target=one) for _ in range(8)]
        for t in burst:
            t.start()
        for t in burst:
            t.join()
        refused = [r for r in results if r[0] == 429]
        self.assertTrue(refused)
        for status, fields, body in refused:
            self.assertEqual(fields.get("tarvex-error"), "rate-limited")
            self.assertIn(int(fields.get("retry-after", "0")), (1, 2, 3))
        # An expired plan: the next plan request is 180 s away, and a
        # refusal during the back-off says what is left of it.
        status, fields, body = self.get(EXPIRED_USER, 0)
        self.assertEqual(status, 429)
        self.assertEqual(fields.get("tarvex-error"), "plan-expired")
        self.assertIn(int(fields["retry-after"]), (179, 180))
        time.sleep(2)
        status, fields, body = self.get(EXPIRED_USER, 0)
        self.assertEqual(status, 429)
        self.assertEqual(fields.get("tarvex-error"), "plan-expired")
        self.assertIn(int(fields["retry-after"]), range(175, 179))


if __name__ == "__main__":
    unittest.main()
