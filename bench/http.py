"""Speed of the quorvex HTTP client against aiohttp, httpx and curl_cffi, in the same run.

Run: .venv/bin/python bench/http.py [--quick] [--server nginx|aiohttp] [--sizes 1k,64k] [--repeats N]

The server runs in a separate process and is not the bottleneck: nginx (Debian's, one worker,
keep-alive without a request limit, the bodies served from memory-cached files) by default, or the
aiohttp server of bench/_http_server.py. It serves about 1 KB of JSON and, for the large-body
rows, about 64 KB. Each client then makes a fixed number of GET requests, under asyncio's default
event loop and under uvloop, in two modes:

- sequential: one request in flight at a time;
- concurrent: 64 requests in flight (64 worker coroutines draining a shared counter).

Each measurement uses one client (or session), warmed up first with the same mode, and reads the body
as text. The table shows requests per second, the median and 99th percentile latency in
milliseconds, the client's CPU time per request in microseconds (every thread of the client process,
user and system), and the ratio of requests per second to aiohttp's in the same row group (above 1
means faster than aiohttp). Each measurement runs several times with the clients taking turns, and
a row shows the run of median requests per second. Compare within one run only.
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
import shutil  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from typing import Any, Awaitable, Callable  # noqa: E402

SERVER_SCRIPT = os.path.join(_HERE, "_http_server.py")
CLIENT_NAMES = ("quorvex", "aiohttp", "httpx", "curl_cffi")
LOOP_NAMES = ("asyncio", "uvloop")
MEASURE_TIMEOUT_S = 180.0  # a single measurement that takes longer is reported as timed out


def _server_constants() -> tuple[bytes, str]:
    """BODY and ROUTE of the server script, read by running it as a plain module (it does not serve then)."""
    names: dict[str, Any] = runpy.run_path(SERVER_SCRIPT, run_name="_quorvex_bench_http_server")
    return names["BODY"], names["ROUTE"]


def large_body(small: bytes, size: int) -> bytes:
    """A JSON array of copies of the small body, about `size` bytes long."""
    count = max(1, size // (len(small) + 1))
    return b"[" + b",".join([small] * count) + b"]"


class NginxServer:
    """nginx in a child process serving each body at its own path; stopped by close()."""

    def __init__(self, bodies: dict[str, bytes]) -> None:
        self.bodies = bodies
        self.proc: subprocess.Popen[bytes] | None = None
        self.port = 0
        self.dir = tempfile.mkdtemp(prefix="quorvex-bench-nginx-")

    @staticmethod
    def available() -> str | None:
        for candidate in (shutil.which("nginx"), "/usr/sbin/nginx"):
            if candidate and os.access(candidate, os.X_OK):
                return candidate
        return None

    def start(self, timeout_s: float = 10.0) -> None:
        binary = self.available()
        if binary is None:
            raise RuntimeError("nginx not found (apt-get install nginx)")
        root = os.path.join(self.dir, "www")
        os.makedirs(root)
        os.chmod(self.dir, 0o755)  # nginx's worker drops root and must read the files
        for path, body in self.bodies.items():
            with open(os.path.join(root, path.lstrip("/")), "wb") as f:
                f.write(body)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {self.dir}/tmp;
    proxy_temp_path {self.dir}/tmp;
    fastcgi_temp_path {self.dir}/tmp;
    uwsgi_temp_path {self.dir}/tmp;
    scgi_temp_path {self.dir}/tmp;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    open_file_cache max=16;
    sendfile on;
    tcp_nodelay on;
    default_type application/json;
    charset utf-8;
    charset_types application/json;
    server {{
        listen 127.0.0.1:{self.port} backlog=1024;
        root {root};
    }}
}}
""")
        self.proc = subprocess.Popen([binary, "-c", conf, "-p", self.dir], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start") from None
                time.sleep(0.05)

    def close(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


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


async def make_curl_cffi(concurrency: int) -> tuple[Get, Callable[[], Awaitable[None]]]:
    from curl_cffi.requests import AsyncSession

    session = AsyncSession(max_clients=max(10, concurrency))

    async def get(url: str) -> str:
        return (await session.get(url)).text

    return get, session.close


FACTORIES: dict[str, Factory] = {
    "quorvex": make_quorvex,
    "aiohttp": make_aiohttp,
    "httpx": make_httpx,
    "curl_cffi": make_curl_cffi,
}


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
    size: str
    client: str
    requests: int
    cpu_us: float = 0.0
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


def median_run(runs: list[Result]) -> Result:
    """The run of median requests per second (the lower middle for an even count); a failed run, if any."""
    failed = [r for r in runs if r.error]
    if failed:
        return failed[0]
    return sorted(runs, key=lambda r: r.rps)[(len(runs) - 1) // 2]


def percentile(sorted_values: list[int], q: float) -> float:
    index = min(len(sorted_values) - 1, max(0, round(q * len(sorted_values) + 0.5) - 1))
    return sorted_values[index] / 1e6


async def measure(client: str, mode: str, url: str, n: int, warmup: int, concurrency: int) -> tuple[float, float, float, float]:
    get, close = await FACTORIES[client](concurrency)
    try:
        scratch = [0] * max(warmup, 1)
        if mode == "sequential":
            await run_sequential(get, url, warmup, scratch)
        else:
            await run_concurrent(get, url, warmup, concurrency, scratch)
        latencies = [0] * n
        gc.collect()
        # process_time counts every thread of this process: a client's native threads too.
        cpu0 = time.process_time()
        t0 = time.perf_counter()
        if mode == "sequential":
            await run_sequential(get, url, n, latencies)
        else:
            await run_concurrent(get, url, n, concurrency, latencies)
        elapsed = time.perf_counter() - t0
        cpu = time.process_time() - cpu0
    finally:
        await close()
    latencies.sort()
    return n / elapsed, percentile(latencies, 0.50), percentile(latencies, 0.99), cpu / n * 1e6


def run_one(loop_name: str, client: str, mode: str, size: str, url: str, n: int, warmup: int, concurrency: int) -> Result:
    result = Result(loop_name, mode, size, client, n)
    try:
        with asyncio.Runner(loop_factory=lambda: new_loop(loop_name)) as runner:
            coro = measure(client, mode, url, n, warmup, concurrency)
            rps, p50, p99, cpu_us = runner.run(asyncio.wait_for(coro, MEASURE_TIMEOUT_S))
        result.rps, result.p50_ms, result.p99_ms, result.cpu_us = rps, p50, p99, cpu_us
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
    base = {(r.loop, r.mode, r.size): r.rps for r in results if r.client == "aiohttp" and not r.error}
    header = (f"{'loop':<8} {'mode':<11} {'body':<5} {'client':<10} {'requests':>8} {'req/s':>9} {'p50 ms':>8} "
              f"{'p99 ms':>8} {'CPU us/req':>10} {'vs aiohttp':>10}")
    print(header)
    print("-" * len(header))
    previous: tuple[str, str, str] | None = None
    for r in results:
        group = (r.loop, r.mode, r.size)
        if previous is not None and previous != group:
            print()
        previous = group
        if r.error:
            print(f"{r.loop:<8} {r.mode:<11} {r.size:<5} {r.client:<10} {r.requests:>8}  {r.error}")
            continue
        ref = base.get(group)
        ratio = f"{r.rps / ref:.2f}x" if ref else "-"
        print(
            f"{r.loop:<8} {r.mode:<11} {r.size:<5} {r.client:<10} {r.requests:>8} {r.rps:>9.0f} {r.p50_ms:>8.3f} "
            f"{r.p99_ms:>8.3f} {r.cpu_us:>10.1f} {ratio:>10}"
        )


SIZES = {"1k": 0, "64k": 64 * 1024}  # 0: the server script's own body, about 1 KB


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help="a short run (fewer requests)")
    parser.add_argument("--sequential", type=int, default=None, help="requests in sequential mode (default 2000)")
    parser.add_argument("--concurrent", type=int, default=None, help="requests in concurrent mode (default 20000)")
    parser.add_argument("--concurrency", type=int, default=64, help="requests in flight in concurrent mode")
    parser.add_argument("--warmup", type=int, default=None, help="warm-up requests per measurement (default 200)")
    parser.add_argument("--clients", default=",".join(CLIENT_NAMES), help="comma-separated subset of " + ",".join(CLIENT_NAMES))
    parser.add_argument("--loops", default=",".join(LOOP_NAMES), help="comma-separated subset of " + ",".join(LOOP_NAMES))
    parser.add_argument("--server", choices=("nginx", "aiohttp"), default="nginx",
                        help="the server process (aiohttp serves only the 1 KB body)")
    parser.add_argument("--sizes", default="1k,64k", help="comma-separated subset of " + ",".join(SIZES))
    parser.add_argument("--repeats", type=int, default=None,
                        help="runs of each measurement; the table shows the run of median req/s (default 3, quick 1)")
    args = parser.parse_args()

    n_seq = args.sequential if args.sequential is not None else (300 if args.quick else 2000)
    n_conc = args.concurrent if args.concurrent is not None else (3000 if args.quick else 20000)
    warmup = args.warmup if args.warmup is not None else (100 if args.quick else 200)
    concurrency = max(1, args.concurrency)
    repeats = args.repeats if args.repeats is not None else (1 if args.quick else 3)
    if n_seq < 1 or n_conc < 1 or warmup < 0 or repeats < 1:
        parser.error("request counts and repeats must be positive")
    clients = [c for c in args.clients.split(",") if c]
    loops = [name for name in args.loops.split(",") if name]
    sizes = [size for size in args.sizes.split(",") if size]
    for c in clients:
        if c not in FACTORIES:
            parser.error(f"unknown client {c!r}")
    for name in loops:
        if name not in LOOP_NAMES:
            parser.error(f"unknown loop {name!r}")
    for size in sizes:
        if size not in SIZES:
            parser.error(f"unknown size {size!r}")
    # The warm-up of the concurrent mode should open every connection.
    warmup_conc = max(warmup, 4 * concurrency)

    versions = []
    for c in clients:
        try:
            module = "quorvex" if c == "quorvex" else c
            __import__(module)
            versions.append(f"{c} {importlib.metadata.version(module)}")
        except ImportError as exc:
            print(f"  {c}: unavailable ({exc}); left out")
            clients = [x for x in clients if x != c]
    try:
        import uvloop

        versions.append(f"uvloop {importlib.metadata.version('uvloop')}")
        del uvloop
    except ImportError:
        loops = [name for name in loops if name != "uvloop"]

    small, route = _server_constants()
    bodies = {f"/{size}.json": (large_body(small, SIZES[size]) if SIZES[size] else small) for size in sizes}
    server: NginxServer | Server
    if args.server == "nginx" and NginxServer.available():
        server = NginxServer(bodies)
        paths = {size: f"/{size}.json" for size in sizes}
    else:
        if args.server == "nginx":
            print("nginx not found: using the aiohttp server (apt-get install nginx for the real comparison)")
        server = Server()
        sizes = ["1k"]
        bodies = {route: small}
        paths = {"1k": route}
    try:
        server.start()
        name = "nginx (1 worker)" if isinstance(server, NginxServer) else "aiohttp"
        print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; server: {name} on 127.0.0.1:{server.port} (separate process)")
        print(", ".join(versions))
        print(
            f"sequential {n_seq} requests, concurrent {n_conc} requests with {concurrency} in flight; "
            f"warm-up {warmup} (sequential) / {warmup_conc} (concurrent); each row is the median of {repeats} run(s)"
        )

        results: list[Result] = []
        for size in sizes:
            url = f"http://127.0.0.1:{server.port}{paths[size]}"
            body = bodies[paths[size]]
            bad = check_bodies(url, body, clients)
            print(f"body {size} ({len(body)} bytes): " + ("equal across clients" if not bad else f"check failed for {', '.join(bad)}; left out"))
            for loop_name in loops:
                for mode, n, w in (("sequential", n_seq, warmup), ("concurrent", n_conc, warmup_conc)):
                    # The clients take turns, so that a slow spell of the machine falls on all of them.
                    runs: dict[str, list[Result]] = {c: [] for c in clients if c not in bad}
                    for _ in range(repeats):
                        for client, done in runs.items():
                            r = run_one(loop_name, client, mode, size, url, n, w, concurrency)
                            done.append(r)
                            status = r.error or f"{r.rps:.0f} req/s, {r.cpu_us:.1f} us CPU/req"
                            print(f"  done: {size} {loop_name} {mode} {client}: {status}", file=sys.stderr, flush=True)
                    results.extend(median_run(done) for done in runs.values())
        print()
        print_table(results)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
