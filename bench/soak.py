#!/usr/bin/env python3
"""Soak: a long mixed load through two clients and three nodes while nodes
and the admin server fail in turn; memory, descriptors, request progress
and usage accounting at the end.

The stand (bench/lib/stand.py): nginx as every site (1 KiB to 256 KiB over
HTTP on 65 addresses, 1 KiB over TLS), the development admin server behind
a relay that can make it slow or unreachable, three nodes (127.0.0.2 to .4)
and two clients, one on the dynamic plan and one on the static plan, both
listing the three nodes. The run is cut into cycles: load (the mixed load
of bench/lib/soakload.py on both clients, a burst of connections 20 s in,
and the cycle's event 10 s in), then a quiet spell with no load, at whose
end each process's RSS and descriptors are its level for the cycle. The
first cycle warms up: its levels are the reference.

Events, one per cycle in this order, then again: a node stopped (SIGTERM)
and started again 30 s later; a node frozen (SIGSTOP) for 30 s; the admin
server restarted; the admin server slow (each connection held 5 s) for
40 s; the admin server unreachable for 50 s; a plan change (the dynamic
plan without the first node, the static plan on the second only); a
bigger burst; the plans restored and the first node frozen; the first node
stopped and started again.

Criteria, each printed PASS or FAIL: every process's level after each
cycle, and at the end, within 15% of its warmed-up RSS; descriptors at
the end within 10 of the warmed-up level; no request went 60 s without a
byte of progress; the usage the admin server took equals what the nodes
served (read from their status pages, across restarts, after their stop
reports).

    ./bench/soak.py --build-dir build                 # 20 minutes
    ./bench/soak.py --build-dir build --minutes 4     # while developing

Output: progress on standard error, the verdicts on standard output, and
under bench/results/soak-<stamp>/: soak.tsv (every sample, event, level
and verdict), rss.svg and fds.svg, and the logs of every process.
"""

import argparse
import datetime
import os
import resource
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import procs as P  # noqa: E402
import soakload  # noqa: E402
import stand  # noqa: E402
import svgplot  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
NODE_IPS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
SITE_HOSTS = [f"127.0.1.{i}" for i in range(64)]
RSS_BOUND = 1.15
FD_BOUND = 10
STALL_BOUND = 60.0


