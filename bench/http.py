"""Speed of the quorvex HTTP client against aiohttp and httpx, in the same run, on a local server.

Run: .venv/bin/python bench/http.py [--quick]

A local aiohttp server runs in a separate process (bench/_http_server.py: 127.0.0.1, a free port,
keep-alive on, one route returning about 1 KB of JSON). Each client then makes a fixed number of GET
requests to it, under asyncio's default event loop and under uvloop, in two modes:

- sequential: one request in flight at a time;
- concurrent: 64 requests in flight (64 worker coroutines draining a shared counter).

Each measurement uses one client (or session), warmed up first with the same mode, and reads the body
as text. The table shows requests per second, the median and 99th percentile latency of a request in
milliseconds, and the ratio of requests per second to aiohttp's under the same loop and mode (above 1
means faster than aiohttp). The server shares the machine with the clients, so the numbers are the
cost of a client plus a fixed server cost; compare within one run only.
"""

from __future__ import annotations

import os
import sys

# This file is named http.py: drop its directory from the import path so that the standard
# library's http package (used by aiohttp and httpx) is the one imported.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import asyncio  # noqa: E402
import gc  # noqa: E402
import importlib.metadata  # noqa: E402
import runpy  # noqa: E402
import select  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from typing import Any, Awaitable, Callable  # noqa: E402

SERVER_SCRIPT = os.path.join(_HERE, "_http_server.py")
CLIENT_NAMES = ("quorvex", "aiohttp", "httpx")
LOOP_NAMES = ("asyncio", "uvloop")
MEASURE_TIMEOUT_S = 180.0  # a single measurement that takes longer is reported as timed out


def _server_constants() -> tuple[bytes, str]:
    """BODY and ROUTE of the server script, read by running it as a plain module (it does not serve then)."""
    names: dict[str, Any] = runpy.run_path(SERVER_SCRIPT, run_name="_quorvex_bench_http_server")
    return names["BODY"], names["ROUTE"]


# --- the server process --------------------------------------------------------------------------


class Server:
    """The aiohttp server in a child process; stopped by close() whatever happens."""

    def __init__(self) -> None:
        self.proc: subprocess.Popen[bytes] | None = None
        self.port = 0

    def start(self, timeout_s: float = 30.0) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-P", SERVER_SCRIPT],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        assert self.proc.stdout is not None
        deadline = time.monotonic() + timeout_s
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise RuntimeError("the benchmark server did not start")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 64)
                if not chunk:
                    raise RuntimeError("the benchmark server exited before reporting its port")
                line += chunk
        words = line.split()
        if len(words) != 2 or words[0] != b"PORT":
            raise RuntimeError(f"unexpected line from the benchmark server: {line!r}")
        self.port = int(words[1])

    def close(self) -> None:
        proc = self.proc
        if proc is None:
            return
        self.proc = None
        try:
            if proc.stdin is not None:
                proc.stdin.close()  # the server stops at end of input
        except OSError:
            pass
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.terminate()
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=3)
        if proc.stdout is not None:
            proc.stdout.close()


# --- the clients ---------------------------------------------------------------------------------

# A client factory returns (get, close): get(url) awaits one request and returns the body as str.
Get = Callable[[str], Awaitable[str]]
Factory = Callable[[int], Awaitable[tuple[Get, Callable[[], Awaitable[None]]]]]


async def make_quorvex(_concurrency: int) -> tuple[Get, Callable[[], Awaitable[None]]]:
    import quorvex.http

    client = quorvex.http.Client()

    async def get(url: str) -> str:
        resp = await client.request("GET", url)
        return resp.body

    async def close() -> None:
        return None

    return get, close


async def make_aiohttp(concurrency: int) -> tuple[Get, Callable[[], Awaitable[None]]]:
    import aiohttp

    connector = aiohttp.TCPConnector(limit=max(100, concurrency), limit_per_host=0)
    session = aiohttp.ClientSession(connector=connector)

    async def get(url: str) -> str:
        async with session.get(url) as resp:
            return await resp.text()

    return get, session.close


