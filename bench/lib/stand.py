"""A stand of our programs for the long-running measurements: nginx as every
site (plain and TLS, on many loopback addresses), the development admin
server behind a relay that can make it slow or unreachable, nodes and
clients, each started, stopped, frozen and read from /proc.

Used by bench/soak.py and bench/pool_memory.py. Every process goes through
`procs.Procs`, so that the caller's `stop_all` ends each of them.
"""

import asyncio
import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

import procs as P

SECURITY_KEY = "bench-key-16byte"
USER = "13800138000"
PASSWORD = "bench1234"

NGINX_CONF = """daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile 65536;
pid {run}/nginx.pid;
error_log {run}/nginx.error.log error;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    keepalive_timeout 75s;
    keepalive_requests 100000;
    client_header_timeout 600s;
    client_max_body_size 16m;
    client_body_temp_path {run}/nginx-body;
    proxy_temp_path {run}/nginx-proxy;
    fastcgi_temp_path {run}/nginx-fastcgi;
    uwsgi_temp_path {run}/nginx-uwsgi;
    scgi_temp_path {run}/nginx-scgi;
    types {{ }}
    default_type application/octet-stream;
    server {{
{plain}
        root {docroot};
        location = /post {{ return 200 "posted\\n"; }}
    }}
    server {{
{tls}
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        root {docroot};
    }}
}}
"""


def log(msg):
    import sys
    print(f"[stand {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Sites:
    """nginx serving /1k, /64k, /256k and POST /post over plain HTTP on
    127.0.0.1 and `hosts`, and over TLS on 127.0.0.1 and `tls_hosts`, with
    a certificate for all of them that the nodes trust (SSL_CERT_FILE)."""

    def __init__(self, procs, run_dir, tmp, hosts=(), tls_hosts=()):
        docroot = os.path.join(tmp, "www")
        os.makedirs(docroot, exist_ok=True)
        for name, size in (("1k", 1024), ("64k", 65536), ("256k", 262144)):
            with open(os.path.join(docroot, name), "wb") as f:
                f.write(os.urandom(size))
        self.cert = os.path.join(tmp, "cert.pem")
        key = os.path.join(tmp, "key.pem")
        all_ips = sorted({"127.0.0.1", *hosts, *tls_hosts})
        san = ",".join(f"IP:{ip}" for ip in all_ips)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                        "-subj", "/CN=tarvex bench", "-addext",
                        f"subjectAltName={san}", "-keyout", key, "-out",
                        self.cert], check=True, capture_output=True)
        self.port = P.common_free_port(["127.0.0.1", *hosts])
        self.tls_port = P.common_free_port(["127.0.0.1", *tls_hosts],
                                           avoid=(self.port,))
        self.hosts = list(hosts)
        self.tls_hosts = list(tls_hosts)
        plain = "\n".join(f"        listen {h}:{self.port} backlog=4096;"
                          for h in ["127.0.0.1", *hosts])
        tls = "\n".join(f"        listen {h}:{self.tls_port} ssl;"
                        for h in ["127.0.0.1", *tls_hosts])
        for d in ("nginx-body", "nginx-proxy", "nginx-fastcgi", "nginx-uwsgi",
                  "nginx-scgi"):
            os.makedirs(os.path.join(run_dir, d), exist_ok=True)
        conf = os.path.join(run_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(run=run_dir, plain=plain, tls=tls,
                                      docroot=docroot, cert=self.cert, key=key))
        self.proc = procs.start("nginx", ["nginx", "-c", conf, "-e",
                                          os.path.join(run_dir, "nginx.error.log")],
                                os.path.join(run_dir, "nginx.out"))
        P.wait_listening("127.0.0.1", self.port, "nginx", self.proc)
        P.wait_listening("127.0.0.1", self.tls_port, "nginx", self.proc)


def plan_entries(nodes):
    return "\n".join(
        f"        - {{ip: {ip}, port: {port}, uid: \"u{i}\", authId: \"a{i}\", "
        f"tag: 0, off: 0}}" for i, (ip, port) in enumerate(nodes))


def admin_data(dynamic_nodes, static_nodes, rate=1000000):
    def plan(nodes):
        return (f"      payRate: {rate}\n      freeRate: 0\n      limitFree: 0\n"
                f"      width: 0\n      proxyList:\n{plan_entries(nodes)}\n"
                f"      natList: []\n      priorList: []\n")
    return (f"accounts:\n  - user: \"{USER}\"\n    passwd: \"{PASSWORD}\"\n"
            f"    authId: \"bench-auth\"\n    uid: \"bench-uid\"\n"
            f"    loginErrCode: 0\n    dynamic:\n{plan(dynamic_nodes)}"
            f"    static:\n{plan(static_nodes)}")