def log(msg):
    print(f"[soak {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Soak:
    def __init__(self, args):
        self.args = args
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        self.run_dir = os.path.join(BENCH, "results", f"soak-{stamp}")
        os.makedirs(self.run_dir)
        self.tmp = tempfile.mkdtemp(prefix="tarvex-soak-")
        os.chmod(self.tmp, 0o755)
        self.procs = P.Procs()
        self.t0 = time.monotonic()
        self.samples = []  # (t, name, rss KiB, fds)
        self.events = []  # (t, label)
        self.levels = []  # (cycle, name, rss KiB, fds)
        self.stalls = []  # (t, longest stall in flight, requests in flight)
        self.verdicts = []
        self.tracker = soakload.Tracker()
        self.stop_sampling = threading.Event()

    def now(self):
        return time.monotonic() - self.t0

    def event(self, label):
        log("event: " + label)
        self.events.append((self.now(), label))

    # -- the stand ---------------------------------------------------------

    def start(self):
        a = self.args
        tarvex = os.path.join(a.build_dir, "tarvex")
        devadmin = os.path.join(a.build_dir, "tarvex-devadmin")
        self.sites = stand.Sites(self.procs, self.run_dir, self.tmp,
                                 hosts=SITE_HOSTS)
        node_port = P.common_free_port(NODE_IPS)
        self.node_addrs = [(ip, node_port) for ip in NODE_IPS]
        self.full_data = stand.admin_data(self.node_addrs, self.node_addrs)
        self.admin = stand.Admin(self.procs, self.run_dir, devadmin,
                                 self.full_data)
        self.relay = stand.Relay(self.admin.port)
        env = dict(os.environ, TARVEX_SECURITY_KEY=stand.SECURITY_KEY,
                   SSL_CERT_FILE=self.sites.cert,
                   TARVEX_TEST_REPORT_SECONDS=str(a.report_seconds))
        self.nodes = []
        for n, addr in enumerate(self.node_addrs, 1):
            proxy, status = stand.two_free_ports()
            node = stand.Program(self.procs, self.run_dir, tarvex, f"node-{n}",
                                 stand.program_conf(self.relay.port, proxy, status,
                                                    "Nod", servers=[addr]),
                                 status, env)
            P.wait_listening(addr[0], addr[1], node.name, node.proc)
            self.nodes.append(node)
        self.clients = []
        self.loads = []
        for name, duration in (("client-dynamic", 0), ("client-static", 600)):
            proxy, status = stand.two_free_ports()
            client = stand.Program(self.procs, self.run_dir, tarvex, name,
                                   stand.program_conf(self.relay.port, proxy, status,
                                                      "Cli", duration=duration),
                                   status, env)
            P.wait_listening("127.0.0.1", proxy, name, client.proc)
            self.clients.append(client)
            headers = {"duration": str(duration)} if duration else {}
            self.loads.append(soakload.Load(name, proxy, self.sites, self.tracker,
                                            headers, workers=a.workers))

    def programs(self):
        return self.nodes + self.clients

    def sample_forever(self):
        while not self.stop_sampling.wait(1.0):
            t = self.now()
            for p in self.programs():
                if p.proc is not None:
                    self.samples.append((t, p.name, p.rss_kib(), p.fds()))
            stall, live = self.tracker.stalled_now()
            self.stalls.append((t, stall, live))

    # -- the events --------------------------------------------------------

    def events_for(self, cycle):
        """(start, end, seconds): the event of a cycle (from 1 on)."""
        a, nodes, admin, relay = self.args, self.nodes, self.admin, self.relay
        hold = a.event_seconds

        def restart_later(node):
            def end():
                node.start()
                self.event(f"{node.name} started again")
            return end

        def freeze(node):
            def start():
                node.freeze()
                self.event(f"{node.name} frozen")

            def end():
                node.thaw()
                self.event(f"{node.name} thawed")
            return start, end

        def stop(node):
            def start():
                node.stop()
                self.event(f"{node.name} stopped")
            return start

        def plan_change():
            admin.set_data(stand.admin_data(self.node_addrs[1:],
                                            self.node_addrs[1:2]))
            self.event("plan change")

        def plan_restore():
            admin.set_data(self.full_data)
            self.event("plans restored")

        def admin_restart():
            admin.restart()
            self.event("admin restarted")

        def relay_mode(mode, label):
            def f():
                relay.set_mode(mode)
                self.event(label)
            return f

        f3s, f3e = freeze(nodes[2])
        f1s, f1e = freeze(nodes[0])

        def restore_and_freeze():
            plan_restore()
            f1s()
        table = [
            (stop(nodes[1]), restart_later(nodes[1]), hold),
            (f3s, f3e, hold),
            (admin_restart, None, 0),
            (relay_mode("slow", "admin slow"), relay_mode("pass", "admin fast again"),
             hold + 10),
            (relay_mode("down", "admin unreachable"),
             relay_mode("pass", "admin reachable again"), hold + 20),
            (plan_change, None, 0),
            (None, None, 0),  # the bigger burst
            (restore_and_freeze, f1e, hold),
            (stop(nodes[0]), restart_later(nodes[0]), hold),
        ]
        return table[(cycle - 1) % len(table)]

    # -- the run -----------------------------------------------------------

    def level(self, cycle):
        """Each process's RSS and descriptors now: the median of the last
        few samples."""
        for p in self.programs():
            rss = [s[2] for s in self.samples[-5 * len(self.programs()):]
                   if s[1] == p.name]
            fds = [s[3] for s in self.samples[-5 * len(self.programs()):]
                   if s[1] == p.name]
            if rss:
                self.levels.append((cycle, p.name, statistics.median(rss),
                                    statistics.median(fds)))

    def cycle(self, k, last):
        a = self.args
        load_s = a.cycle_seconds - a.quiet_seconds
        start = time.monotonic()
        for load in self.loads:
            load.running = True
        start_fn, end_fn, hold = self.events_for(k) if k else (None, None, 0)
        burst_n = a.burst * 5 // 4 if k and (k - 1) % 9 == 6 else a.burst
        burst = None
        pending = []
        if start_fn:
            pending.append((10, start_fn))
        if end_fn:
            pending.append((10 + hold, end_fn))
        pending.append((20, "burst"))
        pending.sort(key=lambda p: p[0])
        while time.monotonic() - start < load_s or pending:
            elapsed = time.monotonic() - start
            while pending and pending[0][0] <= elapsed:
                _, fn = pending.pop(0)
                if fn == "burst":
                    self.event(f"burst of {burst_n}")
                    burst = threading.Thread(target=self.bursts, args=(burst_n,))
                    burst.start()
                else:
                    fn()
            time.sleep(0.2)
        if burst:
            burst.join()
        for load in self.loads:
            load.running = False
        log(f"cycle {k}: quiet")
        time.sleep(a.quiet_seconds)
        self.level(k)
        counts = self.tracker.take_counts()
        log(f"cycle {k}: outcomes {dict(sorted(counts.items()))}")
        self.outcomes.append((k, counts))

    def bursts(self, n):
        threads = [threading.Thread(target=load.burst, args=(n // len(self.loads),))
                   for load in self.loads]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def usage(self):
        """The admin server's accepted usage against what the nodes served,
        after the nodes' stop reports."""
        time.sleep(self.args.report_seconds + 5)
        served = 0
        for node in self.nodes:
            node.stop()
            served += node.served_before
        time.sleep(2)
        accepted = stand.accepted_usage(self.admin.all_requests())
        return accepted, served

    def run(self):
        a = self.args
        self.outcomes = []
        self.start()
        sampler = threading.Thread(target=self.sample_forever, daemon=True)
        sampler.start()
        cycles = max(2, int(a.minutes * 60 // a.cycle_seconds))
        for k in range(cycles):
            log(f"cycle {k} of {cycles - 1}" + (" (warm-up)" if k == 0 else ""))
            self.cycle(k, k == cycles - 1)
        for load in self.loads:
            load.close()
        self.stop_sampling.set()
        sampler.join()
        self.judge(cycles, *self.usage())
        self.write()

    # -- verdicts and output ----------------------------------------------

    def verdict(self, name, value, bound, ok):
        self.verdicts.append((name, value, bound, ok))
        print(f"  {name:52} {value:>14}  {bound:>12}  {'PASS' if ok else 'FAIL'}")

    def judge(self, cycles, accepted, served):
        by = {}
        for cycle, name, rss, fds in self.levels:
            by.setdefault(name, {})[cycle] = (rss, fds)
        print(f"\nSoak: {self.now() / 60:.1f} min, {cycles} cycles of "
              f"{self.args.cycle_seconds} s, {len(self.events)} events")
        print(f"  {'process':16} {'warm KiB':>9} {'worst':>9} {'end KiB':>9} "
              f"{'fds warm':>8} {'end':>5}")
        for name, lv in sorted(by.items()):
            warm, end = lv[0], lv[max(lv)]
            worst = max(r for r, _ in lv.values())
            print(f"  {name:16} {warm[0]:9.0f} {worst:9.0f} {end[0]:9.0f} "
                  f"{warm[1]:8.0f} {end[1]:5.0f}")
        print("Criteria")
        for name, lv in sorted(by.items()):
            warm, end = lv[0], lv[max(lv)]
            worst_cycle = max((c for c in lv if c), key=lambda c: lv[c][0], default=0)
            worst = lv[worst_cycle][0]
            self.verdict(f"{name} RSS after every cycle vs warm", f"{worst / warm[0]:.2f}",
                         f"<= {RSS_BOUND}", worst <= RSS_BOUND * warm[0])
            self.verdict(f"{name} RSS at the end vs warm", f"{end[0] / warm[0]:.2f}",
                         f"<= {RSS_BOUND}", end[0] <= RSS_BOUND * warm[0])
            self.verdict(f"{name} descriptors at the end - warm",
                         f"{end[1] - warm[1]:+.0f}", f"<= {FD_BOUND}",
                         end[1] - warm[1] <= FD_BOUND)
        stall, what = self.tracker.worst
        self.verdict(f"longest request without progress ({what})", f"{stall:.1f} s",
                     f"<= {STALL_BOUND:.0f} s", stall <= STALL_BOUND)
        self.verdict("admin usage taken vs nodes served", f"{accepted} / {served}",
                     "equal", accepted == served)
        total = {}
        for _, counts in self.outcomes:
            for k, v in counts.items():
                total[k] = total.get(k, 0) + v
        print(f"Requests by outcome: {dict(sorted(total.items()))}")

    def write(self):
        path = os.path.join(self.run_dir, "soak.tsv")
        with open(path, "w") as f:
            for t, name, rss, fds in self.samples:
                f.write(f"sample\t{t:.1f}\t{name}\t{rss}\t{fds}\n")
            for t, stall, live in self.stalls:
                f.write(f"inflight\t{t:.1f}\t{stall:.1f}\t{live}\n")
            for t, label in self.events:
                f.write(f"event\t{t:.1f}\t{label}\n")
            for cycle, name, rss, fds in self.levels:
                f.write(f"level\t{cycle}\t{name}\t{rss}\t{fds}\n")
            for cycle, counts in self.outcomes:
                for k, v in sorted(counts.items()):
                    f.write(f"outcome\t{cycle}\t{k}\t{v}\n")
            for name, value, bound, ok in self.verdicts:
                f.write(f"verdict\t{name}\t{value}\t{bound}\t{'PASS' if ok else 'FAIL'}\n")
        plots(self.samples, self.events, self.run_dir)
        log(f"figures and plots in {self.run_dir}")

    def cleanup(self):
        for load in getattr(self, "loads", []):
            load.close()
        if hasattr(self, "relay"):
            self.relay.close()
        for p in getattr(self, "nodes", []):
            if p.frozen:
                p.thaw()
        self.procs.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)


def plots(samples, events, out_dir):
    rss, fds = {}, {}
    for t, name, r, d in samples:
        rss.setdefault(name, []).append((t, r / 1024))
        fds.setdefault(name, []).append((t, d))
    svgplot.plot(os.path.join(out_dir, "rss.svg"), "RSS of each process", "MiB",
                 rss, events)
    svgplot.plot(os.path.join(out_dir, "fds.svg"), "Open descriptors of each process",
                 "descriptors", fds, events)


def replot(tsv, out_dir):
    """The plots of an earlier run, from its soak.tsv."""
    samples, events = [], []
    with open(tsv) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if cols[0] == "sample":
                samples.append((float(cols[1]), cols[2], int(cols[3]), int(cols[4])))
            elif cols[0] == "event":
                events.append((float(cols[1]), cols[2]))
    os.makedirs(out_dir, exist_ok=True)
    plots(samples, events, out_dir)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("TARVEX_BUILD_DIR", "build"))
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--cycle-seconds", type=int, default=100)
    ap.add_argument("--quiet-seconds", type=int, default=30,
                    help="no load at the end of each cycle: past the pools' "
                         "15-s idle limit")
    ap.add_argument("--event-seconds", type=int, default=30)
    ap.add_argument("--burst", type=int, default=200)
    ap.add_argument("--workers", type=int, default=3,
                    help="requests at a time on each client")
    ap.add_argument("--report-seconds", type=int, default=20)
    ap.add_argument("--replot", nargs=2, metavar=("TSV", "DIR"),
                    help="only draw the plots of an earlier run's soak.tsv into DIR")
    args = ap.parse_args()
    if args.replot:
        replot(*args.replot)
        return
    raise_descriptor_limit()
    soak = Soak(args)
    try:
        soak.run()
    finally:
        soak.cleanup()


if __name__ == "__main__":
    main()
