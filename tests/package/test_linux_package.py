"""The Linux packages made by CPack from a build: what they hold, and the
systemd unit checked by systemd's own tools where they are installed.

TARVEX_BUILD_DIR names the configured and built tree (default: build)."""

import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))))
BUILD = os.path.abspath(os.environ.get("TARVEX_BUILD_DIR",
                                       os.path.join(ROOT, "build")))
VERSION = "1.1.0526"

# Everything an installation holds, below /usr; nothing else may come along
# (no development admin server, no tests).
FILES = {
    "bin/tarvex",
    "lib/systemd/system/tarvex@.service",
    "share/doc/tarvex/README.md",
    "share/doc/tarvex/guide.md",
    "share/tarvex/examples/node.yaml",
    "share/tarvex/examples/tarvex.yaml",
}


def files_below(top):
    found = set()
    for base, _, names in os.walk(top):
        for n in names:
            found.add(os.path.relpath(os.path.join(base, n), top))
    return found


class LinuxPackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.tmp = cls._tmp.name
        out = os.path.join(cls.tmp, "out")
        subprocess.run(["cpack", "--config",
                        os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True)
        cls.deb = os.path.join(out, f"tarvex_{VERSION}_amd64.deb")
        cls.tgz = os.path.join(out, f"tarvex-{VERSION}-Linux-x86_64.tar.gz")
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_deb_holds_the_program_unit_samples_and_guide(self):
        self.assertEqual(files_below(os.path.join(self.root, "usr")), FILES)
        self.assertEqual(files_below(self.root),
                         {"usr/" + f for f in FILES})
        self.assertEqual(self.field("Package"), "tarvex")
        self.assertEqual(self.field("Version"), VERSION)
        # The libraries it links are named, so apt brings them along.
        self.assertRegex(self.field("Depends"), r"libyaml-cpp[\d.]+ ")
        self.assertIn("libssl", self.field("Depends"))
        # The program is whole, stripped, and starts.
        program = os.path.join(self.root, "usr/bin/tarvex")
        r = subprocess.run([program, "version"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, f"v{VERSION}\n"))
        self.assertNotIn(".debug_info", subprocess.run(
            ["objdump", "-h", program], capture_output=True,
            text=True).stdout)
        for sample in ("tarvex.yaml", "node.yaml"):
            with open(os.path.join(self.root, "usr/share/tarvex/examples",
                                   sample)) as f, \
                    open(os.path.join(ROOT, "examples", sample)) as g:
                self.assertEqual(f.read(), g.read())

    def test_the_guides_quick_start_works_on_the_package(self):
        # The maintainer script made the configurations' folder, in a root
        # of our own.
        root = os.path.join(self.tmp, "quick-start-root")
        shutil.copytree(self.root, root, symlinks=True)
        scripts = os.path.join(self.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, scripts], check=True)
        subprocess.run(["sh", os.path.join(scripts, "postinst"), "configure"],
                       check=True, env=dict(os.environ, DPKG_ROOT=root))
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/tarvex")))
        # The guide's steps as written, but for those that need a service
        # manager, an editor or the network, with every path in that root.
        with open(os.path.join(ROOT, "docs/guide.md")) as f:
            guide = f.read()
        block = guide.split("## Quick start on Linux", 1)[1]
        block = block.split("```sh\n", 1)[1].split("```", 1)[0]
        skipped = ("apt ", "editor ", "systemctl ", "journalctl ", "curl ")
        steps = [line.split("  #", 1)[0] for line in block.splitlines()
                 if line.strip() and not line.startswith(skipped)]
        script = "\n".join(steps).replace("/etc/", root + "/etc/").replace(
            "/usr/share/", root + "/usr/share/")
        subprocess.run(["sh", "-e", "-c", script], check=True, cwd=self.tmp,
                       env=dict(os.environ), umask=0o022)
        conf = os.path.join(root, "etc/tarvex/client.yaml")
        key = os.path.join(root, "etc/tarvex/client.env")
        self.assertEqual(os.stat(conf).st_mode & 0o777, 0o644)
        # The key is the root's alone from the moment it is written.
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        # The program takes the copied configuration.
        program = os.path.join(root, "usr/bin/tarvex")
        p = subprocess.Popen([program, "-logtostderr", "-conf", conf],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=self.tmp)
        try:
            _, err = p.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        self.assertNotIn(b"config: conf:", err)
        self.assertIn(b"&{", err)  # the configuration line

    def test_tarball_holds_the_same_tree(self):
        with tarfile.open(self.tgz) as t:
            names = {m.name for m in t.getmembers() if m.isfile()}
        top = f"tarvex-{VERSION}-Linux-x86_64/usr/"
        self.assertEqual(names, {top + f for f in FILES})

    def test_unit_runs_one_configuration_as_a_sandboxed_dynamic_user(self):
        unit = os.path.join(self.root, "usr/lib/systemd/system/tarvex@.service")
        settings = {}
        with open(unit) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    k, v = line.rstrip("\n").split("=", 1)
                    settings.setdefault(k, []).append(v)
        self.assertEqual(settings["ExecStart"], [
            "/usr/bin/tarvex -conf /etc/tarvex/%i.yaml "
            "-log_dir /var/log/tarvex/%i"])
        self.assertEqual(settings["LogsDirectory"], ["tarvex/%i"])
        self.assertEqual(settings["DynamicUser"], ["yes"])
        self.assertEqual(settings["Restart"], ["on-failure"])
        self.assertEqual(settings["CapabilityBoundingSet"], [""])
        # The start-up interface check reads the interfaces over netlink.
        self.assertIn("AF_NETLINK", settings["RestrictAddressFamilies"][0])

    def systemd_root(self):
        """The package unpacked beside the host's own units, which the unit
        names (targets, slices), with an instance of the template."""
        if not shutil.which("systemd-analyze") or \
                not os.path.isdir("/usr/lib/systemd/system"):
            self.skipTest("systemd-analyze is not installed here")
        root = os.path.join(self.tmp, "systemd-root")
        if not os.path.isdir(root):
            shutil.copytree(self.root, root, symlinks=True)
            shutil.copytree("/usr/lib/systemd/system",
                            os.path.join(root, "usr/lib/systemd/system"),
                            symlinks=True, dirs_exist_ok=True)
        return root

    def test_systemd_accepts_the_unit(self):
        root = self.systemd_root()
        r = subprocess.run(["systemd-analyze", "verify", f"--root={root}",
                            "tarvex@client.service"], capture_output=True,
                           text=True)
        # A setting systemd does not understand is only a warning.
        self.assertEqual((r.returncode, r.stderr, r.stdout), (0, "", ""))

    def test_systemd_rates_the_sandbox_safe(self):
        root = self.systemd_root()
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                            f"--root={root}", "tarvex@client.service"],
                           capture_output=True, text=True)
        m = re.search(r"Overall exposure level for tarvex@client\.service: "
                      r"([\d.]+) (\w+)", r.stdout)
        if m is None:
            self.skipTest("this systemd-analyze rates no unit offline: "
                          + r.stderr.strip())
        # systemd calls up to 2.0 "OK"; a daemon without the sandbox is 9.6.
        self.assertLessEqual(float(m.group(1)), 2.0, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
