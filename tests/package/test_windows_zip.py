"""The Windows zips of scripts/package-windows.sh.

The refusals need no build and run anywhere. The contents are checked when
TARVEX_RELEASE_ZIP and TARVEX_DEV_ZIP name zips the script made (the
Windows stage of the tests does), the release one for RELEASE_ADMIN; with
TARVEX_LAUNCHER (a Wine wrapper) the release tarvex.exe is run as well."""

import os
import shlex
import subprocess
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
SCRIPT = os.path.join(ROOT, "scripts", "package-windows.sh")
RELEASE_ADMIN = "https://admin.tarvex.test/"
PROVIDED = "a value the service provides"


class RefusalTest(unittest.TestCase):

    CASES = [
        # (arguments, part of the message)
        ([], "usage: "),
        (["--dev", RELEASE_ADMIN], "usage: "),
        (["--release"], "usage: "),
        (["http://127.0.0.1:8866/"], "loopback development address"),
        (["HTTP://LocalHost:8866/"], "loopback development address"),
        (["http://[::1]:8866/"], "loopback development address"),
        (["http://[::1]/"], "loopback development address"),
        (["https://127.1.2.3/"], "loopback development address"),
        (["https://admin.tarvex.test"], "must end in '/'"),
        (["ftp://admin.tarvex.test/"], "not an http:// or https:// URL"),
        (["https://user@admin.tarvex.test/"], "not an http:// or https:// URL"),
        (["admin.tarvex.test/"], "not an http:// or https:// URL"),
    ]

    def test_refused_before_anything_is_built(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ)
            env["TARVEX_WIN_RELEASE_BUILD"] = os.path.join(tmp, "release")
            env["TARVEX_WIN_BUILD"] = os.path.join(tmp, "dev")
            for args, message in self.CASES:
                with self.subTest(args=args):
                    r = subprocess.run(["bash", SCRIPT] + args, env=env,
                                       capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(os.listdir(tmp), [])


def read_zip(path):
    with zipfile.ZipFile(path) as z:
        return {n: z.read(n) for n in z.namelist()}


@unittest.skipUnless(os.environ.get("TARVEX_RELEASE_ZIP") and
                     os.environ.get("TARVEX_DEV_ZIP"),
                     "no zips named (TARVEX_RELEASE_ZIP, TARVEX_DEV_ZIP)")
class ContentsTest(unittest.TestCase):

    def contents(self, kind):
        path = os.environ[f"TARVEX_{kind.upper()}_ZIP"]
        files = read_zip(path)
        top = os.path.basename(path)[:-len(".zip")]
        self.assertEqual(set(files), {f"{top}/tarvex.exe", f"{top}/tarvex.yaml",
                                      f"{top}/README.txt"})
        texts = {}
        for name in ("tarvex.yaml", "README.txt"):
            raw = files[f"{top}/{name}"]
            # Windows line ends throughout, so that Notepad shows lines.
            self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), name)
            texts[name] = raw.decode("utf-8").replace("\r\n", "\n")
        self.assertTrue(files[f"{top}/tarvex.exe"].startswith(b"MZ"))
        return top, texts

    def setting_with_comment(self, yaml, key):
        """The line that sets `key` and the comment block right above it."""
        lines = yaml.splitlines()
        at = next(i for i, l in enumerate(lines) if l.startswith(key + ":"))
        start = at
        while start > 0 and lines[start - 1].startswith("#"):
            start -= 1
        return lines[at], " ".join(l.lstrip("# ") for l in lines[start:at])

    def test_release_zip_names_the_service_and_leaves_the_key_to_it(self):
        top, texts = self.contents("release")
        self.assertNotIn("-dev-", top)
        yaml = texts["tarvex.yaml"]
        self.assertNotIn("127.0.0.1:8866", yaml)
        line, comment = self.setting_with_comment(yaml, "admin")
        self.assertEqual(line, f"admin: {RELEASE_ADMIN}")
        self.assertIn(PROVIDED, comment)
        line, comment = self.setting_with_comment(yaml, "securityKey")
        self.assertEqual(line, 'securityKey: ""')
        self.assertIn(PROVIDED, comment)
        self.assertIn("TARVEX_SECURITY_KEY", comment)
        # The rest of the sample is the repository's.
        for key in ("user", "pwd", "proxyPort", "mode", "serverIps"):
            self.assertIn(f"\n{key}:", yaml)

    def test_dev_zip_says_what_it_is(self):
        top, texts = self.contents("dev")
        self.assertIn("-dev-windows", top)
        line, comment = self.setting_with_comment(texts["tarvex.yaml"], "admin")
        self.assertEqual(line, "admin: http://127.0.0.1:8866/")
        self.assertIn("development", comment)

    def test_readme_says_where_each_value_goes_and_how_to_run_it(self):
        _, texts = self.contents("release")
        readme = texts["README.txt"]
        for part in ("securityKey", "TARVEX_SECURITY_KEY", "admin",
                     "tarvex.exe -conf tarvex.yaml",
                     "tarvex.exe service install -conf tarvex.yaml",
                     "sc start tarvex", "tarvex.exe service uninstall",
                     "http://127.0.0.1:3001/"):
            self.assertIn(part, readme)

    @unittest.skipUnless(os.environ.get("TARVEX_LAUNCHER"),
                         "no Wine launcher (TARVEX_LAUNCHER)")
    def test_release_program_defaults_to_the_service(self):
        files = read_zip(os.environ["TARVEX_RELEASE_ZIP"])
        exe = next(v for k, v in files.items() if k.endswith("/tarvex.exe"))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tarvex.exe")
            with open(path, "wb") as f:
                f.write(exe)
            conf = os.path.join(tmp, "c.yaml")
            with open(conf, "w") as f:
                f.write("user: x\n")
            # The account fails its check at once, after the configuration
            # line has shown the admin URL the program goes on with. Its
            # output goes to a file, not a pipe: a Wine system process the
            # program starts (the desktop) inherits it and outlives the
            # program, and a pipe would stay open until that process ends.
            with tempfile.TemporaryFile() as err:
                subprocess.run(shlex.split(os.environ["TARVEX_LAUNCHER"]) +
                               [path, "-logtostderr", "-conf", conf],
                               stdout=subprocess.DEVNULL, stderr=err,
                               timeout=120, cwd=tmp)
                err.seek(0)
                stderr = err.read().decode("utf-8", "replace")
        self.assertIn(f"&{{{RELEASE_ADMIN} x [] 3000 Cli {{}}}}", stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
