#!/usr/bin/env python3
"""What a node's kept TLS connection to a site costs in memory, and whether
the memory goes back when the pool's idle limit has closed them.

A node (one server address) and a client on loopback; nginx serves 1 KiB
over TLS on 256 addresses (127.0.1.0 to 127.0.1.255), so a crawl of one
request per address through the client fills the node's pool of kept
target connections to its bound of 256, one per site. Measured on the node
(VmRSS, descriptors): at rest after a first crawl and its expiry, with the
pool full after a second crawl, after that one's expiry, and the same for a
third crawl. `KiB/conn` is (full - rest) / connections kept.

    ./bench/pool_memory.py --build-dir build     # about 1.5 min
"""

import argparse
import datetime
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import procs as P  # noqa: E402
import stand  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
SITES = [f"127.0.1.{i}" for i in range(256)]
NODE_IP = "127.0.0.2"
IDLE_LIMIT = 15  # the node's idle limit for kept connections, seconds


def log(msg):
    print(f"[pool {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def fetch(proxy_port, url):
    """One request for `url` through the client, answered whole; its status."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=30) as s:
        host = url.split("/")[2]
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\nduration: 600\r\n"
                  f"Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"


def crawl(proxy_port, tls_port):
    bad = {}
    for ip in SITES:
        status = fetch(proxy_port, f"https://{ip}:{tls_port}/1k")
        if status != "200":
            bad[status] = bad.get(status, 0) + 1
    return bad


def settle(seconds):
    time.sleep(seconds)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("TARVEX_BUILD_DIR", "build"))
    args = ap.parse_args()
    tarvex = os.path.join(args.build_dir, "tarvex")
    devadmin = os.path.join(args.build_dir, "tarvex-devadmin")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    run_dir = os.path.join(BENCH, "results", f"pool-{stamp}")
    os.makedirs(run_dir)
    tmp = tempfile.mkdtemp(prefix="tarvex-pool-")
    os.chmod(tmp, 0o755)
    procs = P.Procs()
    rows = []
    try:
        sites = stand.Sites(procs, run_dir, tmp, tls_hosts=SITES)
        node_port = P.free_port(NODE_IP)
        admin = stand.Admin(procs, run_dir, devadmin, stand.admin_data(
            [(NODE_IP, node_port)], [(NODE_IP, node_port)]))
        env = dict(os.environ, TARVEX_SECURITY_KEY=stand.SECURITY_KEY,
                   SSL_CERT_FILE=sites.cert)
        node_proxy, node_status = stand.two_free_ports()
        node = stand.Program(procs, run_dir, tarvex, "node", stand.program_conf(
            admin.port, node_proxy, node_status, "Nod",
            servers=[(NODE_IP, node_port)]), node_status, env)
        P.wait_listening(NODE_IP, node_port, "the node", node.proc)
        client_proxy, client_status = stand.two_free_ports()
        client = stand.Program(procs, run_dir, tarvex, "client", stand.program_conf(
            admin.port, client_proxy, client_status, "Cli", duration=600),
            client_status, env)
        P.wait_listening("127.0.0.1", client_proxy, "the client", client.proc)

        def reading(label):
            rss, fds = node.rss_kib(), node.fds()
            log(f"{label}: node RSS {rss} KiB, {fds} descriptors")
            return rss, fds

        # The first crawl brings in what any crawl needs (the plan, the
        # trust store, the allocator's arenas); its expiry ends at rest.
        log("warm-up crawl")
        bad = crawl(client_proxy, sites.tls_port)
        if bad:
            raise P.HarnessError(f"warm-up crawl: statuses other than 200: {bad}")
        settle(IDLE_LIMIT + 5)
        rest, rest_fds = reading("rest")
        results = []
        for n in (1, 2):
            bad = crawl(client_proxy, sites.tls_port)
            # Past the program's quiet spell, so that what the crawl freed
            # has gone back and only the kept connections remain.
            settle(4)
            full, full_fds = reading(f"crawl {n}, pool full")
            settle(IDLE_LIMIT + 5)
            after, after_fds = reading(f"crawl {n}, after the idle limit")
            kept = max(1, full_fds - rest_fds)
            results.append((n, full, full_fds, after, after_fds, kept, bad))
        print(f"node at rest: RSS {rest} KiB, {rest_fds} descriptors")
        print("crawl  full KiB  fds  KiB/conn  after KiB  fds  after/rest  errors")
        for n, full, full_fds, after, after_fds, kept, bad in results:
            per = (full - rest) / kept
            ratio = after / rest
            print(f"{n:5}  {full:8}  {full_fds:3}  {per:8.1f}  {after:9}  "
                  f"{after_fds:3}  {ratio:10.2f}  {sum(bad.values())}")
            rows += [("crawl", n, "full_kib", full), ("crawl", n, "full_fds", full_fds),
                     ("crawl", n, "kib_per_conn", round(per, 1)),
                     ("crawl", n, "after_kib", after), ("crawl", n, "after_fds", after_fds),
                     ("crawl", n, "after_vs_rest", round(ratio, 3))]
        rows += [("rest", 0, "kib", rest), ("rest", 0, "fds", rest_fds)]
        with open(os.path.join(run_dir, "pool.tsv"), "w") as f:
            for r in rows:
                f.write("\t".join(str(x) for x in r) + "\n")
        log(f"figures in {run_dir}/pool.tsv")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
