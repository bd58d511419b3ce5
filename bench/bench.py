#!/usr/bin/env python3
"""Benchmark of the client -> node chain beside well-known proxy chains.

Started by bench/run.sh, which installs the tools and builds the program.
Everything runs on loopback with ports picked at run time: one nginx as the
origin of every chain, tinyproxy -> tinyproxy, squid -> squid, two socat
byte relays (plain and TLS), and ours (tarvex-devadmin, a node in mode Nod
on 16 addresses 127.0.0.2..17, and a client). All chains stand at once and
each load is run over every chain back to back, so that the ratios compare
chains measured at nearly the same moment of a shared machine.

Figures: small requests (wrk, a new connection per request, 1 KiB answer;
also the static load over 100 target sites, and loads whose connections wrk
keeps through direct, squid and ours), bulk transfers (curl, 256 MiB,
plain and through a CONNECT tunnel carrying TLS), resident memory while idle
CONNECT tunnels are held, the small load's latency beside connections that
send their request head a byte a second (and when the servers cut those), and
memory and descriptors around a burst of 10,000 idle tunnels through ours.
`--only` runs chosen sections. The table goes to standard output, progress to
standard error, and every figure to a TSV file under bench/results/. The exit
status is 0 whenever the run completed, whatever the figures; it is not 0
only when the harness itself failed.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import procs as P  # noqa: E402
import slow  # noqa: E402
import tunnels  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(BENCH, "templates")
LOAD_LUA = os.path.join(BENCH, "lib", "load.lua")

SECURITY_KEY = "bench-key-16byte"  # the 16-byte token key shared by client and node
NODE_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 18)]  # 16 exit addresses
TARGET_HOSTS = [f"127.0.1.{i}" for i in range(256)]  # origin addresses of the dynamic run
TARGET_PORTS = 4  # 256 hosts x 4 ports = 1024 distinct host:port targets
SITES = 100  # distinct targets of the static c16 load over many sites
HOLD_SECONDS = "600"  # `duration` header of the static runs: one node held all run long
# Sections of a run, in their order.
SECTIONS = ("small", "bulk", "memory", "slow", "many")


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def render(template, out_path, **values):
    with open(os.path.join(TEMPLATES, template)) as f:
        text = string.Template(f.read()).substitute(**values)
    with open(out_path, "w") as f:
        f.write(text)
    return out_path


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


# ---------------------------------------------------------------------------
# Chains


class Chain:
    """One chain under test: its processes (label -> Popen) and how to reach it."""

    name = ""
    proxy = None  # (host, port) of the first hop, or None for no proxy
    small = True  # runs the small-request loads
    keeps = False  # keeps its clients' connections: runs the keep-alive loads
    tunnels = True  # runs the idle-tunnel memory test

    def __init__(self):
        self.procs = {}  # label -> Popen, the processes measured
        self.logs = {}  # label -> log file whose growth is reported
        self.dead = {}  # label -> exit status, once seen dead

    def small_cases(self):
        """(case name, targets file, duration header) of the small loads."""
        return []

    def sites_cases(self):
        """The same for the static c16 load spread over SITES targets."""
        return []

    def many_cases(self):
        """The same for the c16 load over all the targets the dynamic load
        cycles through."""
        return []

    def bulk_args(self, tls):
        """curl arguments (URL last) of one bulk transfer."""
        raise NotImplementedError

    def tunnel_headers(self):
        return {}

    def alive(self):
        for label, proc in self.procs.items():
            if label not in self.dead and proc.poll() is not None:
                self.dead[label] = proc.returncode
        return not self.dead


class Direct(Chain):
    name = "direct"
    keeps = True
    tunnels = False

    def __init__(self, env):
        super().__init__()
        self.env = env
        # nginx (master and workers) is the direct chain's one process: its
        # CPU per request is the yardstick of ours.
        self.procs["nginx"] = env.nginx

    def small_cases(self):
        return [("direct", self.env.one_target, "")]

    def bulk_args(self, tls):
        return [self.env.bulk_url(tls)] + (["--cacert", self.env.cert] if tls else [])


class Socat(Chain):
    """Two byte forwarders in a row with 32 KiB buffers: not a proxy, the
    ceiling of a user-space copy for the bulk transfers."""

    name = "socat"
    small = False
    tunnels = False

    def __init__(self, env):
        super().__init__()
        self.env = env
        self.ports = {}

    def start(self):
        env = self.env
        for mode, final in (("plain", env.nginx_port), ("tls", env.tls_port)):
            second = P.free_port()
            first = P.common_free_port(["127.0.0.1"], avoid=(second,))
            for hop, listen, to in (("hop2", second, final), ("hop1", first, second)):
                label = f"{hop}-{mode}"
                path = os.path.join(env.run_dir, f"socat-{label}.log")
                proc = env.procs.start(f"socat {label}", [
                    "socat", "-b32768",
                    f"TCP-LISTEN:{listen},bind=127.0.0.1,fork,reuseaddr,backlog=1024",
                    f"TCP:127.0.0.1:{to}"], path)
                self.procs[label] = proc
                self.logs[label] = path
                P.wait_listening("127.0.0.1", listen, f"socat {label}", proc)
            self.ports[mode] = first

    def measured(self, tls):
        mode = "tls" if tls else "plain"
        return {"hop1": self.procs[f"hop1-{mode}"], "hop2": self.procs[f"hop2-{mode}"]}

    def bulk_args(self, tls):
        port = self.ports["tls" if tls else "plain"]
        if tls:
            return [f"https://127.0.0.1:{port}/256m", "--cacert", self.env.cert]
        return [f"http://127.0.0.1:{port}/256m"]


class ProxyChain(Chain):
    def small_cases(self):
        return [(self.name, self.env.one_target, "")]

    def sites_cases(self):
        return [(self.name, self.env.sites_targets, "")]

    def bulk_args(self, tls):
        args = [self.env.bulk_url(tls), "-x", f"http://{self.proxy[0]}:{self.proxy[1]}"]
        return args + (["--cacert", self.env.cert] if tls else [])


class Tinyproxy(ProxyChain):
    name = "tinyproxy"

    def __init__(self, env):
        super().__init__()
        self.env = env

    def start(self):
        env = self.env
        second = P.free_port()
        first = P.common_free_port(["127.0.0.1"], avoid=(second,))
        for hop, port, upstream in (("hop2", second, ""),
                                    ("hop1", first, f"Upstream http 127.0.0.1:{second}")):
            name = f"tinyproxy-{hop}"
            conf = render("tinyproxy.conf", os.path.join(env.run_dir, name + ".conf"),
                          user="nobody", group="nogroup", port=port,
                          run=env.shared_dir, name=name, upstream=upstream)
            out = os.path.join(env.run_dir, name + ".out")
            proc = env.procs.start(name, ["tinyproxy", "-d", "-c", conf], out)
            self.procs[hop] = proc
            self.logs[hop] = os.path.join(env.shared_dir, name + ".log")
            P.wait_listening("127.0.0.1", port, name, proc)
        self.proxy = ("127.0.0.1", first)


class Squid(ProxyChain):
    name = "squid"
    keeps = True

    def __init__(self, env):
        super().__init__()
        self.env = env

    def start(self):
        env = self.env
        second = P.free_port()
        first = P.common_free_port(["127.0.0.1"], avoid=(second,))
        for hop, port, peer in (
                ("hop2", second, ""),
                ("hop1", first,
                 f"cache_peer 127.0.0.1 parent {second} 0 no-query no-digest "
                 "default name=next\nnever_direct allow all")):
            name = f"squid-{hop}"
            conf = render("squid.conf", os.path.join(env.run_dir, name + ".conf"),
                          port=port, name=name, run=env.shared_dir, peer=peer)
            out = os.path.join(env.run_dir, name + ".out")
            proc = env.procs.start(name, ["squid", "-N", "-f", conf], out)
            self.procs[hop] = proc
            self.logs[hop] = os.path.join(env.shared_dir, name + ".cache.log")
            P.wait_listening("127.0.0.1", port, name, proc, timeout=60)
        self.proxy = ("127.0.0.1", first)


class Ours(ProxyChain):
    """tarvex-devadmin, one node (mode Nod) on 16 addresses, and the client."""

    name = "ours"
    keeps = True

    def __init__(self, env):
        super().__init__()
        self.env = env
        self.admin = None
        self.node_port = None

    def start(self):
        env = self.env
        run = env.run_dir
        admin_port = self.admin_port = P.free_port()
        node_port = self.node_port = P.common_free_port(NODE_ADDRESSES)
        node_proxy_port = P.common_free_port(["127.0.0.1"], avoid=(admin_port,))
        client_port = P.common_free_port(["127.0.0.1"],
                                         avoid=(admin_port, node_proxy_port))

        def entry(ip, i):
            return (f"        - {{ip: {ip}, port: {node_port}, uid: \"u{i}\", "
                    f"authId: \"a{i}\", tag: 0, off: 0}}")
        data = render("devadmin.yaml", os.path.join(run, "devadmin.yaml"),
                      dynamic_list="\n".join(entry(ip, i) for i, ip in
                                             enumerate(NODE_ADDRESSES)),
                      static_list=entry(NODE_ADDRESSES[0], 0))
        server_ips = "\n".join(
            f"  - inf: lo\n    externalAddress: {ip}:{node_port}\n"
            f"    interAddress: {ip}:{node_port}" for ip in NODE_ADDRESSES)
        node_conf = render("node.yaml", os.path.join(run, "node.yaml"),
                           admin_port=admin_port, proxy_port=node_proxy_port,
                           server_ips=server_ips, key=SECURITY_KEY)
        client_conf = render("client.yaml", os.path.join(run, "client.yaml"),
                             admin_port=admin_port, proxy_port=client_port,
                             key=SECURITY_KEY)
        penv = dict(os.environ, TARVEX_SECURITY_KEY=SECURITY_KEY)

        out = os.path.join(run, "devadmin.out")
        self.admin = env.procs.start("tarvex-devadmin", [
            env.devadmin, "-listen", f"127.0.0.1:{admin_port}", "-data", data], out,
            env=penv)
        P.wait_listening("127.0.0.1", admin_port, "tarvex-devadmin", self.admin)

        for label, conf, port_host, port in (
                ("node", node_conf, NODE_ADDRESSES[0], node_port),
                ("client", client_conf, "127.0.0.1", client_port)):
            log_dir = os.path.join(run, f"{label}-logs")
            os.makedirs(log_dir, exist_ok=True)
            out = os.path.join(run, f"{label}.out")
            proc = env.procs.start(label, [env.tarvex, "-log_dir", log_dir,
                                           "-conf", conf], out, env=penv)
            self.procs[label] = proc
            self.logs[label] = out
        for ip in NODE_ADDRESSES:
            P.wait_listening(ip, node_port, "the node", self.procs["node"])
        P.wait_listening("127.0.0.1", client_port, "the client", self.procs["client"])
        self.proxy = ("127.0.0.1", client_port)
        # Both services fetch their plan on their first request; that
        # exchange (and its pacing) is start-up, not load.
        for header in (HOLD_SECONDS, ""):
            self.prime(header)

    def prime(self, duration_header):
        deadline = time.monotonic() + 30
        last = ""
        while time.monotonic() < deadline:
            args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "--max-time", "10", "-x", f"http://127.0.0.1:{self.proxy[1]}",
                    self.env.small_url()]
            if duration_header:
                args += ["-H", f"duration: {duration_header}"]
            last = subprocess.run(args, capture_output=True, text=True).stdout
            if last == "200":
                return
            time.sleep(0.5)
        raise P.HarnessError(f"ours: no answer 200 through the client within 30 s "
                             f"(last status {last!r}); logs in {self.env.run_dir}")

    def small_cases(self):
        return [("ours-static", self.env.one_target, HOLD_SECONDS),
                ("ours-dynamic", self.env.many_targets, "")]

    def sites_cases(self):
        return [("ours-static", self.env.sites_targets, HOLD_SECONDS)]

    def many_cases(self):
        # The dynamic load's own sites, held on one node: the yardstick of
        # the dynamic load.
        return [("ours-static", self.env.many_targets, HOLD_SECONDS)]

    def bulk_args(self, tls):
        args = super().bulk_args(tls)
        header = f"duration: {HOLD_SECONDS}"
        return args + (["--proxy-header", header] if tls else ["-H", header])

    def tunnel_headers(self):
        return {"duration": HOLD_SECONDS}

    def extra(self):
        """Processes watched but not measured against targets."""
        return {"admin": self.admin} if self.admin else {}

    def admin_counts(self):
        """Admin requests received so far, by path."""
        url = f"http://127.0.0.1:{self.admin_port}/devadmin/requests"
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                records = json.loads(r.read())
        except (OSError, ValueError):
            return {}
        counts = {}
        for rec in records:
            path = str(rec.get("path", "?")).strip("/").split("/")[-1]
            counts[path] = counts.get(path, 0) + 1
        return counts

    def error_summary(self, top=6):
        """The most frequent ERROR records each process wrote to standard
        error, with numbers blanked so that alike records group together."""
        out = []
        for label in ("client", "node"):
            counts = {}
            try:
                with open(self.logs[label], errors="replace") as f:
                    for line in f:
                        if not re.match(r"E\d{4} ", line):
                            continue
                        text = line.split("] ", 1)[-1].strip()
                        text = re.sub(r"\d+", "N", text)[:160]
                        counts[text] = counts.get(text, 0) + 1
            except OSError:
                continue
            for text, n in sorted(counts.items(), key=lambda kv: -kv[1])[:top]:
                out.append(f"{label} ERROR x{n}: {text}")
        return out


# ---------------------------------------------------------------------------
# The run


class Env:
    def __init__(self, args):
        self.args = args
        self.procs = P.Procs()
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        self.stamp = stamp
        self.results_root = os.path.join(BENCH, "results")
        self.run_dir = os.path.join(self.results_root, stamp)
        os.makedirs(self.run_dir, exist_ok=True)
        # Directory the dropped-privilege servers (squid, tinyproxy) write to.
        self.shared_dir = os.path.join(self.run_dir, "shared")
        os.makedirs(self.shared_dir, exist_ok=True)
        os.chmod(self.shared_dir, 0o777)
        self.tmp = tempfile.mkdtemp(prefix="tarvex-bench-")
        os.chmod(self.tmp, 0o755)  # nginx's workers run without root's rights
        build = args.build_dir
        self.tarvex = os.path.join(build, "tarvex")
        self.devadmin = os.path.join(build, "tarvex-devadmin")
        for exe in (self.tarvex, self.devadmin):
            if not os.access(exe, os.X_OK):
                raise P.HarnessError(f"{exe} is missing; build it first")
        self.rows = []  # (section, chain, case, metric, value, unit)
        self.notes = []

    def row(self, section, chain, case, metric, value, unit=""):
        self.rows.append((section, chain, case, metric, value, unit))

    def note(self, text):
        log("NOTE " + text)
        self.notes.append(text)

    def small_url(self):
        return f"http://127.0.0.1:{self.nginx_port}/1k"

    def bulk_url(self, tls):
        if tls:
            return f"https://127.0.0.1:{self.tls_port}/256m"
        return f"http://127.0.0.1:{self.nginx_port}/256m"

    def cleanup(self):
        self.procs.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- origin ----------------------------------------------------------

    def start_nginx(self):
        docroot = os.path.join(self.tmp, "www")
        os.makedirs(docroot)
        with open(os.path.join(docroot, "1k"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(docroot, "256m"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(self.args.bulk_mib):
                f.write(block)
        self.cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                        self.cert], check=True, capture_output=True)
        self.nginx_port = P.free_port()
        self.tls_port = P.common_free_port(["127.0.0.1"], avoid=(self.nginx_port,))
        ports = []
        for _ in range(TARGET_PORTS):
            ports.append(P.common_free_port(TARGET_HOSTS,
                                            avoid=tuple(ports) + (self.nginx_port,
                                                                  self.tls_port)))
        self.targets = [f"{h}:{p}" for p in ports for h in TARGET_HOSTS]
        listens = [f"        listen 127.0.0.1:{self.nginx_port} backlog=4096;"]
        listens += [f"        listen {t};" for t in self.targets]
        conf = render("nginx.conf", os.path.join(self.run_dir, "nginx.conf"),
                      workers=self.args.nginx_workers, run=self.run_dir,
                      listens="\n".join(listens), docroot=docroot,
                      tls_port=self.tls_port, cert=self.cert, key=key)
        for d in ("nginx-body", "nginx-proxy", "nginx-fastcgi", "nginx-uwsgi",
                  "nginx-scgi"):
            os.makedirs(os.path.join(self.run_dir, d), exist_ok=True)
        self.nginx = self.procs.start("nginx", ["nginx", "-c", conf, "-e",
                                                os.path.join(self.run_dir,
                                                             "nginx.error.log")],
                                      os.path.join(self.run_dir, "nginx.out"))
        P.wait_listening("127.0.0.1", self.nginx_port, "nginx", self.nginx)
        P.wait_listening("127.0.0.1", self.tls_port, "nginx", self.nginx)
        self.one_target = os.path.join(self.run_dir, "targets-one.txt")
        with open(self.one_target, "w") as f:
            f.write(f"127.0.0.1:{self.nginx_port}\n")
        self.many_targets = os.path.join(self.run_dir, "targets-many.txt")
        with open(self.many_targets, "w") as f:
            f.write("\n".join(self.targets) + "\n")
        # 100 addresses on one port: as many sites as distinct hosts.
        self.sites_targets = os.path.join(self.run_dir, "targets-sites.txt")
        with open(self.sites_targets, "w") as f:
            f.write("\n".join(self.targets[:SITES]) + "\n")


def raise_descriptor_limit(want=65536):
    """Lifts this process's descriptor cap, which every server it starts
    inherits, to want, or as far as the hard cap allows when raising that is
    not permitted here."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            pass
    new = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft == resource.RLIM_INFINITY or soft < new:
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def describe_dead(chain):
    parts = []
    for label, status in chain.dead.items():
        if status is not None and status < 0:
            try:
                how = f"killed by {signal.Signals(-status).name}"
            except ValueError:
                how = f"killed by signal {-status}"
        else:
            how = f"exit status {status}"
        parts.append(f"{label} {how}")
    return ", ".join(parts) or "none"


