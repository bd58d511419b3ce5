"""Helpers for tests that run the real binaries on loopback.

The binaries come from TARVEX_BIN_DIR (the build directory); when
TARVEX_LAUNCHER is set (for example a Wine wrapper) every program is started
through it and TARVEX_EXE_SUFFIX (".exe") is appended to program names.
"""

import collections
import http.server
import os
import random
import shlex
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN_DIR = os.environ.get("TARVEX_BIN_DIR", os.path.join(os.getcwd(), "build"))
LAUNCHER = shlex.split(os.environ.get("TARVEX_LAUNCHER", ""))
EXE_SUFFIX = os.environ.get("TARVEX_EXE_SUFFIX", "")
UNDER_WINE = bool(LAUNCHER)


def file_name_of(name):
    """The program's name in its log file names: the base name it was
    started by, so on Windows with its extension."""
    return name + EXE_SUFFIX


def free_port(host="127.0.0.1"):
    """A free port whose next one is free too: a program started on it also
    serves its status page on the next port unless told otherwise. Taken
    below the host's ephemeral range, where outgoing connections of other
    tests cannot take the next port meanwhile."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        with socket.socket() as s, socket.socket() as after:
            try:
                s.bind((host, port))
                after.bind((host, port + 1))
            except OSError:
                continue
            return port
    raise OSError("no two free ports in a row")


SAFE_METHODS = ("GET", "HEAD", "OPTIONS", "TRACE")


class CountedSite(http.server.BaseHTTPRequestHandler):
    """A site that counts what it receives. Every request of a method that
    is not safe is counted by its site, method, path and body in one tally
    of the whole test program, so that a test can show that none reached
    its site twice, whatever failed on the way. A test that sends such a
    request twice on purpose gives each its own path or body."""
    protocol_version = "HTTP/1.1"
    _unsafe = collections.Counter()
    _lock = threading.Lock()

    def log_message(self, *args):
        pass

    def count(self, body=b""):
        if self.command in SAFE_METHODS:
            return
        key = (self.server.server_address[1], self.command, self.path, body)
        with CountedSite._lock:
            CountedSite._unsafe[key] += 1

    @staticmethod
    def unsafe_counts():
        with CountedSite._lock:
            return dict(CountedSite._unsafe)

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))


def requests_seen_twice():
    """The requests of a method that is not safe that some site has counted
    more than once so far."""
    return {k: n for k, n in CountedSite.unsafe_counts().items() if n > 1}


def assert_no_request_reached_its_site_twice(test):
    test.assertEqual(requests_seen_twice(), {},
                     "requests that reached their site twice")


class Hello(CountedSite):
    """A site that answers every GET with "hello world", and every other
    request with what it was sent."""

    def do_POST(self):
        body = self.read_body()
        self.count(body)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_PUT = do_PATCH = do_DELETE = do_POST

    def do_GET(self):
        body = b"hello world"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def exchange(port, request, timeout=10):
    """Sends `request` to 127.0.0.1:`port` and returns all it answers until
    it closes: a request to the local proxy says `Connection: close`, or the
    proxy keeps the connection for the next one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                return got
            got += b


def parse_answer(got):
    """The status, the fields (lower-case names) and the body of an answer."""
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def plan(rate, nodes=(), width=None):
    """One plan of an account in the development admin server's data; its
    proxy list names `nodes` ("ip:port")."""
    text = f"      payRate: {rate}\n"
    if width is not None:
        text += f"      width: {width}\n"
    if nodes:
        text += "      proxyList:\n"
        for node in nodes:
            ip, port = node.rsplit(":", 1)
            text += f"        - {{ip: {ip}, port: {port}}}\n"
    return text


def account(user, dynamic, static, passwd="demo1234"):
    """One account of the development admin server's data."""
    return (f"  - user: \"{user}\"\n    passwd: \"{passwd}\"\n"
            f"    dynamic:\n{dynamic}    static:\n{static}")


# The tests' sites listen on loopback, which an exit node refuses to reach
# unless told otherwise.
ALLOW_LOOPBACK_SITES = "options:\n  allowPrivateTargets: true\n"


def node_config(admin_url, user, node, passwd="demo1234"):
    """A node's configuration: one server address, `node`, on loopback."""
    return (f"admin: {admin_url}\nuser: \"{user}\"\npwd: {passwd}\n"
            f"proxyPort: {free_port()}\nmode: Nod\nserverIps:\n  - inf: lo\n"
            f"    externalAddress: {node}\n    interAddress: {node}\n"
            + ALLOW_LOOPBACK_SITES)


def program(name):
    return LAUNCHER + [os.path.join(BIN_DIR, name + EXE_SUFFIX)]


