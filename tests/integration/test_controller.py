"""The start-up machine of the real program against the development admin
server: login retries, the fatal stop and its notice, the running state."""

from harness import AdminServer, TempDirTest, run

DATA = """\
accounts:
  - user: "13800138000"
    passwd: "pw123456"
    authId: "A1"
    uid: "U1"
    dynamic: {payRate: 5, width: 2}
    static: {payRate: 5, width: 2}
"""


class StartupMachineTest(TempDirTest):

    def config(self, admin, user="13800138000", pwd="pw123456", mode="Cli"):
        self.configs = getattr(self, "configs", 0) + 1
        return self.write(f"c{self.configs}.yaml",
                          f"admin: {admin}\nuser: '{user}'\n"
                          f"pwd: {pwd}\nmode: {mode}\n")

    def test_good_account_reaches_running(self):
        admin = AdminServer(self, DATA)
        p = self.start("tarvex", "-logtostderr", "-conf",
                       self.config(admin.url), env=self.env())
        p.wait_for(lambda: "start Running" in p.stderr(), what="start Running")
        err = p.stderr()
        self.assertLess(err.index("start Register"), err.index("into PreRun"))
        self.assertLess(err.index("into PreRun"), err.index("start Running"))
        self.assertEqual([r["path"] for r in admin.requests()], ["/client/auth/"])

    def test_fatal_account_errors_stop_with_the_notice(self):
        admin = AdminServer(self, DATA)
        cases = [
            # (user, password, error text, requests reaching the admin server)
            ("13800138000", "wrong999", "帐号或密码不正确", 1),
            ("13900000000", "pw123456", "账号未注册或已被注销", 1),
            ("not-a-phone", "pw123456", "手机号码格式错误", 0),
        ]
        for user, pwd, text, sent in cases:
            with self.subTest(user=user, pwd=pwd):
                before = len(admin.requests())
                r = run("tarvex", "-logtostderr", "-conf",
                        self.config(admin.url, user, pwd), env=self.env(),
                        cwd=self.tmp, timeout=30)
                err = r.stderr.decode("utf-8", "replace")
                self.assertEqual(r.returncode, 0, err)
                self.assertIn(f"Controller: Register fail,  {text}", err)
                self.assertIn(f"Controller: ,  {text}", err)
                self.assertIn("启动失败，服务终止: ", err)
                self.assertIn(f"运行错误，服务终止: {text}", err)
                self.assertEqual(len(admin.requests()) - before, sent)

    def test_rejected_mode_and_unreachable_admin_retry(self):
        admin = AdminServer(self, DATA)
        cases = [
            (self.config(admin.url, mode="Bad"), "客户端类型错误"),
            (self.config("http://127.0.0.1:9/"), "Controller: Register fail, "),
        ]
        procs = [(self.start("tarvex", "-logtostderr", "-conf", conf,
                             env=self.env()), text) for conf, text in cases]
        # The second attempt comes 5 seconds after the first failed.
        for p, text in procs:
            p.wait_for(lambda: p.stderr().count("start Register") >= 2,
                       timeout=20, what="a second login attempt")
            self.assertIn(text, p.stderr())
            self.assertNotIn("启动失败", p.stderr())
            self.assertTrue(p.running())
        self.assertEqual(admin.requests(), [])