def cpu_snapshot(procs):
    return {label: P.cpu_seconds(p.pid) for label, p in procs.items()}


def run_wrk(env, chain, case, targets, duration_header, conc, seconds, keep=False):
    if chain.proxy:
        url = f"http://{chain.proxy[0]}:{chain.proxy[1]}/"
        form = "proxy"
    else:
        url = f"http://127.0.0.1:{env.nginx_port}/"
        form = "origin"
    threads = 1 if conc < 2 else env.args.wrk_threads
    argv = ["wrk", "-t", str(threads), "-c", str(conc), "-d", f"{seconds}s",
            "--timeout", "5s", "-s", LOAD_LUA, url, "--", targets, form,
            duration_header, "keep" if keep else "close"]
    res = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    for line in reversed(res.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    if not chain.alive():
        return None  # the caller reports the dead process
    raise P.HarnessError(f"wrk gave no result for {case} c={conc}: "
                         f"{res.stdout[-500:]} {res.stderr[-500:]}")


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else round((values[mid - 1] + values[mid]) / 2, 3)


SITES_LOAD = f"c16-{SITES}sites"  # the case of the static c16 load over SITES targets
MANY_SITES = len(TARGET_HOSTS) * TARGET_PORTS  # the dynamic load's targets
MANY_LOAD = f"c16-{MANY_SITES}sites"  # the static c16 load over those
KEEP_SUFFIX = "-keep"  # the loads whose connections wrk keeps: c16-keep, c64-keep


def small_loads(env, chains):
    """Each round runs every load once, in the order concurrency, chain;
    with several rounds the table shows the median of the rounds. Right
    after the loads at concurrency 16 come those spread over SITES targets,
    so that they too compare chains measured moments apart."""
    seconds = env.args.duration
    collected = {}  # (case, load) -> metric -> ([values], unit)
    summed = ("requests", "errors", "err_", "log_", "admin_")

    def add(key, metric, value, unit):
        values, _ = collected.setdefault(key, {}).setdefault(metric, ([], unit))
        values.append(value)

    loads = []  # (round, concurrency, load name)
    for rnd in range(env.args.rounds):
        for conc in env.args.concurrency:
            loads.append((rnd, conc, f"c{conc}"))
            if conc == 16:
                loads.append((rnd, conc, SITES_LOAD))
                loads.append((rnd, conc, MANY_LOAD))
        for conc in env.args.keep_concurrency:
            loads.append((rnd, conc, f"c{conc}{KEEP_SUFFIX}"))
    for rnd, conc, load in loads:
        if env.args.rounds > 1 and load == f"c{env.args.concurrency[0]}":
            log(f"round {rnd + 1} of {env.args.rounds}")
        for chain in chains:
            if not chain.small:
                continue
            keep = load.endswith(KEEP_SUFFIX)
            if keep and not chain.keeps:
                continue
            if load == SITES_LOAD:
                cases = chain.sites_cases()
            elif load == MANY_LOAD:
                cases = chain.many_cases()
            else:
                cases = chain.small_cases()
            at = f"c={conc}" if load == f"c{conc}" else load
            for case, targets, header in cases:
                if not chain.alive():
                    env.note(f"{case}: skipped at {at}, process gone: {describe_dead(chain)}")
                    continue
                r = None
                if env.args.warmup > 0:
                    r = run_wrk(env, chain, case, targets, header, conc,
                                env.args.warmup, keep)
                    if r is None:
                        env.note(f"{case} {at}: process gone during the warm-up: "
                                 f"{describe_dead(chain)}")
                        continue
                log(f"small {case} {at} {seconds}s")
                watched = dict(chain.procs)
                if isinstance(chain, Ours):
                    watched.update(chain.extra())
                lines0 = {k: count_lines(v) for k, v in chain.logs.items()}
                admin0 = chain.admin_counts() if isinstance(chain, Ours) else {}
                cpu0 = cpu_snapshot(watched)
                load0 = os.getloadavg()[0]
                r = run_wrk(env, chain, case, targets, header, conc, seconds, keep)
                if r is None:
                    env.note(f"{case} {at}: process gone during the load: "
                             f"{describe_dead(chain)}")
                    continue
                cpu1 = cpu_snapshot(watched)
                lines1 = {k: count_lines(v) for k, v in chain.logs.items()}
                secs = r["duration_us"] / 1e6
                ok = r["requests"] - r["status"]
                key = (case, load)
                add(key, "rps", round(ok / secs, 1), "req/s")
                add(key, "p50", round(r["p50_us"] / 1000, 3), "ms")
                add(key, "p99", round(r["p99_us"] / 1000, 3), "ms")
                add(key, "requests", r["requests"], "")
                # A server that closes after its answer without saying
                # "Connection: close" makes wrk count a read error after every
                # complete answer; those are not failed requests.
                closes_unannounced = (r["read"] >= 0.9 * r["requests"] > 0
                                      and r["status"] == 0)
                errors = sum(r[k] for k in ("connect", "write", "status", "timeout"))
                if not closes_unannounced:
                    errors += r["read"]
                elif load == f"c{env.args.concurrency[0]}" and rnd == 0:
                    env.note(f"{case}: closes each connection after the answer without "
                             "\"Connection: close\"; wrk's read errors after complete "
                             "answers are not counted as errors")
                add(key, "errors", errors, "")
                for k in ("connect", "read", "write", "status", "timeout"):
                    add(key, f"err_{k}", r[k], "")
                add(key, "loadavg", round(load0, 2), "")
                for label in watched:
                    us = (cpu1[label] - cpu0[label]) / max(ok, 1) * 1e6
                    add(key, f"cpu_{label}", round(us, 1), "us/req")
                for label, proc in chain.procs.items():
                    fds = P.fd_count(proc.pid)
                    add(key, f"fds_{label}", fds, "")
                    if isinstance(chain, Ours) and fds > 1000:
                        env.note(f"{case} {at}: {label} holds {fds} open descriptors "
                                 "right after the load")
                for label in chain.logs:
                    grown = lines1[label] - lines0[label]
                    add(key, f"log_{label}", grown, "lines")
                    if grown and isinstance(chain, Ours):
                        env.note(f"{case} {at}: {label} wrote {grown} log lines "
                                 f"({os.path.basename(chain.logs[label])})")
                if isinstance(chain, Ours):
                    admin1 = chain.admin_counts()
                    for path, n in sorted(admin1.items()):
                        grown = n - admin0.get(path, 0)
                        add(key, f"admin_{path}", grown, "requests")
                        if grown and path != "proxyip":
                            env.note(f"{case} {at}: the admin server got {grown} "
                                     f"{path} requests during the load")
                if errors:
                    env.note(f"{case} {at}: {errors} errors of {r['requests']} "
                             f"requests ({', '.join(f'{k} {r[k]}' for k in ('connect', 'read', 'write', 'status', 'timeout') if r[k])})")
                if not chain.alive():
                    env.note(f"{case} {at}: process exited during the load: "
                             f"{describe_dead(chain)}")

    for key, metrics in collected.items():
        for metric, (values, unit) in metrics.items():
            if metric.startswith(summed):
                env.row("small", *key, metric, sum(values), unit)
            else:
                env.row("small", *key, metric, median(values), unit)
            if len(values) > 1:
                env.row("small", *key, metric + "_rounds",
                        ",".join(str(v) for v in values), unit)


def bulk_loads(env, chains):
    size = env.args.bulk_mib << 20
    for tls in (False, True):
        mode = "tls" if tls else "plain"
        for chain in chains:
            if not chain.alive():
                env.note(f"bulk {chain.name} {mode}: skipped, process gone: {describe_dead(chain)}")
                continue
            measured = chain.measured(tls) if isinstance(chain, Socat) else chain.procs
            speeds, cpu_total, bytes_total, failures = [], {k: 0.0 for k in measured}, 0, []
            log(f"bulk {chain.name} {mode} x{env.args.bulk_runs}")
            for _ in range(env.args.bulk_runs):
                argv = ["curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w",
                        "%{http_code} %{size_download}"] + chain.bulk_args(tls)
                cpu0 = cpu_snapshot(measured)
                t0 = time.monotonic()
                res = subprocess.run(argv, capture_output=True, text=True)
                elapsed = time.monotonic() - t0
                cpu1 = cpu_snapshot(measured)
                parts = res.stdout.split()
                got = int(parts[1]) if len(parts) == 2 else 0
                if res.returncode != 0 or got != size:
                    failures.append(f"curl exit {res.returncode}, status "
                                    f"{parts[0] if parts else '?'}, {got} of {size} bytes")
                    continue
                speeds.append(size / elapsed / 1e6)
                bytes_total += size
                for k in measured:
                    cpu_total[k] += cpu1[k] - cpu0[k]
            case = f"bulk-{mode}"
            if failures:
                env.note(f"bulk {chain.name} {mode}: {len(failures)} failed: {failures[0]}")
            if speeds:
                speeds.sort()
                env.row("bulk", chain.name, case, "MBps",
                        round(speeds[len(speeds) // 2], 1), "MB/s")
                for k, v in cpu_total.items():
                    env.row("bulk", chain.name, case, f"cpu_{k}",
                            round(v / (bytes_total / 1e9), 3), "s/GB")
            env.row("bulk", chain.name, case, "failed", len(failures), "")


def hold_tunnels(env, chain, section, count, settle_seconds):
    """Holds count idle CONNECT tunnels to nginx through chain and writes the
    RSS, descriptors and threads of each of its processes at rest, while
    held and after the close (polled for up to settle_seconds, until both
    are within 10% of rest) as rows of section."""
    time.sleep(1.0)
    rest = {k: P.rss_kib(p.pid) for k, p in chain.procs.items()}
    fds_rest = {k: P.fd_count(p.pid) for k, p in chain.procs.items()}
    held, threads, fds_held = {}, {}, {}
    t0 = time.monotonic()
    opened_in = []

    def while_open(n_open):
        opened_in.append(time.monotonic() - t0)
        time.sleep(2.0)  # let every hop finish setting its tunnels up
        held.update({k: P.rss_kib(p.pid) for k, p in chain.procs.items()})
        threads.update({k: P.thread_count(p.pid) for k, p in chain.procs.items()})
        fds_held.update({k: P.fd_count(p.pid) for k, p in chain.procs.items()})

    target = f"127.0.0.1:{env.nginx_port}"
    n_open, failures = tunnels.hold(chain.proxy, target, count,
                                    chain.tunnel_headers(), while_open)
    closed_at = time.monotonic()
    if failures:
        env.note(f"{section} {chain.name}: {len(failures)} of {count} tunnels not "
                 f"opened: {failures[0]!r}")
    # Memory given back lazily is given a few seconds.
    after, fds_after = {}, {}
    while True:
        time.sleep(0.5)
        after = {k: P.rss_kib(p.pid) for k, p in chain.procs.items()}
        fds_after = {k: P.fd_count(p.pid) for k, p in chain.procs.items()}
        if (all(after[k] <= rest[k] * 1.10 and fds_after[k] <= fds_rest[k] * 1.10
                for k in after) or time.monotonic() - closed_at >= settle_seconds):
            break
    env.row(section, chain.name, "tunnels", "opened", n_open, "")
    if opened_in:
        env.row(section, chain.name, "tunnels", "open_s", round(opened_in[0], 1), "s")
    env.row(section, chain.name, "tunnels", "settle_s",
            round(time.monotonic() - closed_at, 1), "s")
    for k in chain.procs:
        env.row(section, chain.name, k, "fds_rest", fds_rest[k], "")
        env.row(section, chain.name, k, "fds_held", fds_held.get(k, 0), "")
        env.row(section, chain.name, k, "fds_after", fds_after[k], "")
        if isinstance(chain, Ours) and fds_after[k] > fds_rest[k] + 16:
            env.note(f"{section} {chain.name}: {k} holds {fds_after[k]} descriptors "
                     f"after the tunnels closed, {fds_rest[k]} before")
    for k in chain.procs:
        env.row(section, chain.name, k, "rss_rest", rest[k], "KiB")
        env.row(section, chain.name, k, "rss_held", held.get(k, 0), "KiB")
        env.row(section, chain.name, k, "rss_after", after.get(k, 0), "KiB")
        env.row(section, chain.name, k, "threads_held", threads.get(k, 0), "")
        if n_open:
            env.row(section, chain.name, k, "kib_per_tunnel",
                    round((held.get(k, 0) - rest[k]) / n_open, 2), "KiB")
    if not chain.alive():
        env.note(f"{section} {chain.name}: process exited: {describe_dead(chain)}")


def memory_tests(env, chains):
    count = env.args.tunnels
    for chain in chains:
        if not chain.tunnels:
            continue
        if not chain.alive():
            env.note(f"tunnels {chain.name}: skipped, process gone: {describe_dead(chain)}")
            continue
        log(f"tunnels {chain.name}: {count} idle CONNECT tunnels")
        hold_tunnels(env, chain, "memory", count, settle_seconds=5.0)


def tunnels_that_fit(asked):
    """The tunnels of the burst that the descriptor cap leaves room for:
    each takes two sockets in the client and two in the node, and both
    programs keep 64 descriptors free for their own work (and a few more
    for listeners, logs and admin exchanges)."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        return asked, None
    room = (limit - 64 - 64) // 2 // 100 * 100
    return min(asked, room), limit


def many_tunnels(env, ours):
    """A burst of idle tunnels ten times the memory test's: RSS and
    descriptors of the client and the node must come back to rest."""
    asked = env.args.many_tunnels
    count, limit = tunnels_that_fit(asked)
    if count < asked:
        env.note(f"many tunnels: {count} rather than {asked}: the open-file limit of "
                 f"{limit} leaves room for no more in the client and the node, two "
                 "sockets each per tunnel")
    log(f"many tunnels: {count} idle CONNECT tunnels through ours")
    env.row("many", "ours", "tunnels", "asked", asked, "")
    # The health checks made for the tunnels keep their connections to the
    # node until 30 s of idleness: given that long, descriptors are at rest.
    hold_tunnels(env, ours, "many", count, settle_seconds=35.0)


SLOW_CUT_WINDOW = (28.0, 35.0)  # the head limit is 30 s; seconds from connect


class ChainGone(Exception):
    """A process of the chain exited during a load."""


def slow_heads(env, ours):
    """The static c16 small load without, then with, connections that send
    a request head a byte a second to the client's proxy port and to the
    node's first server address, round after round with a new set of slow
    connections each time; the last set is then left to the servers, which
    must cut it at their 30-second head limit."""
    per = env.args.slow_heads
    rounds = max(1, env.args.slow_rounds)
    # Each loaded run ends well before the first head is cut.
    seconds = min(env.args.duration, 20)
    where = {"client": ours.proxy, "node": (NODE_ADDRESSES[0], ours.node_port)}
    runs = {"without": [], "with": []}

    def small(case):
        if env.args.warmup > 0:
            run_wrk(env, ours, "slow heads", env.one_target, HOLD_SECONDS, 16,
                    env.args.warmup)
        log(f"slow heads: static c16 {seconds}s, {case}")
        r = run_wrk(env, ours, "slow heads", env.one_target, HOLD_SECONDS, 16, seconds)
        if r is None or not ours.alive():
            raise ChainGone(case)
        runs[case].append(r)

    rss = lambda: {k: P.rss_kib(p.pid) for k, p in ours.procs.items()}  # noqa: E731
    fds = lambda: {k: P.fd_count(p.pid) for k, p in ours.procs.items()}  # noqa: E731
    rest, fds_rest = rss(), fds()
    heads = None
    try:
        for rnd in range(rounds):
            small("without")
            log(f"slow heads: {per} to the client and {per} to the node, a byte a "
                f"second (round {rnd + 1} of {rounds})")
            heads = slow.SlowHeads(where, per, max_seconds=SLOW_CUT_WINDOW[1] + 10)
            t0 = time.monotonic()
            heads.start()
            open_s = round(time.monotonic() - t0, 1)
            time.sleep(1.0)
            fds_held = fds()
            small("with")
            held = rss()
            if rnd + 1 < rounds:
                heads.stop()
                heads = None
                time.sleep(1.0)
        log("slow heads: waiting for the head limit to cut them")
        heads.wait_cut(SLOW_CUT_WINDOW[1] + 5 - (time.monotonic() - t0))
    except ChainGone as gone:
        env.note(f"slow heads: process gone during the load {gone}: "
                 f"{describe_dead(ours)}")
        return
    finally:
        if heads is not None:
            heads.stop()
    time.sleep(1.0)
    after, fds_after = rss(), fds()

    for case, rs in runs.items():
        row = lambda m, v, u="": env.row("slow", "ours", case, m, v, u)  # noqa: E731
        p99s = [round(r["p99_us"] / 1000, 3) for r in rs]
        row("rps", median([round((r["requests"] - r["status"]) /
                                 (r["duration_us"] / 1e6), 1) for r in rs]), "req/s")
        row("p50", median([round(r["p50_us"] / 1000, 3) for r in rs]), "ms")
        row("p99", median(p99s), "ms")
        row("p99_rounds", ",".join(str(x) for x in p99s), "ms")
        errors = sum(r[k] for r in rs
                     for k in ("connect", "read", "write", "status", "timeout"))
        row("errors", errors)
        if errors:
            env.note(f"slow heads: {errors} errors of {sum(r['requests'] for r in rs)} "
                     f"requests {case} the slow connections")
    env.row("slow", "ours", "heads", "per_target", per, "")
    env.row("slow", "ours", "heads", "rounds", rounds, "")
    env.row("slow", "ours", "heads", "seconds", seconds, "s")
    env.row("slow", "ours", "heads", "open_s", open_s, "s")
    lo, hi = SLOW_CUT_WINDOW
    for label, rep in heads.report().items():
        cut = rep["cut"]
        row = lambda m, v, u="": env.row("slow", "ours", label, m, v, u)  # noqa: E731
        row("opened", rep["opened"])
        row("open_failed", len(rep["failed"]))
        row("cut_early", sum(1 for c in cut if c < lo))
        row("cut_in_window", sum(1 for c in cut if lo <= c <= hi))
        row("cut_late", sum(1 for c in cut if c > hi))
        row("uncut", rep["opened"] - len(cut))
        row("answered", rep["answered"])
        if cut:
            row("cut_first", cut[0], "s")
            row("cut_median", cut[len(cut) // 2], "s")
            row("cut_last", cut[-1], "s")
        if rep["failed"]:
            env.note(f"slow heads: {len(rep['failed'])} of {per} to the {label} not "
                     f"opened: {rep['failed'][0]}")
        row("fds_rest", fds_rest[label])
        row("fds_held", fds_held[label])
        row("fds_after", fds_after[label])
        row("rss_rest", rest[label], "KiB")
        row("rss_held", held[label], "KiB")
        row("rss_after", after[label], "KiB")
    if not ours.alive():
        env.note(f"slow heads: process exited: {describe_dead(ours)}")


# ---------------------------------------------------------------------------
# Targets and output


def value(env, section, chain, case, metric):
    for r in env.rows:
        if r[:4] == (section, chain, case, metric):
            return r[4]
    return None


def targets(env):
    """(name, measured, limit, ratio, passed) of each target of the issue."""
    out = []
    v = lambda *k: value(env, *k)  # noqa: E731

    def ratio(name, num, den, limit, higher_is_better=True, shown=None,
              section=None):
        if section is not None and section not in env.sections:
            return
        if num is None or den is None or (den == 0 and num == 0):
            out.append((name, "n/a", limit, None, False))
            return
        r = num / den if den else float("inf")
        ok = r >= limit if higher_is_better else r <= limit
        out.append((name, shown or f"{num:g} / {den:g}", limit, r, ok,
                    ">=" if higher_is_better else "<="))

    s16 = v("small", "ours-static", "c16", "rps")
    ratio("static c16 req/s vs tinyproxy", s16, v("small", "tinyproxy", "c16", "rps"), 2.5,
          section="small")
    ratio("static c16 req/s vs squid", s16, v("small", "squid", "c16", "rps"), 2.0,
          section="small")
    ratio("static c16 req/s vs direct nginx", s16, v("small", "direct", "c16", "rps"),
          0.36, section="small")
    for conc in env.args.keep_concurrency:
        load = f"c{conc}{KEEP_SUFFIX}"
        kept = v("small", "ours-static", load, "rps")
        ratio(f"static {load} req/s vs squid", kept, v("small", "squid", load, "rps"),
              2.0, section="small")
        ratio(f"static {load} req/s vs own c16 close load", kept, s16, 1.5,
              section="small")
    for peer in ("tinyproxy", "squid"):
        ratio(f"static c16 p99 vs {peer} p99", v("small", "ours-static", "c16", "p99"),
              v("small", peer, "c16", "p99"), 1.0, higher_is_better=False,
              section="small")
    # Against nginx's own CPU per request on the direct load of the same run:
    # each of ours within 2.5 times, the node within 2.
    nginx_cpu = v("small", "direct", "c16", "cpu_nginx")
    for label, limit in (("client", 2.5), ("node", 2.0)):
        ratio(f"static c16 CPU {label} vs nginx (us/req)",
              v("small", "ours-static", "c16", f"cpu_{label}"), nginx_cpu, limit,
              higher_is_better=False, section="small")
    ratio(f"dynamic c16 req/s vs static, {MANY_SITES} sites",
          v("small", "ours-dynamic", "c16", "rps"),
          v("small", "ours-static", MANY_LOAD, "rps"), 0.8, section="small")
    ratio(f"static c16 {SITES} sites req/s vs tinyproxy",
          v("small", "ours-static", SITES_LOAD, "rps"),
          v("small", "tinyproxy", SITES_LOAD, "rps"), 2.0, section="small")
    for mode in ("plain", "tls"):
        ratio(f"bulk {mode} MB/s vs socat relay",
              v("bulk", "ours", f"bulk-{mode}", "MBps"),
              v("bulk", "socat", f"bulk-{mode}", "MBps"), 1.0, section="bulk")
    for label in ("client", "node"):
        ratio(f"idle tunnel KiB {label} vs 16 KiB",
              v("memory", "ours", label, "kib_per_tunnel"), 16.0, 1.0,
              higher_is_better=False, section="memory")
    for label in ("client", "node"):
        ratio(f"RSS after tunnels {label} vs rest",
              v("memory", "ours", label, "rss_after"),
              v("memory", "ours", label, "rss_rest"), 1.10, higher_is_better=False,
              section="memory")
    ratio("slow heads: c16 p99 with vs without", v("slow", "ours", "with", "p99"),
          v("slow", "ours", "without", "p99"), 2.0, higher_is_better=False,
          section="slow")
    for label in ("client", "node"):
        ratio(f"slow heads cut at 28-35 s {label}",
              v("slow", "ours", label, "cut_in_window"),
              v("slow", "ours", label, "opened"), 1.0, section="slow")
    for label in ("client", "node"):
        for metric, what in (("rss", "RSS"), ("fds", "fds")):
            ratio(f"many tunnels {what} after {label} vs rest",
                  v("many", "ours", label, f"{metric}_after"),
                  v("many", "ours", label, f"{metric}_rest"), 1.10,
                  higher_is_better=False, section="many")
    return out


def fmt(x, digits=1):
    if x is None:
        return "-"
    if isinstance(x, float):
        return f"{x:.{digits}f}"
    return str(x)


def table(env, chains):
    lines = []
    w = lines.append
    w(f"tarvex bench {env.stamp}  ({env.machine})")
    w("")
    if "small" in env.sections:
        rounds = (f", median of {env.args.rounds} rounds" if env.args.rounds > 1 else "")
        w("Small requests: 1 KiB, new connection per request unless kept, "
          f"{env.args.duration} s per load{rounds}; CPU in us per request per process")
        w(f"{'chain':<14}{'conc':>5}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}"
          f"{'errors':>8}  cpu us/req")
        cases = []
        for r in env.rows:
            if r[0] == "small" and (r[1], r[2]) not in cases:
                cases.append((r[1], r[2]))
        sites = [c for c in cases if c[1] == SITES_LOAD]
        many = [c for c in cases if c[1] == MANY_LOAD]
        kept = [c for c in cases if c[1].endswith(KEEP_SUFFIX)]
        close = [c for c in cases if c not in sites + many + kept]
        for case, load in close + sites + many + kept:
            if sites and (case, load) == sites[0]:
                w(f"static, c16 over {SITES} target sites:")
            if many and (case, load) == many[0]:
                w(f"static, c16 over the dynamic load's {MANY_SITES} target sites:")
            if kept and (case, load) == kept[0]:
                w("connections kept by wrk (keep-alive):")
            g = lambda m: value(env, "small", case, load, m)  # noqa: E731
            cpus = [(r[3][4:], r[4]) for r in env.rows
                    if r[0] == "small" and r[1] == case and r[2] == load
                    and r[3].startswith("cpu_") and not r[3].endswith("_rounds")]
            conc = load[1:].split("-")[0]
            w(f"{case:<14}{conc:>5}{fmt(g('rps'), 0):>10}{fmt(g('p50'), 2):>9}"
              f"{fmt(g('p99'), 2):>9}{fmt(g('errors')):>8}  "
              + " ".join(f"{k} {fmt(u)}" for k, u in cpus))
        w("")
    if "bulk" in env.sections:
        w(f"Bulk: {env.args.bulk_mib} MiB with curl, median of {env.args.bulk_runs}; "
          "CPU in s per GB per process")
        w(f"{'chain':<14}{'mode':>6}{'MB/s':>9}  cpu s/GB")
        for r in env.rows:
            if r[0] == "bulk" and r[3] == "MBps":
                cpus = [(x[3][4:], x[4]) for x in env.rows
                        if x[0] == "bulk" and x[1] == r[1] and x[2] == r[2]
                        and x[3].startswith("cpu_")]
                w(f"{r[1]:<14}{r[2][5:]:>6}{fmt(r[4], 0):>9}  "
                  + " ".join(f"{k} {fmt(u, 2)}" for k, u in cpus))
        w("")
    if "memory" in env.sections:
        w(f"Idle CONNECT tunnels: {env.args.tunnels} held; RSS in KiB")
        w(f"{'chain':<14}{'process':>8}{'opened':>8}{'rest':>9}{'held':>9}"
          f"{'after':>9}{'KiB/tun':>9}{'threads':>9}")
        for chain in chains:
            if not chain.tunnels:
                continue
            n = value(env, "memory", chain.name, "tunnels", "opened")
            for k in chain.procs:
                g = lambda m: value(env, "memory", chain.name, k, m)  # noqa: E731
                if g("rss_rest") is None:
                    continue
                w(f"{chain.name:<14}{k:>8}{fmt(n):>8}{fmt(g('rss_rest')):>9}"
                  f"{fmt(g('rss_held')):>9}{fmt(g('rss_after')):>9}"
                  f"{fmt(g('kib_per_tunnel')):>9}{fmt(g('threads_held')):>9}")
        w("")
    if "slow" in env.sections:
        g = lambda case, m: value(env, "slow", "ours", case, m)  # noqa: E731
        w(f"Slow request heads: {fmt(g('heads', 'per_target'))} connections to the "
          f"client and as many to the node, a byte a second, opened in "
          f"{fmt(g('heads', 'open_s'))} s; static c16 small load, "
          f"{fmt(g('heads', 'seconds'))} s, without and with them in turn, median "
          f"of {fmt(g('heads', 'rounds'))} rounds")
        w(f"{'load':<14}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'errors':>8}"
          "  p99 of each round")
        for case in ("without", "with"):
            w(f"{case:<14}{fmt(g(case, 'rps'), 0):>10}{fmt(g(case, 'p50'), 2):>9}"
              f"{fmt(g(case, 'p99'), 2):>9}{fmt(g(case, 'errors')):>8}  "
              f"{g(case, 'p99_rounds') or '-'}")
        w(f"{'process':<9}{'opened':>7}{'<28 s':>7}{'28-35 s':>8}{'>35 s':>6}"
          f"{'uncut':>6}{'first s':>8}{'median':>7}{'last':>6}"
          f"{'fds rest':>9}{'held':>6}{'after':>6}{'RSS rest':>9}{'held':>7}{'after':>7}")
        for k in ("client", "node"):
            w(f"{k:<9}{fmt(g(k, 'opened')):>7}{fmt(g(k, 'cut_early')):>7}"
              f"{fmt(g(k, 'cut_in_window')):>8}{fmt(g(k, 'cut_late')):>6}"
              f"{fmt(g(k, 'uncut')):>6}{fmt(g(k, 'cut_first')):>8}"
              f"{fmt(g(k, 'cut_median')):>7}{fmt(g(k, 'cut_last')):>6}"
              f"{fmt(g(k, 'fds_rest')):>9}{fmt(g(k, 'fds_held')):>6}"
              f"{fmt(g(k, 'fds_after')):>6}{fmt(g(k, 'rss_rest')):>9}"
              f"{fmt(g(k, 'rss_held')):>7}{fmt(g(k, 'rss_after')):>7}")
        w("")
    if "many" in env.sections:
        g = lambda case, m: value(env, "many", "ours", case, m)  # noqa: E731
        w(f"Idle CONNECT tunnels, a burst through ours: {fmt(g('tunnels', 'opened'))} "
          f"held ({fmt(g('tunnels', 'asked'))} asked), opened in "
          f"{fmt(g('tunnels', 'open_s'))} s, back at rest "
          f"{fmt(g('tunnels', 'settle_s'))} s after the close; RSS in KiB")
        w(f"{'process':<9}{'rest':>9}{'held':>9}{'after':>9}{'KiB/tun':>9}"
          f"{'fds rest':>9}{'held':>7}{'after':>7}{'threads':>8}")
        for k in ("client", "node"):
            w(f"{k:<9}{fmt(g(k, 'rss_rest')):>9}{fmt(g(k, 'rss_held')):>9}"
              f"{fmt(g(k, 'rss_after')):>9}{fmt(g(k, 'kib_per_tunnel')):>9}"
              f"{fmt(g(k, 'fds_rest')):>9}{fmt(g(k, 'fds_held')):>7}"
              f"{fmt(g(k, 'fds_after')):>7}{fmt(g(k, 'threads_held')):>8}")
        w("")
    w("Targets")
    for t in env.targets:
        name, shown, limit, r, ok = t[:5]
        op = t[5] if len(t) > 5 else ""
        verdict = "PASS" if ok else "FAIL"
        w(f"  {name:<42}{shown:>24}  = {fmt(r, 2):>6} {op} {limit:<5g} {verdict}")
    if env.notes:
        w("")
        w("Notes")
        for n in env.notes:
            w("  - " + n)
    return "\n".join(lines)


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{platform.node()}, {os.cpu_count()} cores, {model}, Linux {platform.release()}"


def profile(env, ours, seconds):
    """Samples both processes of ours with perf while they serve the static
    small-request load at concurrency 16, with a new connection per request
    and with kept connections, then a plain and a TLS bulk
    transfer, and writes a flat report of each under the run directory."""
    if shutil.which("perf") is None:
        raise P.HarnessError("perf is missing (Debian package linux-perf)")
    reports = []
    loads = [("small", lambda: run_wrk(env, ours, "ours-static", env.one_target,
                                       HOLD_SECONDS, 16, seconds)),
             ("small-keep", lambda: run_wrk(env, ours, "ours-static", env.one_target,
                                            HOLD_SECONDS, 16, seconds, keep=True)),
             ("bulk-plain", lambda: subprocess.run(
                 ["curl", "-s", "-o", "/dev/null", "--max-time", "120"]
                 + ours.bulk_args(False))),
             ("bulk-tls", lambda: subprocess.run(
                 ["curl", "-s", "-o", "/dev/null", "--max-time", "120"]
                 + ours.bulk_args(True)))]
    for load_name, load in loads:
        recorders = {}
        for label, proc in ours.procs.items():
            data = os.path.join(env.run_dir, f"perf-{load_name}-{label}.data")
            recorders[label] = (data, subprocess.Popen(
                ["perf", "record", "-q", "-e", "cpu-clock", "-F", "499",
                 "--call-graph", "dwarf,16384", "-o", data, "-p", str(proc.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        log(f"profile: {load_name}")
        load()
        for label, (data, rec) in recorders.items():
            rec.send_signal(signal.SIGINT)
            rec.wait(timeout=60)
        for label, (data, _) in recorders.items():
            for view, extra in (("dso", ["--no-children", "--sort", "dso"]),
                                ("self", ["--no-children", "--sort", "dso,symbol"]),
                                ("children", ["--children", "--sort", "dso,symbol"])):
                out = os.path.join(env.run_dir, f"perf-{load_name}-{label}-{view}.txt")
                res = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g",
                                      "none", "--percent-limit", "0.5"] + extra,
                                     capture_output=True, text=True, errors="replace")
                with open(out, "w") as f:
                    for line in res.stdout.splitlines():
                        if line.startswith("#") or not line.strip():
                            continue
                        # Long template names are padded to one width: cut them.
                        line = re.sub(r"\s{2,}", "  ", line).rstrip(" -")
                        f.write(line[:240] + "\n")
                reports.append(out)
            os.unlink(data)
    return reports


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("TARVEX_BUILD_DIR", "build"))
    ap.add_argument("--duration", type=int, default=int(os.environ.get("BENCH_DURATION", 10)),
                    help="seconds of each small-request load")
    ap.add_argument("--warmup", type=int, default=int(os.environ.get("BENCH_WARMUP", 1)),
                    help="seconds of unmeasured load before each small load")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 1)),
                    help="runs of every small load; the table shows their median")
    ap.add_argument("--concurrency", default=os.environ.get("BENCH_CONCURRENCY", "1,16,128"))
    ap.add_argument("--keep-concurrency",
                    default=os.environ.get("BENCH_KEEP_CONCURRENCY", "16,64"),
                    help="concurrencies of the loads whose connections wrk keeps "
                         "(direct, squid and ours); empty for none")
    ap.add_argument("--chains", default=os.environ.get(
        "BENCH_CHAINS", "direct,socat,tinyproxy,squid,ours"))
    ap.add_argument("--bulk-mib", type=int, default=256)
    ap.add_argument("--bulk-runs", type=int, default=int(os.environ.get("BENCH_BULK_RUNS", 3)))
    ap.add_argument("--tunnels", type=int, default=int(os.environ.get("BENCH_TUNNELS", 1000)))
    ap.add_argument("--slow-heads", type=int,
                    default=int(os.environ.get("BENCH_SLOW_HEADS", 2000)),
                    help="slow-head connections to the client and as many to the node")
    ap.add_argument("--slow-rounds", type=int,
                    default=int(os.environ.get("BENCH_SLOW_ROUNDS", 3)),
                    help="small loads without and with slow heads, in turn; the "
                         "target compares their median p99")
    ap.add_argument("--many-tunnels", type=int,
                    default=int(os.environ.get("BENCH_MANY_TUNNELS", 10000)),
                    help="idle tunnels of the burst through ours (fewer when the "
                         "descriptor cap leaves no room)")
    ap.add_argument("--wrk-threads", type=int, default=1)
    ap.add_argument("--nginx-workers", type=int, default=1)
    ap.add_argument("--profile", type=int, default=0, metavar="SECONDS",
                    help="only profile ours with perf: a static c16 load of this "
                         "many seconds, then one plain and one TLS bulk transfer")
    ap.add_argument("--skip", default=os.environ.get("BENCH_SKIP", ""),
                    help="comma list of sections to skip: " + ",".join(SECTIONS))
    ap.add_argument("--only", default=os.environ.get("BENCH_ONLY", ""),
                    help="comma list of the only sections to run; with none of "
                         "small,bulk,memory only nginx and ours start")
    args = ap.parse_args()
    args.concurrency = [int(c) for c in args.concurrency.split(",") if c]
    args.keep_concurrency = [int(c) for c in args.keep_concurrency.split(",") if c]
    skip = set(s for s in args.skip.split(",") if s)
    only = set(s for s in args.only.split(",") if s)
    unknown = (skip | only) - set(SECTIONS)
    if unknown:
        ap.error(f"unknown section {', '.join(sorted(unknown))}; sections: "
                 + ",".join(SECTIONS))
    if only:
        skip |= set(SECTIONS) - only
        if not only & {"small", "bulk", "memory"}:
            args.chains = "ours"
    if args.profile:
        args.chains = "ours"
        skip = set(SECTIONS)
    raise_descriptor_limit()

    env = Env(args)
    env.sections = [s for s in SECTIONS if s not in skip]
    env.machine = machine()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    kinds = {"direct": Direct, "socat": Socat, "tinyproxy": Tinyproxy,
             "squid": Squid, "ours": Ours}
    chains = []
    try:
        log(f"results in {env.run_dir}")
        env.start_nginx()
        for name in args.chains.split(","):
            chain = kinds[name](env)
            if hasattr(chain, "start"):
                log(f"starting {name}")
                chain.start()
            chains.append(chain)
        if args.profile:
            for report in profile(env, chains[0], args.profile):
                print(report)
            return 0
        if "small" not in skip:
            small_loads(env, chains)
        if "bulk" not in skip:
            bulk_loads(env, chains)
        if "memory" not in skip:
            memory_tests(env, chains)
        ours = next((c for c in chains if isinstance(c, Ours)), None)
        for section, load in (("slow", slow_heads), ("many", many_tunnels)):
            if section in skip:
                continue
            if ours is None or not ours.alive():
                env.note(f"{section}: skipped, ours is not running")
                continue
            load(env, ours)
        for chain in chains:
            if not chain.alive():
                env.note(f"{chain.name}: exited during the run: {describe_dead(chain)}")
            if isinstance(chain, Ours):
                for line in chain.error_summary():
                    env.note(line)
    except P.HarnessError as e:
        log(f"harness failure: {e}")
        return 1
    except KeyboardInterrupt as e:
        log(f"interrupted ({e}); stopping")
        return 130
    finally:
        env.cleanup()

    env.targets = targets(env)
    text = table(env, chains)
    tsv = os.path.join(env.run_dir, "results.tsv")
    with open(tsv, "w") as f:
        f.write("section\tchain\tcase\tmetric\tvalue\tunit\n")
        for r in env.rows:
            f.write("\t".join(str(x) for x in r) + "\n")
        for t in env.targets:
            name, shown, limit, r, ok = t[:5]
            f.write(f"target\t{name}\t{shown}\tratio\t{fmt(r, 3)}\t"
                    f"{(t[5] if len(t) > 5 else '')}{limit:g} {'PASS' if ok else 'FAIL'}\n")
        for n in env.notes:
            f.write(f"note\t\t\t\t{n}\t\n")
    shutil.copy(tsv, os.path.join(env.results_root, f"{env.stamp}.tsv"))
    with open(os.path.join(env.run_dir, "table.txt"), "w") as f:
        f.write(text + "\n")
    latest = os.path.join(env.results_root, "latest")
    try:
        if os.path.islink(latest):
            os.unlink(latest)
        os.symlink(env.stamp, latest)
    except OSError:
        pass
    print(text)
    log(f"TSV: {tsv}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
