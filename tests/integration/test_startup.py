"""Start-up of the real program: command line, configuration, log files."""

import os
import re
import signal
import unittest

from harness import TempDirTest, UNDER_WINE, file_name_of, run

CONFIG = """\
admin: http://127.0.0.1:1/
user: 13800138000
pwd: secretpw99
proxyPort: 0
mode: Nod
serverIps:
  - inf: eth0
    externalAddress: 203.0.113.5
    interAddress: 127.0.0.2:9000
options:
  duration: 30
"""

CONFIG_LINE = ("&{http://127.0.0.1:1/ 13800138000 "
               "[{eth0 203.0.113.5:3000 127.0.0.2:9000}] 3000 Nod {30}}")


class CommandLineTest(TempDirTest):

    def test_version_prints_and_exits(self):
        r = run("tarvex", "version", env=self.env(), cwd=self.tmp)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode().replace("\r\n", "\n"), "v1.1.0526\n")

    def test_version_after_options_starts_normally(self):
        conf = self.write("a.yaml", CONFIG)
        p = self.start("tarvex", "-logtostderr", "-conf", conf, "version",
                       env=self.env())
        p.wait_for(lambda: CONFIG_LINE in p.stderr(), what="configuration line")
        self.assertTrue(p.running())
        self.assertNotIn("v1.1.0526\n", p.stdout())

    def test_refused_command_lines_exit_2_with_listing(self):
        cases = [
            (["-h"], None),
            (["-help"], None),
            (["-nosuchoption"], "flag provided but not defined: -nosuchoption"),
            (["-stderrthreshold=abc"], 'invalid value "abc" for flag -stderrthreshold'),
            (["-log_backtrace_at", "main.cc:0"], "negative or zero value for level"),
            (["-conf"], "flag needs an argument: -conf"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run("tarvex", *args, env=self.env(), cwd=self.tmp)
                err = r.stderr.decode("utf-8", "replace")
                self.assertEqual(r.returncode, 2, err)
                self.assertIn("config file path", err)
                self.assertIn("log to standard error instead of files", err)
                # What is not an option is listed too.
                self.assertRegex(err, r"(?m)^  version\r?$")
                self.assertRegex(err, r"(?m)^  service install -conf PATH")
                self.assertRegex(err, r"(?m)^  TARVEX_SECURITY_KEY\r?$")
                if message:
                    self.assertIn(message, err)


class ConfigurationTest(TempDirTest):

    def test_logtostderr_shows_configuration_without_password(self):
        conf = self.write("a.yaml", CONFIG)
        p = self.start("tarvex", "-logtostderr", "-conf", conf, env=self.env())
        p.wait_for(lambda: CONFIG_LINE in p.stderr(), what="configuration line")
        err = p.stderr()
        self.assertNotIn("secretpw99", err)
        self.assertIn("the current version is: v1.1.0526, start work!", err)
        self.assertEqual(self.temp_entries(), [],
                         "logtostderr must not create log files")

    def test_bad_configuration_files_warn_and_go_on(self):
        # Start-up goes on with the defaults; the empty account then fails
        # the phone-number check, which stops the program with the notice.
        cases = {
            "missing": None,
            "binary": b"\x00\x01\xff\xfe\x80garbage\x00\x00",
            "list": b"- a\n- b\n",
            "hugeport": b"proxyPort: 99999999999999999999999999\nmode: Nod\n",
            "textport": b"proxyPort: abc\n",
            "negativeport": b"proxyPort: -5\n",
        }
        for name, content in cases.items():
            with self.subTest(name):
                path = self.path(name + ".yaml")
                if content is not None:
                    with open(path, "wb") as f:
                        f.write(content)
                r = run("tarvex", "-logtostderr", "-conf", path,
                        env=self.env(), cwd=self.tmp)
                err = r.stderr.decode("utf-8", "replace")
                self.assertEqual(r.returncode, 0, err)
                self.assertRegex(err, r"(?m)^W\d{4} ")
                self.assertRegex(err, r"&\{\S+ +\[\] 3000 ")
                self.assertIn("运行错误，服务终止", err)
                self.assertIn("手机号码格式错误", err)

    def test_no_server_entries_is_middle_proxy(self):
        conf = self.write("a.yaml", "user: '13800138000'\n")
        p = self.start("tarvex", "-logtostderr", "-conf", conf, env=self.env())
        p.wait_for(lambda: "&{" in p.stderr(), what="configuration line")
        self.assertIn("only for middle proxy", p.stderr())
        self.assertIn("13800138000 [] 3000 Cli {}}", p.stderr())


class LogFilesTest(TempDirTest):

    def test_log_dir_is_honoured(self):
        logs = self.path("logs")
        os.mkdir(logs)
        p = self.start("tarvex", "-log_dir", logs, "-conf",
                       self.path("missing.yaml"), env=self.env())
        p.wait_for(lambda: self.log_files(logs, "WARNING"), what="WARNING file")
        infos = self.log_files(logs, "INFO")
        self.assertEqual(len(infos), 1)
        self.assertRegex(infos[0], "^" + re.escape(file_name_of("tarvex")) +
                         r"\.[^.]+\.[^.]+\.log\.INFO\.\d{8}-\d{6}\.\d+$")
        self.assertEqual(self.temp_entries(), [])
        link = os.path.join(logs, file_name_of("tarvex") + ".INFO")
        if UNDER_WINE and not os.path.lexists(link):
            self.skipTest("Wine makes no symbolic links (the program goes on "
                          "without them): the link is not checked")
        self.assertEqual(os.readlink(link), infos[0])

    @unittest.skipIf(UNDER_WINE, "Windows programs under Wine take their "
                     "temporary-files directory from the Wine prefix, not "
                     "from the environment the test sets")
    def test_unusable_log_dir_falls_back_to_temp_dir(self):
        not_a_dir = self.write("file", "x")
        for log_dir in (not_a_dir, self.path("does-not-exist")):
            with self.subTest(log_dir=log_dir):
                p = self.start("tarvex", "-log_dir", log_dir, env=self.env())
                tmpdir = self.path("tmpdir")
                p.wait_for(lambda: self.log_files(tmpdir, "INFO"),
                           what="INFO file in the temporary directory")
                self.assertNotIn("log_dir", p.stderr())
                p.close()

    def test_buffered_records_reach_the_file_within_30_seconds(self):
        # The one test that waits for the periodic flush for real.
        logs = self.path("logs")
        os.mkdir(logs)
        conf = self.write("a.yaml", CONFIG)
        p = self.start("tarvex", "-log_dir", logs, "-conf", conf, env=self.env())
        p.wait_for(lambda: CONFIG_LINE in self.read_log(logs, "INFO"),
                   timeout=45, what="configuration line in the INFO file")
        info = self.read_log(logs, "INFO")
        self.assertTrue(info.startswith("Log file created at: "))
        self.assertIn("Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid "
                      "file:line] msg\n", info)
        self.assertNotIn("secretpw99", info)

    @unittest.skipIf(UNDER_WINE, "Wine ends a Windows program on a POSIX "
                     "signal its own way; the console events that a stop on "
                     "Windows brings cannot be sent from here")
    def test_stop_from_outside_writes_out_buffered_records(self):
        conf = self.write("a.yaml", CONFIG)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                logs = self.path("logs-" + sig.name)
                os.mkdir(logs)
                p = self.start("tarvex", "-log_dir", logs, "-conf", conf,
                               env=self.env())
                # The failed login's ERROR record shows on standard error at
                # once; in the files it waits in their buffers.
                p.wait_for(lambda: re.search(r"(?m)^E\d{4} ", p.stderr()),
                           what="an ERROR record")
                p.proc.send_signal(sig)
                # Ended by the signal itself, as without the flush.
                self.assertEqual(p.proc.wait(timeout=30), -sig, p.stderr())
                self.assertIn(CONFIG_LINE, self.read_log(logs, "INFO"))
                self.assertRegex(self.read_log(logs, "ERROR"),
                                 r"(?m)^E\d{4} .*\] ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