class Relay:
    """A TCP relay in front of the admin server, on a thread of its own:
    `mode` "pass" forwards, "slow" holds each new connection `delay` seconds
    before forwarding it, "down" closes the listening port (connections are
    refused) and drops the connections under way."""

    def __init__(self, target_port, delay=5.0):
        self.port = P.free_port()
        self.target_port = target_port
        self.delay = delay
        self.mode = "pass"
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._conns = set()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._call(self._listen())

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    async def _listen(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1",
                                                  self.port, reuse_address=True)

    async def _serve(self, reader, writer):
        self._conns.add(writer)
        up_writer = None
        try:
            if self.mode == "slow":
                await asyncio.sleep(self.delay)
            up_reader, up_writer = await asyncio.open_connection(
                "127.0.0.1", self.target_port)
            self._conns.add(up_writer)

            async def pump(r, w):
                try:
                    while True:
                        data = await r.read(65536)
                        if not data:
                            break
                        w.write(data)
                        await w.drain()
                finally:
                    w.close()
            await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer),
                                 return_exceptions=True)
        except OSError:
            pass
        finally:
            writer.close()
            self._conns.discard(writer)
            if up_writer is not None:
                self._conns.discard(up_writer)

    async def _down(self):
        self._server.close()
        await self._server.wait_closed()
        for w in list(self._conns):
            w.close()

    def set_mode(self, mode):
        if mode == self.mode:
            return
        if mode == "down":
            self._call(self._down())
        elif self.mode == "down":
            self._call(self._listen())
        self.mode = mode

    def close(self):
        if self.mode != "down":
            self._call(self._down())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)


class Admin:
    """The development admin server on a fixed port, restartable; keeps the
    request logs of the instances it ended, since a new one starts empty."""

    def __init__(self, procs, run_dir, devadmin, data_text):
        self.procs = procs
        self.run_dir = run_dir
        self.devadmin = devadmin
        self.port = P.free_port()
        self.data_path = os.path.join(run_dir, "devadmin.yaml")
        self.earlier = []  # requests seen by ended instances
        self.restarts = 0
        with open(self.data_path, "w") as f:
            f.write(data_text)
        self.proc = None
        self.start()

    def start(self):
        out = os.path.join(self.run_dir, "devadmin.out")
        self.proc = self.procs.start("tarvex-devadmin", [
            self.devadmin, "-listen", f"127.0.0.1:{self.port}", "-data",
            self.data_path], out)
        P.wait_listening("127.0.0.1", self.port, "tarvex-devadmin", self.proc)

    def _get(self, path, data=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                     method="POST" if data is not None else "GET")
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def requests(self):
        """Every admin request of this instance so far."""
        return json.loads(self._get("/devadmin/requests"))

    def all_requests(self):
        return self.earlier + self.requests()

    def restart(self):
        self.earlier += self.requests()
        self.procs.stop(self.proc)
        self.restarts += 1
        self.start()

    def set_data(self, text):
        with open(self.data_path, "w") as f:
            f.write(text)
        self._get("/devadmin/data", text.encode())


def accepted_usage(requests):
    """Requests the admin server took as served: what its accepted usage
    reports and plan requests carried."""
    return sum(r["body"].get("reqs", 0) for r in requests
               if r.get("path") in ("/client/report/", "/client/proxyip/")
               and r.get("errCode") == 0 and isinstance(r.get("body"), dict))


class Program:
    """One tarvex process (a node or a client), restartable with the same
    configuration, with its status page for the requests it served."""

    def __init__(self, procs, run_dir, tarvex, name, conf_text, status_port,
                 env):
        self.procs = procs
        self.run_dir = run_dir
        self.tarvex = tarvex
        self.name = name
        self.status_port = status_port
        self.env = env
        self.conf = os.path.join(run_dir, f"{name}.yaml")
        with open(self.conf, "w") as f:
            f.write(conf_text)
        self.served_before = 0  # by the instances that were stopped
        self.proc = None
        self.frozen = False
        self.start()

    def start(self):
        log_dir = os.path.join(self.run_dir, f"{self.name}-logs")
        os.makedirs(log_dir, exist_ok=True)
        self.proc = self.procs.start(self.name, [
            self.tarvex, "-log_dir", log_dir, "-conf", self.conf],
            os.path.join(self.run_dir, f"{self.name}.out"), env=self.env)
        P.wait_listening("127.0.0.1", self.status_port, self.name, self.proc)

    def status(self):
        with urllib.request.urlopen(
                f"http://127.0.0.1:{self.status_port}/status.json", timeout=10) as r:
            return json.load(r)

    def served_now(self):
        """What this instance's exit servers have served."""
        return sum(e["requests"] for e in self.status().get("exitServers", []))

    def served(self):
        return self.served_before + self.served_now()

    def stop(self, grace=10.0):
        """An orderly stop from outside (SIGTERM): a node sends its last
        usage report on the way out."""
        if self.frozen:
            self.thaw()
        self.served_before += self.served_now()
        self.procs.stop(self.proc, grace=grace)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def freeze(self):
        os.kill(self.proc.pid, signal.SIGSTOP)
        self.frozen = True

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)
        self.frozen = False

    def rss_kib(self):
        return P.rss_kib(self.proc.pid) if self.proc else 0

    def fds(self):
        return P.fd_count(self.proc.pid) if self.proc else 0


def program_conf(admin_port, proxy_port, status_port, mode, servers=(),
                 duration=0):
    text = (f"admin: http://127.0.0.1:{admin_port}/\nuser: \"{USER}\"\n"
            f"pwd: {PASSWORD}\nproxyPort: {proxy_port}\nmode: {mode}\n")
    if servers:
        text += "serverIps:\n" + "".join(
            f"  - inf: lo\n    externalAddress: {ip}:{port}\n"
            f"    interAddress: {ip}:{port}\n" for ip, port in servers)
    else:
        text += "serverIps: []\n"
    text += (f"securityKey: {SECURITY_KEY}\noptions:\n  statusPort: {status_port}\n"
             f"  duration: {duration}\n")
    if servers:
        text += "  allowPrivateTargets: true\n"
    return text


def two_free_ports():
    a = P.free_port()
    b = P.common_free_port(["127.0.0.1"], avoid=(a,))
    return a, b
