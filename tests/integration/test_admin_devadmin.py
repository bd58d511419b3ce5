"""The development admin server as a program: command line, the four admin
paths with the session cookie, its own /devadmin/ paths, keep-alive, and
malformed input that must not bring it down."""

import http.client
import json
import os
import socket
import unittest

from harness import Process, TempDirTest, run

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JSON = "application/json;charset=utf-8"

DATA = """\
accounts:
  - user: "13800138000"
    passwd: "pw123456"
    authId: "A1"
    uid: "U1"
    dynamic:
      payRate: 7
      width: 2
      proxyList:
        - {ip: 127.0.0.2, port: 3001, uid: u1, authId: a1}
    static:
      payRate: 3
      proxyList:
        - {ip: 127.0.0.9, port: 3009}
  - user: "13900139000"
    passwd: "pw123456"
    loginErrCode: 9
"""


def login_body(user="13800138000", passwd="pw123456"):
    return {"user": user, "passwd": passwd, "mode": "Cli", "ip": [], "_": {}}


def stats_body(service="dynamicHttp", auth_id="A1"):
    return {"authId": auth_id, "service": service, "duration": 0, "reqs": 0,
            "delay": 0, "onIp": [], "offIp": [], "spider": []}


class DevAdminTest(TempDirTest):

    def start_server(self, in_checkout=False):
        if in_checkout:
            # No -data: the example data file, found from the checkout.
            p = Process("tarvex-devadmin", "-listen", "127.0.0.1:0", cwd=REPO)
            self.addCleanup(p.close)
        else:
            p = self.start("tarvex-devadmin", "-listen", "127.0.0.1:0",
                           "-data", self.write("data.yaml", DATA))
        p.wait_for(lambda: "\n" in p.stdout(), what="the listening line")
        first = p.stdout().splitlines()[0]
        self.assertRegex(first, r"^listening on 127\.0\.0\.1:\d+$")
        self.port = int(first.rsplit(":", 1)[1])
        self.assertNotEqual(self.port, 0)
        return p

    def post(self, path, body, cookie=None, content_type=JSON, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        headers = {"Content-Type": content_type}
        if cookie:
            headers["Cookie"] = cookie
        data = raw if raw is not None else json.dumps(body)
        conn.request("POST", path, body=data, headers=headers)
        resp = conn.getresponse()
        return resp, json.loads(resp.read())

    def get_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("GET", "/devadmin/requests")
        return json.loads(conn.getresponse().read())

    def login(self):
        resp, reply = self.post("/client/auth/", login_body())
        self.assertEqual(reply["errCode"], 0)
        return resp.getheader("Set-Cookie").split(";")[0]

    def test_login_then_plans_with_the_session(self):
        self.start_server()
        resp, reply = self.post("/client/auth/", login_body())
        self.assertEqual(reply, {"msg": "ok", "errCode": 0, "authId": "A1",
                                 "uid": "U1"})
        cookie = resp.getheader("Set-Cookie").split(";")[0]
        self.assertTrue(cookie.startswith("devadmin_session="))

        _, plan = self.post("/client/proxyip/", stats_body(), cookie)
        self.assertEqual(plan["errCode"], 0)
        self.assertEqual(plan["payRate"], 7)
        self.assertEqual(plan["proxyList"][0]["port"], "3001")
        _, plan = self.post("/client/proxyip/", stats_body("staticHttp"), cookie)
        self.assertEqual(plan["proxyList"][0]["ip"], "127.0.0.9")
        for path, body in (("/client/usableip/",
                            {"authId": "A1", "offIp": [], "OnIp": []}),
                           ("/client/report/",
                            {"authId": "A1", "reqs": 1, "delay": 5})):
            _, reply = self.post(path, body, cookie)
            self.assertEqual(reply, {"msg": "ok", "errCode": 0})

        _, reply = self.post("/client/proxyip/", stats_body())
        self.assertNotEqual(reply["errCode"], 0)
        self.assertTrue(reply["msg"])

        requests = self.get_requests()
        self.assertEqual([r["path"] for r in requests],
                         ["/client/auth/", "/client/proxyip/",
                          "/client/proxyip/", "/client/usableip/",
                          "/client/report/", "/client/proxyip/"])
        self.assertEqual(requests[1]["cookies"], [cookie])
        self.assertEqual(requests[1]["body"], stats_body())
        self.assertEqual(requests[5]["cookies"], [])

    def test_login_codes(self):
        self.start_server()
        for body, code in ((login_body(passwd="nope1234"), 1),
                           (login_body(user="13700137000"), 2),
                           (login_body(user="13900139000"), 9)):
            resp, reply = self.post("/client/auth/", body)
            self.assertEqual(reply["errCode"], code)
            self.assertIsNone(resp.getheader("Set-Cookie"))

    def test_data_replaced_at_run_time(self):
        self.start_server()
        cookie = self.login()
        new = {"accounts": [{"user": "13800138000", "passwd": "pw123456",
                             "authId": "A1",
                             "dynamic": {"payRate": 11, "proxyList": [
                                 {"ip": "127.0.0.3", "port": 1}]}}]}
        _, reply = self.post("/devadmin/data", new)
        self.assertEqual(reply["errCode"], 0)
        _, plan = self.post("/client/proxyip/", stats_body(), cookie)
        self.assertEqual(plan["payRate"], 11)
        self.assertEqual(plan["proxyList"][0]["port"], "1")

        _, reply = self.post("/devadmin/data", None, raw="accounts: [")
        self.assertNotEqual(reply["errCode"], 0)
        _, plan = self.post("/client/proxyip/", stats_body(), cookie)
        self.assertEqual(plan["payRate"], 11)

    def test_keep_alive_and_malformed_input(self):
        p = self.start_server()
        cookie = self.login()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        for raw in ("not json", "null", "[]", "{", json.dumps(
                {"authId": "A1", "service": "dynamicHttp"})):
            conn.request("POST", "/client/proxyip/", body=raw,
                         headers={"Content-Type": JSON, "Cookie": cookie})
            reply = json.loads(conn.getresponse().read())
            self.assertNotEqual(reply["errCode"], 0, raw)
            self.assertTrue(reply["msg"], raw)

        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"\x16\x03\x01 not http at all\r\n\r\n")
            answer = s.recv(4096)
        self.assertIn(b"400", answer.split(b"\r\n")[0])

        _, plan = self.post("/client/proxyip/", stats_body(), cookie)
        self.assertEqual(plan["errCode"], 0)
        self.assertTrue(p.running())

    def test_example_data_file_is_the_default(self):
        self.start_server(in_checkout=True)
        _, reply = self.post("/client/auth/",
                             login_body("13800138000", "demo1234"))
        self.assertEqual(reply["errCode"], 0)

    def test_unreadable_data_file(self):
        r = run("tarvex-devadmin", "-listen", "127.0.0.1:0", "-data",
                self.write("bad.yaml", "accounts: 3\n"), cwd=self.tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"accounts", r.stderr)
        r = run("tarvex-devadmin", "-nosuchflag", cwd=self.tmp)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
