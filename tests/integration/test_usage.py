"""Usage reaches the admin server across what happens around a long run: the
admin server restarted under a running client and node (it forgets their
sessions), and the node stopped from outside between two reports."""

import http.server
import json
import signal
import socket
import threading
import time
import unittest
import urllib.request

from harness import (ALLOW_LOOPBACK_SITES, UNDER_WINE, AdminServer, Hello,
                     TempDirTest, account, accepted_usage, exchange, free_port,
                     plan)
from test_faults import FaultyAdmin, serve

KEY = "0123456789abcdef"
NODE_HOST = "127.0.0.2"
USER = "13800138000"
# Reports every few seconds instead of every 600: at least the 3 s pacing
# of the report path, so that no report waits for it.
REPORT_SECONDS = "3"
# What the program waits for its report at a stop, and what the host may add
# to end a process.
STOP_BOUND = 4
STOP_SLACK = 3


class UsageTest(TempDirTest):

    def setUp(self):
        super().setUp()
        FaultyAdmin.mode = "pass"
        self.site = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                          Hello))
        self.addCleanup(self.site.server_close)
        self.addCleanup(self.site.shutdown)
        self.url = f"http://127.0.0.1:{self.site.server_address[1]}/"
        self.node_port = free_port(NODE_HOST)
        self.node = f"{NODE_HOST}:{self.node_port}"
        nodes = plan(50, [self.node])
        self.admin = AdminServer(self, "accounts:\n" +
                                 account(USER, nodes, nodes), port=free_port())

    def start_program(self, mode, admin_url, report_seconds=None):
        """A client or a node of the account; returns it and its proxy
        port (its status page is on the next one)."""
        port = free_port()
        text = (f"admin: {admin_url}\nuser: \"{USER}\"\npwd: demo1234\n"
                f"proxyPort: {port}\nmode: {mode}\n")
        if mode == "Nod":
            text += (f"serverIps:\n  - inf: lo\n    externalAddress: "
                     f"{self.node}\n    interAddress: {self.node}\n"
                     + ALLOW_LOOPBACK_SITES)
        env = self.env(TARVEX_SECURITY_KEY=KEY)
        if report_seconds:
            env["TARVEX_TEST_REPORT_SECONDS"] = report_seconds
        proc = self.start("tarvex", "-logtostderr", "-conf",
                          self.write(f"{mode}.yaml", text), env=env)
        return proc, port

    def wait_until(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}")

    def get(self, port):
        got = exchange(port, f"GET {self.url} HTTP/1.1\r\nHost: t\r\n"
                             "Connection: close\r\n\r\n")
        return got.partition(b"\r\n\r\n")[2]

    def relay(self, client_port, n):
        """Sends `n` requests through the client, one after another; every
        one is answered by the site."""
        for _ in range(n):
            self.assertEqual(self.get(client_port), b"hello world")

    def node_served(self, node_port):
        """The requests the node's exit server has served so far."""
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{node_port + 1}/status.json",
                    timeout=5) as r:
                return sum(e["requests"] for e in json.load(r)["exitServers"])
        except OSError:
            return -1

    def wait_relaying(self, client_port):
        def answered():
            try:
                return self.get(client_port) == b"hello world"
            except OSError:
                return False
        self.wait_until(answered, "a first relayed request")

    def test_restarted_admin_server_gets_new_logins_and_all_the_usage(self):
        node, node_port = self.start_program("Nod", self.admin.url,
                                             REPORT_SECONDS)
        client, client_port = self.start_program("Cli", self.admin.url,
                                                 REPORT_SECONDS)
        self.wait_relaying(client_port)
        self.relay(client_port, 20)
        self.wait_until(lambda: accepted_usage(self.admin.requests()) ==
                        self.node_served(node_port),
                        "the node's reports of its first requests")
        before = self.admin.requests()

        self.admin.restart()
        # The client works on with the addresses it holds; past 32 requests
        # to one site it asks for a plan, which the new server refuses at
        # first and grants after the client's new login.
        def plan_granted():
            return any(r["path"] == "/client/proxyip/" and r["errCode"] == 0
                       for r in self.admin.requests())
        for _ in range(10):
            if plan_granted():
                break
            self.relay(client_port, 20)
        self.assertTrue(plan_granted(), "no plan request was granted")
        self.wait_until(
            lambda: accepted_usage(before) +
            accepted_usage(self.admin.requests()) ==
            self.node_served(node_port),
            "the node's reports after the restart")

        after = self.admin.requests()
        logins = [r for r in after if r["path"] == "/client/auth/"]
        self.assertEqual(sorted(r["body"]["mode"] for r in logins),
                         ["Cli", "Nod"])
        # Each program had one request refused, the one that told it of the
        # restart; everything after its new login was taken.
        refused = [r["path"] for r in after if r["errCode"] != 0]
        self.assertEqual(len(refused), 2, refused)
        last_login = max(i for i, r in enumerate(after)
                         if r["path"] == "/client/auth/")
        self.assertEqual([r["errCode"] for r in after[last_login:]],
                         [0] * (len(after) - last_login))
        for p in (client, node):
            self.assertIn("logged in again", p.stderr())
            self.assertTrue(p.running())

    @unittest.skipIf(UNDER_WINE, "a stop from outside is a signal here")
    def test_stop_sends_what_the_node_served_since_its_last_report(self):
        # The faulty admin passes the node's exchanges on until told to hang.
        faulty = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                       FaultyAdmin))
        faulty.daemon_threads = True
        self.addCleanup(faulty.server_close)
        self.addCleanup(faulty.shutdown)
        FaultyAdmin.upstream = self.admin.url
        faulty_url = f"http://127.0.0.1:{faulty.server_address[1]}/"
        client, client_port = self.start_program("Cli", self.admin.url)

        for mode in ("pass", "hang"):
            with self.subTest(admin=mode):
                FaultyAdmin.mode = "pass"
                before = accepted_usage(self.admin.requests())
                node, node_port = self.start_program("Nod", faulty_url)
                self.wait_relaying(client_port)
                self.relay(client_port, 24)
                self.wait_until(lambda: self.node_served(node_port) >= 25,
                                "the node's count of its requests")
                served = self.node_served(node_port)
                FaultyAdmin.mode = mode
                started = time.monotonic()
                node.proc.send_signal(signal.SIGTERM)
                node.proc.wait(timeout=STOP_BOUND + STOP_SLACK + 5)
                took = time.monotonic() - started
                self.assertEqual(node.proc.returncode, -signal.SIGTERM)
                self.assertLess(took, STOP_BOUND + STOP_SLACK)
                sent = accepted_usage(self.admin.requests()) - before
                if mode == "pass":
                    self.assertEqual(sent, served)
                else:
                    self.assertEqual(sent, 0)
                    self.assertGreaterEqual(took, STOP_BOUND - 0.5)
                node.close()
        self.assertTrue(client.running())


if __name__ == "__main__":
    unittest.main()