def run_command(cmd, timeout=60, env=None, cwd=None):
    """Runs a command to its end and returns the CompletedProcess with its
    output. The output goes through files, not pipes: under Wine a system
    process the command starts (the desktop) inherits them and outlives it,
    and a pipe would stay open, the run waiting, until that process ends."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(cmd, stdout=out, stderr=err, timeout=timeout,
                           env=env, cwd=cwd)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
    return r


def run(name, *args, timeout=60, env=None, cwd=None):
    """Runs one of our programs to its end (run_command)."""
    return run_command(program(name) + list(args), timeout=timeout, env=env,
                       cwd=cwd)


class Process:
    """A program that keeps running; stopped (killed) on close."""

    def __init__(self, name, *args, env=None, cwd=None, preexec_fn=None):
        self.stdout_file = tempfile.TemporaryFile()
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(program(name) + list(args),
                                     stdout=self.stdout_file,
                                     stderr=self.stderr_file,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                     preexec_fn=preexec_fn)

    def _read(self, f):
        f.seek(0)
        return f.read().decode("utf-8", "replace")

    def stdout(self):
        return self._read(self.stdout_file)

    def stderr(self):
        return self._read(self.stderr_file)

    def wait_for(self, predicate, timeout=20, what="condition"):
        """Polls predicate() until true; fails when the process ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if self.proc.poll() is not None:
                if predicate():
                    return
                raise AssertionError(
                    f"process ended with {self.proc.returncode} before {what}; "
                    f"stderr:\n{self.stderr()}")
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; stderr:\n"
                             f"{self.stderr()}")

    def wait_listening(self, host, port, what=None):
        """Waits until something accepts on host:port (this process, one
        hopes); fails when the process ends first."""
        def accepting():
            try:
                with socket.create_connection((host, port), timeout=1):
                    return True
            except OSError:
                return False
        self.wait_for(accepting, timeout=30, what=what or f"{host}:{port}")

    def running(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.stdout_file.close()
        self.stderr_file.close()


class TempDirTest(unittest.TestCase):
    """A test case with a private temporary directory and process cleanup."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)
        # Last to run: after the programs have stopped.
        self.addCleanup(assert_no_request_reached_its_site_twice, self)

    def start(self, name, *args, env=None, preexec_fn=None):
        p = Process(name, *args, env=env, cwd=self.tmp, preexec_fn=preexec_fn)
        self.addCleanup(p.close)
        return p

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, name, content, mode="w"):
        p = self.path(name)
        with open(p, mode) as f:
            f.write(content)
        return p

    def env(self, **extra):
        """The environment with the temporary-files directory set to ours."""
        e = dict(os.environ)
        e["TMPDIR"] = self.path("tmpdir")
        e["TMP"] = e["TEMP"] = e["TMPDIR"]
        os.makedirs(e["TMPDIR"], exist_ok=True)
        e.update(extra)
        return e

    def temp_entries(self):
        """What the programs left in our temporary-files directory. Wine
        keeps files of its own there (wine-XXXXXX): they are not ours."""
        entries = os.listdir(self.path("tmpdir"))
        if UNDER_WINE:
            entries = [e for e in entries if not e.startswith("wine-")]
        return entries

    def log_files(self, directory, severity):
        return sorted(f for f in os.listdir(directory)
                      if f".log.{severity}." in f)

    def read_log(self, directory, severity):
        files = self.log_files(directory, severity)
        if not files:
            return ""
        with open(os.path.join(directory, files[-1]), encoding="utf-8",
                  errors="replace") as f:
            return f.read()


class AdminServer:
    """A running development admin server on a loopback port: a free one
    that it picks itself, or `port`, on which it can be started again."""

    def __init__(self, test, data_text, port=0):
        self._test = test
        self._data = test.write("devadmin.yaml", data_text)
        self._start(port)

    def _start(self, port):
        self.process = self._test.start("tarvex-devadmin", "-listen",
                                        f"127.0.0.1:{port}", "-data",
                                        self._data)
        self.process.wait_for(lambda: "\n" in self.process.stdout(),
                              what="the admin server's listening line")
        first = self.process.stdout().splitlines()[0]
        self.port = int(first.rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}/"

    def restart(self):
        """Ends the server and starts a new one on the same port, with the
        same data. Like a real admin server it keeps its sessions in memory:
        the new one knows none of them, and its request log starts empty."""
        self.process.close()
        self._start(self.port)

    def requests(self):
        """Every request to the admin paths so far, as the server saw them,
        each with the errCode it was answered."""
        import json
        import urllib.request
        with urllib.request.urlopen(self.url + "devadmin/requests",
                                    timeout=10) as r:
            return json.load(r)


def accepted_usage(requests):
    """The request count that the admin server took: what the accepted
    usage reports and plan requests carried."""
    return sum(r["body"]["reqs"] for r in requests
               if r["path"] in ("/client/report/", "/client/proxyip/")
               and r.get("errCode") == 0)
