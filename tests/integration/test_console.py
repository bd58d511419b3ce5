"""What the real program tells its user on the console: the start-up
summary, one line per configuration problem on standard error, and the
login outcome."""

import os
import re
import socket

from harness import AdminServer, TempDirTest, free_port, run

KEY = "0123456789abcdef"

# A configuration that works except for the account: the user name fails
# the phone-number check before anything is sent, so the program ends at
# once with the stop notice after it has said everything else (unless the
# mode is refused first, which is tried again and again).
GOOD = {
    "admin": "http://127.0.0.1:1/",
    "user": "'x'",
    "pwd": "pw123456",
    "proxyPort": "0",
    "mode": "Cli",
    "securityKey": KEY,
}

ADMIN_DATA = """\
accounts:
  - user: "13800138000"
    passwd: "pw123456"
    authId: "A1"
    uid: "U1"
    dynamic: {payRate: 5, width: 2}
    static: {payRate: 5, width: 2}
"""


def config_text(changes=None, extra=""):
    """GOOD with keys changed (None drops a key), then `extra` lines."""
    values = dict(GOOD)
    values.update(changes or {})
    lines = [f"{k}: {v}" for k, v in values.items() if v is not None]
    return "\n".join(lines) + "\n" + extra


def lines_of(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()


class ConfigProblemsTest(TempDirTest):

    # (label, configuration text, environment additions, the one line each
    # problem gives on standard error, in order)
    CASES = [
        ("text port", config_text({"proxyPort": "abc"}), {},
         ['config: proxyPort: "abc": expected a whole number from 1 to 65535 '
          '(0 or none for 3000); the value is ignored']),
        ("port too large", config_text({"proxyPort": "70000"}), {},
         ["config: proxyPort: 70000: expected a whole number from 1 to 65535 "
          "(0 or none for 3000); the local proxy cannot listen"]),
        ("misspelt key", config_text({}, "proxyport: 8080\n"), {},
         ["config: proxyport: unknown key: expected one of admin, user, pwd, "
          "serverIps, proxyPort, mode, options or securityKey (did you mean "
          "proxyPort?); ignored"]),
        ("unknown key", config_text({}, "colour: blue\n"), {},
         ["config: colour: unknown key: expected one of admin, user, pwd, "
          "serverIps, proxyPort, mode, options or securityKey; ignored"]),
        ("unknown keys inside",
         config_text({}, "options: {duraton: 5}\n"
                         "serverIps: [{inf: a, externalAdress: 1.2.3.4}]\n"),
         {},
         ["config: options.duraton: unknown key: expected one of duration, "
          "statusPort, keepTargetConnections, keepApplicationConnections, "
          "allowPrivateTargets or "
          "blockedTargetPorts (did you mean options.duration?); ignored",
          "config: serverIps[0].externalAdress: unknown key: expected one of "
          "inf, externalAddress or interAddress (did you mean "
          "serverIps[0].externalAddress?); ignored"]),
        ("value of the wrong kind",
         config_text({"mode": "[Cli]"}, "serverIps: eth0\n"), {},
         ['config: mode: a list: expected a text; the value is ignored',
          'config: serverIps: "eth0": expected a list of server entries '
          '(inf, externalAddress, interAddress); the value is ignored']),
        ("admin URL without its final slash",
         config_text({"admin": "http://127.0.0.1:1/api"}), {},
         ['config: admin: "http://127.0.0.1:1/api": expected a URL that ends '
          'in "/"; using "http://127.0.0.1:1/api/"']),
        ("admin URL that is no URL",
         config_text({"admin": "127.0.0.1:8866/"}), {},
         ['config: admin: "127.0.0.1:8866/": expected the admin server\'s '
          'absolute http:// or https:// URL, such as http://host:port/; the '
          'login cannot work']),
        ("mode in the wrong case", config_text({"mode": "nod"}), {},
         ['config: mode: "nod": expected Cli, Nod, Nat or Own, with this case '
          '(did you mean Nod?); the account check refuses it']),
        ("node mode without servers", config_text({"mode": "Own"}), {},
         ["config: serverIps: none: expected at least one server entry in "
          "mode Own; no exit server runs"]),
        ("duration that is no number",
         config_text({}, "options: {duration: 5m}\n"), {},
         ['config: options.duration: "5m": expected a whole number of seconds '
          '(0 for a new upstream per request, 120 to 600 to keep one); 0 is '
          'used']),
        ("short key", config_text({"securityKey": "short"}), {},
         ["config: securityKey: a key of 5 bytes (not shown): expected "
          "exactly 16 bytes; every relayed request is refused (502)"]),
        ("no key", config_text({"securityKey": None}), {},
         ["config: securityKey: none: expected the 16-byte key the service "
          "provides, here or in the environment variable TARVEX_SECURITY_KEY; "
          "every relayed request is refused (502)"]),
        ("environment key wins and is too long", config_text(),
         {"TARVEX_SECURITY_KEY": "0123456789abcdefXYZ"},
         ["config: TARVEX_SECURITY_KEY: a key of 19 bytes (not shown): "
          "expected exactly 16 bytes; every relayed request is refused (502)"]),
        ("node without a key",
         config_text({"mode": "Nod", "securityKey": None},
                     "serverIps: [{externalAddress: 127.0.0.2}]\n"), {},
         ["config: securityKey: none: expected the 16-byte key the service "
          "provides, here or in the environment variable TARVEX_SECURITY_KEY; "
          "every relayed request is refused (502) and the exit servers do not "
          "start"]),
        ("file that is a list", "- admin\n- user\n", {},
         ["config: conf: a list: expected a mapping of configuration keys "
          "(admin, user, pwd, ...); the file is ignored",
          "config: securityKey: none: expected the 16-byte key the service "
          "provides, here or in the environment variable TARVEX_SECURITY_KEY; "
          "every relayed request is refused (502)"]),
        ("file that is no YAML", "admin: [\n", {},
         ["config: conf: not YAML: expected a YAML mapping of configuration "
          "keys; it is ignored (yaml: line 2, column 1: end of sequence flow "
          "not found)",
          "config: securityKey: none: expected the 16-byte key the service "
          "provides, here or in the environment variable TARVEX_SECURITY_KEY; "
          "every relayed request is refused (502)"]),
    ]

    def test_each_problem_is_one_line_on_standard_error(self):
        logs = self.path("logs")
        os.mkdir(logs)
        for label, text, env, expected in self.CASES:
            with self.subTest(label):
                conf = self.write("c.yaml", text)
                # A threshold above every severity: the lines do not depend
                # on the log settings.
                p = self.start("tarvex", "-stderrthreshold=9", "-log_dir",
                               logs, "-conf", conf, env=self.env(**env))
                # The problems come before the summary and the login line.
                p.wait_for(lambda: "login " in p.stdout(), what="the login")
                err = p.stderr().splitlines()
                p.close()
                self.assertEqual([l for l in err if l.startswith("config: ")],
                                 expected)
                self.assertNotIn("short", "\n".join(err))
                self.assertNotIn("XYZ", "\n".join(err))

    def test_no_configuration_at_all_ends_with_where_it_was_looked_for(self):
        # Nothing given and nothing where the program looks: no login can
        # work, so it says so and ends.
        r = run("tarvex", env=self.env(), cwd=self.tmp, timeout=30)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 2, err)
        self.assertIn("no configuration: no -conf was given", err)
        # The place looked at, however the host writes its path.
        self.assertIn(os.path.basename(self.tmp), err)
        self.assertIn("tarvex.yaml", err)
        self.assertIn("-conf PATH", err)
        self.assertIn("examples/tarvex.yaml", err)
        self.assertNotIn("login", r.stdout.decode("utf-8", "replace"))
        # One in the working folder is taken without -conf.
        self.write("tarvex.yaml", config_text({"admin": "http://127.0.0.1:1/",
                                               "user": "'13900000000'"}))
        p = self.start("tarvex", "-logtostderr", env=self.env())
        p.wait_for(lambda: "13900000000 [] " in p.stderr(),
                   what="the configuration line")

    def test_missing_file(self):
        r = run("tarvex", "-logtostderr", "-conf", self.path("missing.yaml"),
                env=self.env(), cwd=self.tmp)
        err = r.stderr.decode("utf-8", "replace")
        self.assertRegex(err, r'(?m)^config: conf: "[^"]*missing\.yaml": '
                         r"expected a configuration file that can be read; "
                         r"going on without it \(open .*missing\.yaml: ")
        # The record the log had before stays.
        self.assertRegex(err, r"(?m)^W.*\] open .*missing\.yaml: ")

    def test_log_keeps_records_beside_the_console_lines(self):
        conf = self.write("c.yaml", config_text(
            {"admin": "http://127.0.0.1:1"}, "colour: blue\n"))
        r = run("tarvex", "-logtostderr", "-conf", conf, env=self.env(),
                cwd=self.tmp)
        err = r.stderr.decode("utf-8", "replace")
        self.assertRegex(err, r'(?m)^W.*\] admin: "http://127.0.0.1:1": '
                         r'expected a URL that ends in "/"')
        self.assertRegex(err, r"(?m)^W.*\] colour: unknown key: ")
        # The slash is in the record the program goes on with.
        self.assertIn("&{http://127.0.0.1:1/ x [] 3000 Cli {}}", err)

    def test_good_configuration_gives_no_problem_line(self):
        r = run("tarvex", "-logtostderr", "-conf",
                self.write("c.yaml", config_text()), env=self.env(),
                cwd=self.tmp)
        self.assertEqual([l for l in lines_of(r.stderr)
                          if l.startswith("config: ")], [])


