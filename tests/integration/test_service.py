"""The `service` command of the real program: refused where systemd runs the
services; on Windows (Wine's service manager in the cross build's test run)
installed, started, stopped with its logs written out, and removed, and
stopped with an error of its own when the account cannot log in."""

import os
import time
import unittest

from harness import LAUNCHER, TempDirTest, UNDER_WINE, run, run_command

CONFIG = """\
admin: http://127.0.0.1:1/
user: '13800138000'
pwd: pw123456
securityKey: 0123456789abcdef
"""


def text(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


@unittest.skipIf(UNDER_WINE, "Windows has a service manager of its own")
class SystemdHostTest(TempDirTest):

    def test_every_service_command_points_at_systemd(self):
        conf = self.write("c.yaml", CONFIG)
        for args in (["service"], ["service", "install", "-conf", conf],
                     ["service", "uninstall"], ["service", "run"]):
            with self.subTest(args=args):
                r = run("tarvex", *args, env=self.env(), cwd=self.tmp)
                self.assertEqual(r.returncode, 2)
                self.assertIn("services on this system are run by systemd",
                              text(r.stderr))
                self.assertIn('"systemctl enable --now tarvex@NAME"',
                              text(r.stderr))
                self.assertEqual(r.stdout, b"")
                self.assertEqual(sorted(os.listdir(self.tmp)), ["c.yaml", "tmpdir"])


@unittest.skipUnless(UNDER_WINE, "needs the Windows service manager")
class WindowsServiceTest(TempDirTest):

    def manager(self, *args):
        """Runs Windows' own `sc` with the arguments; returns its output."""
        r = run_command(LAUNCHER + ["sc"] + list(args))
        return text(r.stdout) + text(r.stderr)

    def state(self):
        out = self.manager("query", "tarvex")
        for line in out.splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return out

    def wait_state(self, wanted):
        deadline = time.monotonic() + 30
        while self.state() != wanted and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.state(), wanted)

    def test_refused_command_lines(self):
        cases = [
            (["service"], "service: which one?"),
            (["service", "start"], 'service: unknown command "start"'),
            (["service", "install"], "-conf PATH is required"),
            (["service", "install", "-conf", self.path("missing.yaml")],
             "service install: open "),
            (["service", "uninstall", "now"], 'unexpected argument "now"'),
            (["service", "run", "-conf", self.write("c.yaml", CONFIG)],
             "only the service control manager"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run("tarvex", *args, env=self.env(), cwd=self.tmp)
                self.assertEqual(r.returncode, 2, text(r.stderr))
                self.assertIn(message, text(r.stderr))

    def test_installed_service_starts_stops_with_its_logs_and_goes(self):
        # The environment is left as it is: Wine keeps the server that holds
        # the registry (and the service manager) in the temporary-files
        # directory, and a second server would see other services.
        run("tarvex", "service", "uninstall", cwd=self.tmp)
        self.write("tarvex.yaml", CONFIG)
        r = run("tarvex", "service", "install", "-conf", "tarvex.yaml",
                cwd=self.tmp)
        self.addCleanup(run, "tarvex", "service", "uninstall", cwd=self.tmp)
        out = text(r.stdout)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("service tarvex installed: it starts at boot with ", out)
        self.assertIn("sc start tarvex", out)
        # The log folder beside the configuration, made at installation.
        logs = self.path("logs")
        self.assertTrue(os.path.isdir(logs))
        # (Its start type and command line: tests/windows.)
        self.assertEqual(self.state(), "STOPPED")

        self.manager("start", "tarvex")
        self.wait_state("RUNNING")
        # The login fails and is tried again; the service goes on meanwhile.
        deadline = time.monotonic() + 30
        while not self.log_files(logs, "INFO") and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(self.log_files(logs, "INFO"))

        # The stop writes out what the 30-second flush has not yet.
        self.manager("stop", "tarvex")
        self.wait_state("STOPPED")
        info = self.read_log(logs, "INFO")
        self.assertIn("the current version is: v1.1.0526, start work!", info)
        self.assertIn("&{http://127.0.0.1:1/ 13800138000 [] 3000 Cli {}}", info)

        r = run("tarvex", "service", "uninstall", cwd=self.tmp)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("service tarvex removed", text(r.stdout))
        self.assertNotIn("STATE", self.manager("query", "tarvex"))

    def test_account_that_cannot_log_in_stops_the_service_with_an_error(self):
        run("tarvex", "service", "uninstall", cwd=self.tmp)
        self.write("tarvex.yaml", CONFIG.replace("13800138000", "not-a-phone"))
        r = run("tarvex", "service", "install", "-conf", "tarvex.yaml",
                cwd=self.tmp)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.addCleanup(run, "tarvex", "service", "uninstall", cwd=self.tmp)
        self.manager("start", "tarvex")
        self.wait_state("STOPPED")
        # The service's own error (1066) with its code, not a crash that
        # the restart-on-failure would answer with another start.
        query = self.manager("query", "tarvex")
        self.assertRegex(query, r"WIN32_EXIT_CODE +: 1066 ")
        self.assertRegex(query, r"SERVICE_EXIT_CODE +: 1 ")
        self.assertIn("Controller: Register fail,  手机号码格式错误",
                      self.read_log(self.path("logs"), "ERROR"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
