"""Connections that send a request head one byte a second and never finish it.

`SlowHeads` opens them (a bounded number of connects at a time) in a thread
of its own, feeds every one a byte a second, and notes when the server cut
each one (end of stream or reset), counted from its own connect. The head is
longer than the bytes it can send before the hard deadline, so no server
ever sees it whole. Everything it opened is closed by `stop` or by the
deadline, whichever comes first.

    slow = SlowHeads({"client": ("127.0.0.1", 8080)}, per_target=2000,
                     max_seconds=45)
    slow.start()         # returns once every connect has been tried
    ...                  # the measured load
    slow.wait_cut(40)    # until the servers have cut them, at most 40 s
    slow.stop()
    slow.report()        # label -> opened, failed, cut seconds, answered
"""

import asyncio
import threading
import time


class _Target:
    def __init__(self, label, addr):
        self.label = label
        self.addr = addr
        self.opened = 0
        self.failed = []  # connect errors, as text
        self.cut = []  # seconds from connect to the server's close
        self.answered = 0  # cut connections that got bytes before the close


class SlowHeads:
    def __init__(self, targets, per_target, max_seconds, parallel=64,
                 connect_timeout=15.0):
        """targets: label -> (host, port)."""
        self._targets = {k: _Target(k, a) for k, a in targets.items()}
        self._per_target = per_target
        self._max_seconds = max_seconds
        self._parallel = parallel
        self._connect_timeout = connect_timeout
        self._opened = threading.Event()
        self._stop = None  # asyncio.Event, made in the loop
        self._loop = None
        self._thread = None
        self._live = 0
        self._lock = threading.Lock()

    # -- the caller's side -------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._opened.wait(self._max_seconds)

    def live(self):
        """Connections still open, not yet cut by the server."""
        with self._lock:
            return self._live

    def wait_cut(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.live() > 0:
            time.sleep(0.25)

    def stop(self):
        if self._loop is not None and self._stop is not None:
            try:
                self._loop.call_soon_threadsafe(self._stop.set)
            except RuntimeError:
                pass  # the loop has ended by itself: every connection was cut
        if self._thread is not None:
            self._thread.join(30)

    def report(self):
        with self._lock:
            return {k: {"opened": t.opened, "failed": list(t.failed),
                        "cut": sorted(t.cut), "answered": t.answered}
                    for k, t in self._targets.items()}

    # -- the thread --------------------------------------------------------

    def _run(self):
        try:
            asyncio.run(self._main())
        finally:
            self._opened.set()

    def _head(self, target):
        host, port = target.addr
        line = (f"GET http://{host}:{port}/slow HTTP/1.1\r\nHost: {host}:{port}\r\n"
                "X-Slow: ")
        # One byte a second for the whole run never reaches the end.
        return (line + "a" * (int(self._max_seconds) + 64)).encode()

    async def _connect(self, target, sem):
        async with sem:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(*target.addr), self._connect_timeout)
            except (OSError, asyncio.TimeoutError) as e:
                with self._lock:
                    target.failed.append(repr(e))
                return None
        with self._lock:
            target.opened += 1
            self._live += 1
        return (target, reader, writer, time.monotonic())

    async def _watch(self, conn):
        """Reads until the server closes; notes when."""
        target, reader, _, t0 = conn
        got = False
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    break
                got = True
        except OSError:
            pass
        with self._lock:
            target.cut.append(round(time.monotonic() - t0, 2))
            target.answered += got
            self._live -= 1

    async def _main(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        deadline = self._loop.time() + self._max_seconds
        sem = asyncio.Semaphore(self._parallel)
        tries = [self._connect(t, sem) for t in self._targets.values()
                 for _ in range(self._per_target)]
        conns = [c for c in await asyncio.gather(*tries) if c is not None]
        self._opened.set()
        watchers = [asyncio.ensure_future(self._watch(c)) for c in conns]
        heads = {id(c): self._head(c[0]) for c in conns}
        sent = 0
        try:
            while not self._stop.is_set() and self._loop.time() < deadline:
                for c in conns:
                    writer = c[2]
                    head = heads[id(c)]
                    if sent < len(head) and not writer.is_closing():
                        try:
                            writer.write(head[sent:sent + 1])
                        except OSError:
                            pass
                sent += 1
                if self.live() == 0:
                    break
                try:
                    await asyncio.wait_for(self._stop.wait(), 1.0)
                except asyncio.TimeoutError:
                    pass
        finally:
            # The watchers go first: our own close is no cut by the server.
            for w in watchers:
                w.cancel()
            await asyncio.gather(*watchers, return_exceptions=True)
            for c in conns:
                c[2].close()