class SummaryTest(TempDirTest):

    def test_summary_and_fatal_login_on_standard_output(self):
        logs = self.path("logs")
        os.mkdir(logs)
        conf = self.write("c.yaml", config_text(
            {"mode": "Nod", "proxyPort": "8888"},
            "serverIps:\n"
            "  - {inf: a, externalAddress: 203.0.113.5, interAddress: "
            "'127.0.0.2:9000'}\n"))
        r = run("tarvex", "-log_dir", logs, "-conf", conf, env=self.env(),
                cwd=self.tmp)
        out = lines_of(r.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(out[:6], [
            "tarvex v1.1.0526, mode Nod",
            "local proxy: http://127.0.0.1:8888 (HTTP and HTTPS)",
            "node server: 127.0.0.2:9000, reached from outside as "
            "203.0.113.5:8888",
            "target connections: kept between plain requests, per user and "
            "server",
            "status page: http://127.0.0.1:8889/",
            out[5]])
        # The log folder as a whole path (under Wine a Windows one).
        shown = out[5][len("logs: "):].replace("\\", "/")
        self.assertTrue(out[5].startswith("logs: "), out)
        self.assertTrue(re.sub(r"^[A-Za-z]:", "", shown).endswith(logs), shown)
        self.assertEqual(out[6:], ["login failed: 手机号码格式错误; the program "
                                   "stops"])

    def test_logtostderr_summary_names_standard_error(self):
        r = run("tarvex", "-logtostderr", "-conf",
                self.write("c.yaml", config_text()), env=self.env(),
                cwd=self.tmp)
        self.assertIn("logs: standard error only (-logtostderr)",
                      lines_of(r.stdout))

    def test_login_outcomes(self):
        admin = AdminServer(self, ADMIN_DATA)
        cases = [
            # (user, password, admin URL, the login line, whether it runs on)
            ("13800138000", "pw123456", admin.url, "login succeeded", True),
            ("13800138000", "wrong999", admin.url,
             "login failed: 帐号或密码不正确; the program stops", False),
            ("13800138000", "pw123456", f"http://127.0.0.1:{free_port()}/",
             "login failed: Post ", True),
        ]
        for user, pwd, url, line, runs_on in cases:
            with self.subTest(line):
                conf = self.write("c.yaml", config_text(
                    {"admin": url, "user": f"'{user}'", "pwd": pwd,
                     "proxyPort": str(free_port())}))
                p = self.start("tarvex", "-logtostderr", "-conf", conf,
                               env=self.env())
                p.wait_for(lambda: "login " in p.stdout() or
                           not p.running(), what="the login line")
                p.wait_for(lambda: p.stdout().endswith("\n"),
                           what="the whole login line")
                logins = [l for l in p.stdout().splitlines()
                          if l.startswith("login ")]
                if line.endswith(" "):
                    # A connection failure's own words differ by host.
                    self.assertRegex("\n".join(logins), "^" + line +
                                     r".*; trying again every 5 seconds$")
                else:
                    self.assertEqual(logins, [line])
                if not runs_on:
                    p.proc.wait(timeout=30)
                self.assertEqual(p.running(), runs_on)
                p.close()

    def test_node_without_a_key_serves_nothing(self):
        admin = AdminServer(self, ADMIN_DATA)
        node = f"127.0.0.2:{free_port('127.0.0.2')}"
        conf = self.write("c.yaml", config_text(
            {"admin": admin.url, "user": "'13800138000'", "mode": "Nod",
             "proxyPort": str(free_port()), "securityKey": None},
            f"serverIps:\n  - {{inf: a, externalAddress: {node}, "
            f"interAddress: '{node}'}}\n"))
        p = self.start("tarvex", "-logtostderr", "-conf", conf,
                       env=self.env())
        p.wait_for(lambda: "the exit servers do not start" in p.stderr(),
                   what="the refusal to serve")
        host, port = node.split(":")
        with self.assertRaises(OSError):
            socket.create_connection((host, int(port)), timeout=2).close()
        self.assertTrue(p.running())


if __name__ == "__main__":
    import unittest
    unittest.main(verbosity=2)
