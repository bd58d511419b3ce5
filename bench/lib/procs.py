"""Processes of a benchmark run: starting, stopping, and what /proc says of them.

Every process the harness starts goes through `Procs.start`, in a process
group of its own, so that `Procs.stop_all` can end it and whatever it forked
(socat's per-connection children) by that group's id alone, and nothing else.
CPU time and resident memory are read from /proc for a process together with
its descendants, since several of the compared servers fork or spawn
helpers.
"""

import os
import signal
import socket
import subprocess
import time

_TICKS = os.sysconf("SC_CLK_TCK")
_PAGE = os.sysconf("SC_PAGE_SIZE")


class HarnessError(Exception):
    """A failure of the harness itself (as opposed to a slow or failing chain)."""


class Procs:
    """Processes started by this run, stopped in reverse order at the end."""

    def __init__(self):
        self._started = []  # (name, Popen)

    def start(self, name, argv, log_path, env=None, cwd=None):
        log = open(log_path, "ab")
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                    start_new_session=True)
        finally:
            log.close()
        self._started.append((name, proc))
        return proc

    def stop(self, proc, grace=5.0):
        """Ends one started process and its group: TERM, then KILL."""
        if proc.poll() is None:
            _signal_group(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        # Forked children may outlive a leader that already exited.
        _signal_group(proc.pid, signal.SIGKILL)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        self._started = [(n, p) for n, p in self._started if p is not proc]

    def stop_all(self):
        for _, proc in reversed(list(self._started)):
            self.stop(proc, grace=3.0)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


# ---------------------------------------------------------------------------
# /proc readings


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        data = f.read().decode("ascii", "replace")
    # The command name may hold blanks and parentheses: split after the last ")".
    rest = data[data.rindex(")") + 2:].split()
    return rest  # rest[0] is field 3 (state)


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(_stat_fields(entry)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    return children


def tree(pid):
    """The pid and all its living descendants."""
    children = _children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pid):
    """User + system CPU of a process tree, reaped children included."""
    total = 0
    for p in tree(pid):
        try:
            f = _stat_fields(p)
        except (OSError, ValueError):
            continue
        # utime, stime, cutime, cstime are fields 14..17.
        total += int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
    return total / _TICKS


def rss_kib(pid):
    """Resident memory of a process tree in KiB."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def thread_count(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


# ---------------------------------------------------------------------------
# Ports


def free_port(host="127.0.0.1"):
    """A port that is free on host right now (the kernel's pick for port 0)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_free_on(port, hosts):
    for host in hosts:
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def common_free_port(hosts, avoid=()):
    """A port free on every one of hosts."""
    for _ in range(200):
        port = free_port(hosts[0])
        if port not in avoid and port_free_on(port, hosts):
            return port
    raise HarnessError("no port is free on all of " + ", ".join(hosts[:3]) + " ...")


def listening(host, port):
    with socket.socket() as s:
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def wait_listening(host, port, what, proc=None, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(host, port):
            return
        if proc is not None and proc.poll() is not None:
            raise HarnessError(f"{what} exited with status {proc.returncode} "
                               f"before listening on {host}:{port}")
        time.sleep(0.05)
    raise HarnessError(f"{what} did not listen on {host}:{port} within {timeout:.0f} s")
