"""The program under pressure from outside: whoever can reach a node must
not be able to stop it by holding connections open."""

import os
import resource
import socket
import time
import unittest

from harness import (AdminServer, TempDirTest, UNDER_WINE, account,
                     free_port, node_config, plan)

KEY = "0123456789abcdef"
NODE_HOST = "127.0.0.2"
USER = "13800138000"



def node_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return apply


@unittest.skipIf(UNDER_WINE, "descriptor caps are a POSIX matter")
class DescriptorTest(TempDirTest):

    def test_node_outlives_connections_that_take_every_descriptor(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1400
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest(f"this test needs {want} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE,
                        (soft, hard))

        port = free_port(NODE_HOST)
        node = f"{NODE_HOST}:{port}"
        nodes = plan(50, [node], width=2)
        admin = AdminServer(self, "accounts:\n" + account(USER, nodes, nodes))
        conf = self.write("node.yaml", node_config(admin.url, USER, node))
        logs = self.path("logs")
        os.makedirs(logs)
        proc = self.start("tarvex", "-conf", conf, f"-log_dir={logs}",
                          env=self.env(TARVEX_SECURITY_KEY=KEY),
                          preexec_fn=node_limit(1024))

        def health():
            try:
                with socket.create_connection((NODE_HOST, port),
                                              timeout=2) as s:
                    s.sendall(b"GET /tarvex_gate_health HTTP/1.1\r\n"
                              b"Host: n\r\nConnection: close\r\n\r\n")
                    return s.recv(4096).endswith(b"\r\n\r\nok")
            except OSError:
                return False
        proc.wait_for(health, timeout=30, what="the node's health path")

        idle = []
        try:
            for _ in range(1100):
                idle.append(socket.create_connection((NODE_HOST, port),
                                                     timeout=5))
            # A request without a token makes the node log, which needs a
            # file it has not made yet.
            asking = idle.pop()
            asking.sendall(b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n"
                           b"Connection: close\r\n\r\n")
            asking.settimeout(10)
            reply = asking.recv(4096)
            asking.close()
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"),
                            (reply, proc.stderr()[-3000:]))
            self.assertTrue(proc.running(), proc.stderr())
        finally:
            for s in idle:
                s.close()
        proc.wait_for(health, timeout=30, what="the health path once more")
        self.assertTrue(proc.running())

        # No record lost: the token failure reached a file or stderr.
        def recorded():
            return ("securityTimeOut false" in proc.stderr() or
                    "securityTimeOut false" in self.read_log(logs, "ERROR"))
        deadline = time.monotonic() + 45
        while not recorded() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(recorded(), proc.stderr())


if __name__ == "__main__":
    unittest.main()