async def make_httpx(concurrency: int) -> tuple[Get, Callable[[], Awaitable[None]]]:
    import httpx

    limits = httpx.Limits(max_connections=max(100, concurrency), max_keepalive_connections=max(100, concurrency))
    client = httpx.AsyncClient(limits=limits)

    async def get(url: str) -> str:
        return (await client.get(url)).text

    return get, client.aclose


FACTORIES: dict[str, Factory] = {"quorvex": make_quorvex, "aiohttp": make_aiohttp, "httpx": make_httpx}


def new_loop(name: str) -> asyncio.AbstractEventLoop:
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


# --- measuring -----------------------------------------------------------------------------------


@dataclass
class Result:
    loop: str
    mode: str
    client: str
    requests: int
    rps: float = 0.0
    p50_ms: float = 0.0
    p99_ms: float = 0.0
    error: str = ""


async def run_sequential(get: Get, url: str, n: int, latencies: list[int]) -> None:
    clock = time.perf_counter_ns
    for i in range(n):
        t0 = clock()
        await get(url)
        latencies[i] = clock() - t0


async def run_concurrent(get: Get, url: str, n: int, concurrency: int, latencies: list[int]) -> None:
    clock = time.perf_counter_ns
    counter = [0]

    async def worker() -> None:
        for _ in range(n):  # bounded: each turn takes one index of n
            i = counter[0]
            if i >= n:
                return
            counter[0] = i + 1
            t0 = clock()
            await get(url)
            latencies[i] = clock() - t0

    await asyncio.gather(*(worker() for _ in range(min(concurrency, n))))


def percentile(sorted_values: list[int], q: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(q * len(sorted_values) + 0.5) - 1))
    return sorted_values[index] / 1e6


async def measure(client: str, mode: str, url: str, n: int, warmup: int, concurrency: int) -> tuple[float, float, float]:
    get, close = await FACTORIES[client](concurrency)
    try:
        scratch = [0] * max(warmup, 1)
        if mode == "sequential":
            await run_sequential(get, url, warmup, scratch)
        else:
            await run_concurrent(get, url, warmup, concurrency, scratch)
        latencies = [0] * n
        gc.collect()
        t0 = time.perf_counter()
        if mode == "sequential":
            await run_sequential(get, url, n, latencies)
        else:
            await run_concurrent(get, url, n, concurrency, latencies)
        elapsed = time.perf_counter() - t0
    finally:
        await close()
    latencies.sort()
    return n / elapsed, percentile(latencies, 0.50), percentile(latencies, 0.99)


def run_one(loop_name: str, client: str, mode: str, url: str, n: int, warmup: int, concurrency: int) -> Result:
    result = Result(loop_name, mode, client, n)
    try:
        with asyncio.Runner(loop_factory=lambda: new_loop(loop_name)) as runner:
            coro = measure(client, mode, url, n, warmup, concurrency)
            rps, p50, p99 = runner.run(asyncio.wait_for(coro, MEASURE_TIMEOUT_S))
        result.rps, result.p50_ms, result.p99_ms = rps, p50, p99
    except (asyncio.TimeoutError, TimeoutError):
        result.error = f"timed out after {MEASURE_TIMEOUT_S:.0f} s"
    except Exception as exc:  # one failing client must not hide the others
        result.error = f"{type(exc).__name__}: {exc}"[:100]
    return result


def check_bodies(url: str, expected: bytes, clients: list[str]) -> list[str]:
    """Fetches the body once with each client; returns the clients that could not be checked or differ."""

    async def fetch(client: str) -> str:
        get, close = await FACTORIES[client](1)
        try:
            return await get(url)
        finally:
            await close()

    bad: list[str] = []
    want = expected.decode()
    for client in clients:
        try:
            with asyncio.Runner() as runner:
                got = runner.run(asyncio.wait_for(fetch(client), 30))
        except Exception as exc:
            print(f"  {client}: body check failed: {type(exc).__name__}: {exc}")
            bad.append(client)
            continue
        if got != want:
            print(f"  {client}: body differs ({len(got)} chars, expected {len(want)})")
            bad.append(client)
    return bad


# --- report --------------------------------------------------------------------------------------


