"""Idle CONNECT tunnels held open through a proxy, for the memory figures.

`hold(...)` opens the tunnels (a bounded number of handshakes at a time),
calls back while all of them stand idle, then closes them. A tunnel counts
as open only when the proxy answered its CONNECT with status 200.
"""

import asyncio


async def _open(proxy, target, headers, sem, timeout):
    async with sem:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(*proxy), timeout)
        try:
            head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
            for name, value in headers.items():
                head += f"{name}: {value}\r\n"
            writer.write((head + "\r\n").encode())
            await writer.drain()
            reply = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
            status = reply.split(b"\r\n", 1)[0].split()
            if len(status) < 2 or status[1] != b"200":
                raise ConnectionError("CONNECT answered " +
                                      reply.split(b"\r\n", 1)[0].decode("latin-1"))
            return reader, writer
        except BaseException:
            writer.close()
            raise


async def _hold(proxy, target, count, headers, while_open, parallel, timeout):
    sem = asyncio.Semaphore(parallel)
    results = await asyncio.gather(
        *(_open(proxy, target, headers, sem, timeout) for _ in range(count)),
        return_exceptions=True)
    opened = [r for r in results if not isinstance(r, BaseException)]
    failures = [r for r in results if isinstance(r, BaseException)]
    try:
        await asyncio.get_running_loop().run_in_executor(
            None, while_open, len(opened))
    finally:
        for _, writer in opened:
            writer.close()
        for _, writer in opened:
            try:
                await writer.wait_closed()
            except OSError:
                pass
    return len(opened), failures


def hold(proxy, target, count, headers, while_open, parallel=64, timeout=15.0):
    """Opens count tunnels to target through proxy; calls while_open(n_open)
    while they are held; returns (n_open, [failures])."""
    return asyncio.run(_hold(proxy, target, count, headers, while_open,
                             parallel, timeout))
