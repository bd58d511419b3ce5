"""Mixed load through a client's local proxy for the soak, on an asyncio
loop of its own thread, with the progress of every request in flight.

Each request is a connection of its own to the client (it says
`Connection: close`): plain GETs of 1 KiB to 256 KiB over many sites,
POSTs of 16 KiB, https GETs that the node fetches over TLS, and CONNECT
tunnels that carry a GET. A request makes progress whenever a byte of its
answer arrives; `Tracker` keeps the longest time any request went without
progress, finished or not, and who it was.
"""

import asyncio
import itertools
import random
import threading
import time

READ_LIMIT = 180.0  # a request with no byte for this long is given up


class Tracker:
    """Requests in flight and their progress; thread-safe."""

    def __init__(self):
        self._mu = threading.Lock()
        self._ids = itertools.count()
        self._live = {}  # id -> [start, last progress, what]
        self.worst = (0.0, "")  # longest stall seen, and its request
        self.counts = {}  # outcome -> number

    def begin(self, what):
        now = time.monotonic()
        with self._mu:
            i = next(self._ids)
            self._live[i] = [now, now, what]
        return i

    def progress(self, i):
        now = time.monotonic()
        with self._mu:
            rec = self._live[i]
            self._note(now - rec[1], rec[2])
            rec[1] = now

    def end(self, i, outcome):
        now = time.monotonic()
        with self._mu:
            rec = self._live.pop(i)
            self._note(now - rec[1], rec[2])
            self.counts[outcome] = self.counts.get(outcome, 0) + 1

    def _note(self, stall, what):
        if stall > self.worst[0]:
            self.worst = (stall, what)

    def stalled_now(self):
        """The longest stall of the requests in flight now, and their number."""
        now = time.monotonic()
        with self._mu:
            stalls = [now - rec[1] for rec in self._live.values()]
        return (max(stalls) if stalls else 0.0), len(stalls)

    def take_counts(self):
        with self._mu:
            counts, self.counts = self.counts, {}
        return counts


async def _read_answer(reader, tracker, i):
    """Reads one HTTP answer (head and body by its framing, or to the end);
    its status code, or None when none came whole."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = await asyncio.wait_for(reader.read(65536), READ_LIMIT)
        if not chunk:
            return None
        tracker.progress(i)
        head += chunk
    head, _, body = head.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ")
    if len(parts) < 2 or not parts[1].isdigit():
        return None
    status = int(parts[1])
    length = None
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    while True:
        if length is not None and len(body) >= length:
            break
        if chunked and body.endswith(b"0\r\n\r\n"):
            break
        chunk = await asyncio.wait_for(reader.read(65536), READ_LIMIT)
        if not chunk:
            if length is not None or chunked:
                return None
            break
        tracker.progress(i)
        body += chunk
    return status


class Load:
    """The load on one client: `workers` requests at a time, each after a
    short pause, while `running`; `burst(n)` adds n at once (half of them
    tunnels that stay open a few seconds)."""

    def __init__(self, name, proxy_port, sites, tracker, headers, workers=3,
                 pause=(0.02, 0.08)):
        self.name = name
        self.proxy = ("127.0.0.1", proxy_port)
        self.sites = sites  # object with .port, .tls_port, .hosts
        self.tracker = tracker
        self.headers = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        self.workers = workers
        self.pause = pause
        self.running = False
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.rng = random.Random(hash(name) & 0xffff)
        asyncio.run_coroutine_threadsafe(self._start_workers(), self.loop).result()

    async def _start_workers(self):
        for _ in range(self.workers):
            self.loop.create_task(self._worker())

    def site(self):
        hosts = ["127.0.0.1"] + self.sites.hosts
        return f"{self.rng.choice(hosts)}:{self.sites.port}"

    async def _worker(self):
        kinds = (["small"] * 40 + ["big"] * 10 + ["post"] * 15 + ["https"] * 15
                 + ["tunnel"] * 20)
        while True:
            if not self.running:
                await asyncio.sleep(0.2)
                continue
            await self.one(self.rng.choice(kinds))
            await asyncio.sleep(self.rng.uniform(*self.pause))

    async def one(self, kind, hold=0.0):
        if kind == "small":
            head, body = self._get(f"http://{self.site()}/1k"), b""
        elif kind == "big":
            head, body = self._get(f"http://127.0.0.1:{self.sites.port}/256k"), b""
        elif kind == "post":
            body = b"x" * 16384
            head = (f"POST http://127.0.0.1:{self.sites.port}/post HTTP/1.1\r\n"
                    f"Host: t\r\nContent-Length: {len(body)}\r\n{self.headers}"
                    f"Connection: close\r\n\r\n").encode()
        elif kind == "https":
            head = self._get(f"https://127.0.0.1:{self.sites.tls_port}/1k")
            body = b""
        else:
            return await self._tunnel(hold)
        return await self._exchange(kind, head + body)

    def _get(self, url):
        return (f"GET {url} HTTP/1.1\r\nHost: t\r\n{self.headers}"
                f"Connection: close\r\n\r\n").encode()

    async def _on_connection(self, what, talk):
        """Runs `talk(reader, writer, i)` on a new connection to the client,
        tracked as request `i`; its outcome, or why it had none."""
        i = self.tracker.begin(f"{self.name} {what}")
        outcome = "error"
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(*self.proxy), 30)
            outcome = await talk(reader, writer, i)
        except asyncio.TimeoutError:
            outcome = "stalled"
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            outcome = "error"
        finally:
            if writer is not None:
                writer.close()
            self.tracker.end(i, outcome)
        return outcome

    async def _exchange(self, kind, data):
        async def talk(reader, writer, i):
            writer.write(data)
            await writer.drain()
            status = await _read_answer(reader, self.tracker, i)
            return str(status) if status else "cut"
        return await self._on_connection(kind, talk)

    async def _tunnel(self, hold):
        target = self.site()

        async def talk(reader, writer, i):
            writer.write((f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
                          f"{self.headers}\r\n").encode())
            await writer.drain()
            reply = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), READ_LIMIT)
            self.tracker.progress(i)
            if b" 200" not in reply.split(b"\r\n", 1)[0]:
                return "refused"
            if hold:
                await asyncio.sleep(hold)
                self.tracker.progress(i)  # idle by choice, not stalled
            writer.write(b"GET /64k HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            await writer.drain()
            status = await _read_answer(reader, self.tracker, i)
            return str(status) if status else "cut"
        return await self._on_connection("tunnel", talk)

    def burst(self, n, hold=3.0):
        """n requests at once, half of them tunnels held `hold` seconds;
        returns when all have ended."""
        async def run():
            kinds = ["tunnel", "small", "https", "post"]
            await asyncio.gather(*(self.one(kinds[k % 4] if k % 2 else "tunnel",
                                            hold) for k in range(n)))
        asyncio.run_coroutine_threadsafe(run(), self.loop).result()

    def close(self):
        if not self.thread.is_alive():
            return
        self.running = False

        async def cancel_all():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        try:
            asyncio.run_coroutine_threadsafe(cancel_all(), self.loop).result(10)
        except Exception:  # noqa: BLE001 - stopping regardless
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