def print_table(results: list[Result]) -> None:
    base = {(r.loop, r.mode): r.rps for r in results if r.client == "aiohttp" and not r.error}
    header = f"{'loop':<8} {'mode':<11} {'client':<8} {'requests':>8} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'vs aiohttp':>10}"
    print(header)
    print("-" * len(header))
    previous: tuple[str, str] | None = None
    for r in results:
        if previous is not None and previous != (r.loop, r.mode):
            print()
        previous = (r.loop, r.mode)
        if r.error:
            print(f"{r.loop:<8} {r.mode:<11} {r.client:<8} {r.requests:>8}  {r.error}")
            continue
        ref = base.get((r.loop, r.mode))
        ratio = f"{r.rps / ref:.2f}x" if ref else "-"
        print(
            f"{r.loop:<8} {r.mode:<11} {r.client:<8} {r.requests:>8} {r.rps:>9.0f} {r.p50_ms:>8.3f} {r.p99_ms:>8.3f} {ratio:>10}"
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help="a short run (fewer requests)")
    parser.add_argument("--sequential", type=int, default=None, help="requests in sequential mode (default 2000)")
    parser.add_argument("--concurrent", type=int, default=None, help="requests in concurrent mode (default 20000)")
    parser.add_argument("--concurrency", type=int, default=64, help="requests in flight in concurrent mode")
    parser.add_argument("--warmup", type=int, default=None, help="warm-up requests per measurement (default 200)")
    parser.add_argument("--clients", default=",".join(CLIENT_NAMES), help="comma-separated subset of " + ",".join(CLIENT_NAMES))
    parser.add_argument("--loops", default=",".join(LOOP_NAMES), help="comma-separated subset of " + ",".join(LOOP_NAMES))
    args = parser.parse_args()

    n_seq = args.sequential if args.sequential is not None else (300 if args.quick else 2000)
    n_conc = args.concurrent if args.concurrent is not None else (3000 if args.quick else 20000)
    warmup = args.warmup if args.warmup is not None else (100 if args.quick else 200)
    concurrency = max(1, args.concurrency)
    if n_seq < 1 or n_conc < 1 or warmup < 0:
        parser.error("request counts must be positive")
    clients = [c for c in args.clients.split(",") if c]
    loops = [name for name in args.loops.split(",") if name]
    for c in clients:
        if c not in FACTORIES:
            parser.error(f"unknown client {c!r}")
    for name in loops:
        if name not in LOOP_NAMES:
            parser.error(f"unknown loop {name!r}")
    # The warm-up of the concurrent mode should open every connection.
    warmup_conc = max(warmup, 4 * concurrency)

    import aiohttp
    import httpx

    try:
        import uvloop

        uvloop_version = importlib.metadata.version("uvloop")
        del uvloop
    except ImportError:
        uvloop_version = "missing"
        loops = [name for name in loops if name != "uvloop"]
    try:
        import quorvex
        import quorvex.http

        quorvex.http.Client  # noqa: B018 - fails early if the HTTP client is missing
        quorvex_version = quorvex.__version__
    except (ImportError, AttributeError) as exc:
        quorvex_version = f"unavailable ({exc})"
        clients = [c for c in clients if c != "quorvex"]

    body, route = _server_constants()
    server = Server()
    try:
        server.start()
        url = f"http://127.0.0.1:{server.port}{route}"
        print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; server: aiohttp at {url} (separate process)")
        print(
            f"quorvex {quorvex_version}, aiohttp {aiohttp.__version__}, httpx {httpx.__version__}, uvloop {uvloop_version}"
        )
        print(
            f"body {len(body)} bytes; sequential {n_seq} requests, concurrent {n_conc} requests "
            f"with {concurrency} in flight; warm-up {warmup} (sequential) / {warmup_conc} (concurrent)"
        )
        bad = check_bodies(url, body, clients)
        print("bodies: equal across clients" if not bad else f"bodies: check failed for {', '.join(bad)}")

        results: list[Result] = []
        for loop_name in loops:
            for mode, n, w in (("sequential", n_seq, warmup), ("concurrent", n_conc, warmup_conc)):
                for client in clients:
                    r = run_one(loop_name, client, mode, url, n, w, concurrency)
                    results.append(r)
                    status = r.error or f"{r.rps:.0f} req/s"
                    print(f"  done: {loop_name} {mode} {client}: {status}", file=sys.stderr, flush=True)
        print()
        print_table(results)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
