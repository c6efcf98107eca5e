"""Speed of quorvex.event WebSocket streams against websockets, aiohttp and picows, in the same run.

Run: .venv/bin/python bench/ws.py [--quick] [--clients quorvex,picows] [--loops asyncio] [--workloads push,echo]

The server is bench/ws_server.cpp (Boost.Beast, one thread per connection, pushed frames written
raw in batches of 128), built on first use with CMake into build/bench. It runs in a separate
process; its ceiling is measured first with a raw socket client that only counts bytes (push) or
bounces one prebuilt frame (echo), so a client near that figure is held back by the server.

Workloads, each client under asyncio's default loop and under uvloop:
- push: the server writes ~330-byte Bybit-style kline messages (12 fields, one of them the send time
  in ns) as fast as the socket takes them; messages per second delivered into the body of an
  `async for` as dicts (picows: into its listener's on_ws_frame, its own API), and the client's CPU
  time per message (time.process_time: every thread of the process, user and system);
- latency: the same messages paced at --rate per second; p50/p99 of receive time minus send time;
- echo: a 256-byte JSON message sent and its echo awaited and decoded, one in flight; CPU time per
  round trip (for latency: per paced message, the whole run, where waking up is most of it);
- idle: RSS growth per stream with --streams streams open in one fresh process, each with a read pending.

The column sw/msg counts the client's context switches (voluntary and not, every thread) per message
or round trip: each one is a thread that went to sleep and had to be woken, which is what paced
messages and round trips wait on.

Clients: quorvex (quorvex.event.ws_stream), websockets + json, aiohttp + orjson, picows + orjson.
Figures are medians of --repeat runs (idle: one run). Ratios compare with picows + orjson and websockets + json in the
same loop of the same run; compare within one run only.
"""

from __future__ import annotations

import os
import sys

# bench/ holds a module named http.py: drop this directory from the import path so that the standard
# library's http package (used by aiohttp and websockets) is the one imported.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import asyncio  # noqa: E402
import base64  # noqa: E402
import gc  # noqa: E402
import importlib.metadata  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from typing import Any, Awaitable, Callable  # noqa: E402

HERE = _HERE
ROOT = os.path.dirname(HERE)
BUILD_DIR = os.path.join(ROOT, "build", "bench")
SERVER_SOURCE = os.path.join(HERE, "ws_server.cpp")
SERVER_BINARY = os.path.join(BUILD_DIR, "bench", "bench_ws_server")

CLIENT_NAMES = ("quorvex", "websockets", "aiohttp", "picows")
LABELS = {"quorvex": "quorvex", "websockets": "websockets+json", "aiohttp": "aiohttp+orjson", "picows": "picows+orjson"}
LOOP_NAMES = ("asyncio", "uvloop")
WORKLOADS = ("push", "latency", "echo", "idle")
MEASURE_TIMEOUT_S = 120.0
HEARTBEAT_S = 3600  # no heartbeat during a measurement

# 256 bytes of JSON: the echo payload (quorvex decodes every message, so all clients decode it).
_ECHO_HEAD = '{"op":"echo","id":12345,"pad":"'
ECHO_TEXT = _ECHO_HEAD + "x" * (256 - len(_ECHO_HEAD) - 2) + '"}'
assert len(ECHO_TEXT) == 256


# --- the server process --------------------------------------------------------------------------


def build_server() -> str:
    """Configures and builds bench_ws_server into build/bench unless it is newer than its source."""
    if os.path.exists(SERVER_BINARY) and os.path.getmtime(SERVER_BINARY) >= os.path.getmtime(SERVER_SOURCE):
        return SERVER_BINARY
    tools = os.path.dirname(sys.executable)
    cmake = shutil.which("cmake", path=tools) or shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake not found (pip install cmake)")
    print("building the benchmark server (once) ...", file=sys.stderr, flush=True)
    configure = [cmake, "-S", ROOT, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release", "-DQUORVEX_BUILD_BENCH=ON",
                 "-DQUORVEX_BUILD_PYTHON=OFF"]
    if shutil.which("ninja", path=tools) or shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", BUILD_DIR, "-j2", "--target", "bench_ws_server"], check=True,
                   stdout=subprocess.DEVNULL)
    return SERVER_BINARY


class Server:
    """bench_ws_server in a child process; stopped by close() (it exits when its stdin closes)."""

    def __init__(self, binary: str) -> None:
        self.binary = binary
        self.proc: subprocess.Popen[bytes] | None = None
        self.port = 0

    def start(self, timeout_s: float = 10.0) -> None:
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout is not None
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout_s)
        line = self.proc.stdout.readline() if ready else b""
        words = line.split()
        if len(words) != 2 or words[0] != b"PORT":
            raise RuntimeError(f"the benchmark server did not start: {line!r}")
        self.port = int(words[1])

    def url(self, path: str) -> str:
        return f"ws://127.0.0.1:{self.port}{path}"

    def close(self) -> None:
        proc, self.proc = self.proc, None
        if proc is None:
            return
        try:
            if proc.stdin is not None:
                proc.stdin.close()
            proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
        if proc.stdout is not None:
            proc.stdout.close()


# --- the server's ceiling: a raw client that does no WebSocket work ---------------------------------


def raw_handshake(port: int, path: str) -> tuple[socket.socket, bytes]:
    """A connected socket past the opening handshake, and the frame bytes that came with the reply."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("handshake failed")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"unexpected handshake reply {head[:40]!r}")
    return sock, head.split(b"\r\n\r\n", 1)[1]


def recv_exactly(sock: socket.socket, view: memoryview, size: int) -> None:
    got = 0
    while got < size:
        n = sock.recv_into(view[got:size])
        if n == 0:
            raise RuntimeError("server closed")
        got += n


def raw_push_ceiling(port: int, n: int) -> tuple[float, int]:
    """Frames per second the server pushes to a reader that only counts bytes, and the frame size."""
    sock, early = raw_handshake(port, f"/push?n={n}")
    with sock:
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while len(early) < 4:
            early += sock.recv(4096)
        assert early[0] == 0x81 and early[1] == 126, "expected text frames with a 16-bit length"
        frame = 4 + int.from_bytes(early[2:4], "big")
        t0 = time.perf_counter()
        left = n * frame - len(early)
        while left > 0:
            got = sock.recv_into(view[: min(len(buf), left)])
            if got == 0:
                raise RuntimeError("server closed")
            left -= got
        return n / (time.perf_counter() - t0), frame


def raw_echo_ceiling(port: int, n: int) -> float:
    """Round trips per second with one prebuilt masked frame (zero mask key) in flight."""
    payload = ECHO_TEXT.encode()
    frame = bytes([0x81, 0x80 | 126]) + len(payload).to_bytes(2, "big") + b"\0\0\0\0" + payload
    reply = 4 + len(payload)
    sock, _ = raw_handshake(port, "/echo")
    with sock:
        view = memoryview(bytearray(reply))
        t0 = time.perf_counter()
        for _ in range(n):
            sock.sendall(frame)
            recv_exactly(sock, view, reply)
        return n / (time.perf_counter() - t0)


# --- the clients ---------------------------------------------------------------------------------
#
# Each client provides four coroutines with the same contract:
#   push(url, warmup, n)   -> (messages/s, CPU us/message) over the n messages after the first `warmup`
#   latency(url, n)        -> list of n latencies in ns (receive time minus the message's send_ns)
#   echo(url, warmup, n)   -> (round trips/s, CPU us/round trip) over n round trips after `warmup`
#   open_idle(url)         -> an object holding one open stream with a read pending, and an async closer


def context_switches() -> int:
    """Context switches so far, voluntary and not, summed over every thread of this process."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return total


class Meter:
    """Counts messages; starts the clocks after the warm-up and stops them after the last message."""

    __slots__ = ("count", "start_at", "total", "t0", "cpu0", "switches0", "rate", "cpu_us", "switches")

    def __init__(self, warmup: int, n: int) -> None:
        self.count = 0
        self.start_at = warmup
        self.total = warmup + n
        self.t0 = self.cpu0 = self.rate = self.cpu_us = self.switches = 0.0
        self.switches0 = 0
        if warmup == 0:
            self.start()

    def start(self) -> None:
        gc.collect()
        self.switches0 = context_switches()
        self.cpu0 = time.process_time()
        self.t0 = time.perf_counter()

    def tick(self) -> bool:
        """Counts one message; True once the last one arrived."""
        self.count = count = self.count + 1
        if count == self.start_at:
            self.start()
        elif count == self.total:
            elapsed = time.perf_counter() - self.t0
            n = self.total - self.start_at
            self.rate = n / elapsed
            self.cpu_us = (time.process_time() - self.cpu0) / n * 1e6
            self.switches = (context_switches() - self.switches0) / n
            return True
        return False


class QuorvexClient:
    """The client object ws_stream calls back: nothing to subscribe to, no heartbeat work."""

    async def on_connected(self, sender: Any) -> None:
        return None

    async def heartbeat(self, sender: Any) -> None:
        return None


async def quorvex_open(url: str) -> tuple[Any, Any]:
    import quorvex.event

    return await quorvex.event.ws_stream(url, HEARTBEAT_S, QuorvexClient())


async def quorvex_push(url: str, warmup: int, n: int) -> Meter:
    _sender, stream = await quorvex_open(url)
    meter = Meter(warmup, n)
    async for msg in stream:
        msg["send_ns"]
        if meter.tick():
            break
    return meter


async def quorvex_latency(url: str, n: int) -> list[int]:
    _sender, stream = await quorvex_open(url)
    clock = time.time_ns
    out: list[int] = []
    async for msg in stream:
        out.append(clock() - msg["send_ns"])
        if len(out) == n:
            break
    return out


async def quorvex_echo(url: str, warmup: int, n: int) -> Meter:
    sender, stream = await quorvex_open(url)
    meter = Meter(warmup, n)
    while True:
        await sender.send(ECHO_TEXT)
        await stream.__anext__()
        if meter.tick():
            return meter


async def quorvex_idle(url: str) -> tuple[Any, Callable[[], Awaitable[None]]]:
    sender, stream = await quorvex_open(url)
    reader = asyncio.ensure_future(stream.__anext__())

    async def close() -> None:
        reader.cancel()
        await asyncio.gather(reader, return_exceptions=True)

    return (sender, stream, reader), close


def websockets_connect(url: str) -> Any:
    from websockets.asyncio.client import connect

    return connect(url, compression=None, max_size=None, ping_interval=None)


async def websockets_push(url: str, warmup: int, n: int) -> Meter:
    loads = json.loads
    async with websockets_connect(url) as ws:
        meter = Meter(warmup, n)
        async for raw in ws:
            msg = loads(raw)
            msg["send_ns"]
            if meter.tick():
                break
    return meter


async def websockets_latency(url: str, n: int) -> list[int]:
    loads, clock = json.loads, time.time_ns
    out: list[int] = []
    async with websockets_connect(url) as ws:
        async for raw in ws:
            out.append(clock() - loads(raw)["send_ns"])
            if len(out) == n:
                break
    return out


async def websockets_echo(url: str, warmup: int, n: int) -> Meter:
    loads = json.loads
    async with websockets_connect(url) as ws:
        meter = Meter(warmup, n)
        while True:
            await ws.send(ECHO_TEXT)
            loads(await ws.recv())
            if meter.tick():
                return meter


async def websockets_idle(url: str) -> tuple[Any, Callable[[], Awaitable[None]]]:
    ws = await websockets_connect(url)
    reader = asyncio.ensure_future(ws.recv())

    async def close() -> None:
        reader.cancel()
        await asyncio.gather(reader, return_exceptions=True)
        await ws.close()

    return (ws, reader), close


async def aiohttp_session() -> Any:
    import aiohttp

    return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))


async def aiohttp_connect(session: Any, url: str) -> Any:
    return await session.ws_connect(url, autoping=True, compress=0, max_msg_size=0)


async def aiohttp_push(url: str, warmup: int, n: int) -> Meter:
    import orjson

    loads = orjson.loads
    async with await aiohttp_session() as session:
        ws = await aiohttp_connect(session, url)
        meter = Meter(warmup, n)
        async for m in ws:
            msg = loads(m.data)
            msg["send_ns"]
            if meter.tick():
                break
        await ws.close()
    return meter


async def aiohttp_latency(url: str, n: int) -> list[int]:
    import orjson

    loads, clock = orjson.loads, time.time_ns
    out: list[int] = []
    async with await aiohttp_session() as session:
        ws = await aiohttp_connect(session, url)
        async for m in ws:
            out.append(clock() - loads(m.data)["send_ns"])
            if len(out) == n:
                break
        await ws.close()
    return out


async def aiohttp_echo(url: str, warmup: int, n: int) -> Meter:
    import orjson

    loads = orjson.loads
    async with await aiohttp_session() as session:
        ws = await aiohttp_connect(session, url)
        meter = Meter(warmup, n)
        while True:
            await ws.send_str(ECHO_TEXT)
            loads((await ws.receive()).data)
            if meter.tick():
                await ws.close()
                return meter


_AIOHTTP_IDLE_SESSION: list[Any] = []


async def aiohttp_idle(url: str) -> tuple[Any, Callable[[], Awaitable[None]]]:
    # One session for all idle streams, as an application would hold them.
    if not _AIOHTTP_IDLE_SESSION:
        _AIOHTTP_IDLE_SESSION.append(await aiohttp_session())
    ws = await aiohttp_connect(_AIOHTTP_IDLE_SESSION[0], url)
    reader = asyncio.ensure_future(ws.receive())

    async def close() -> None:
        reader.cancel()
        await asyncio.gather(reader, return_exceptions=True)
        await ws.close()

    return (ws, reader), close


def picows_listener(on_text: Callable[[Any], None]) -> Any:
    """A picows listener that hands each text frame's payload to on_text, in its callback."""
    from picows import WSListener, WSMsgType

    text = WSMsgType.TEXT

    class Listener(WSListener):  # type: ignore[misc]
        def on_ws_frame(self, transport: Any, frame: Any) -> None:
            if frame.msg_type == text:
                on_text(frame.get_payload_as_memoryview())

    return Listener()


async def picows_push(url: str, warmup: int, n: int) -> Meter:
    import orjson
    from picows import ws_connect

    loads = orjson.loads
    done = asyncio.get_running_loop().create_future()
    meter = Meter(warmup, n)

    def on_text(payload: Any) -> None:
        msg = loads(payload)
        msg["send_ns"]
        if meter.tick() and not done.done():
            done.set_result(None)

    transport, _ = await ws_connect(lambda: picows_listener(on_text), url)
    await done
    transport.disconnect()
    return meter


async def picows_latency(url: str, n: int) -> list[int]:
    import orjson
    from picows import ws_connect

    loads, clock = orjson.loads, time.time_ns
    done = asyncio.get_running_loop().create_future()
    out: list[int] = []

    def on_text(payload: Any) -> None:
        if len(out) < n:
            out.append(clock() - loads(payload)["send_ns"])
            if len(out) == n:
                done.set_result(None)

    transport, _ = await ws_connect(lambda: picows_listener(on_text), url)
    await done
    transport.disconnect()
    return out


async def picows_echo(url: str, warmup: int, n: int) -> Meter:
    import orjson
    from picows import WSMsgType, ws_connect

    loads = orjson.loads
    loop = asyncio.get_running_loop()
    pending: list[asyncio.Future[Any]] = []

    def on_text(payload: Any) -> None:
        pending.pop().set_result(loads(payload))

    transport, _ = await ws_connect(lambda: picows_listener(on_text), url)
    payload = ECHO_TEXT.encode()
    meter = Meter(warmup, n)
    while True:
        reply = loop.create_future()
        pending.append(reply)
        transport.send(WSMsgType.TEXT, payload)
        await reply
        if meter.tick():
            transport.disconnect()
            return meter


async def picows_idle(url: str) -> tuple[Any, Callable[[], Awaitable[None]]]:
    from picows import ws_connect

    # picows reads in its protocol callbacks: an open transport is already a pending read.
    transport, listener = await ws_connect(lambda: picows_listener(lambda _payload: None), url)

    async def close() -> None:
        transport.disconnect()

    return (transport, listener), close


@dataclass
class ClientImpl:
    push: Callable[[str, int, int], Awaitable[Meter]]
    latency: Callable[[str, int], Awaitable[list[int]]]
    echo: Callable[[str, int, int], Awaitable[Meter]]
    open_idle: Callable[[str], Awaitable[tuple[Any, Callable[[], Awaitable[None]]]]]


CLIENTS = {
    "quorvex": ClientImpl(quorvex_push, quorvex_latency, quorvex_echo, quorvex_idle),
    "websockets": ClientImpl(websockets_push, websockets_latency, websockets_echo, websockets_idle),
    "aiohttp": ClientImpl(aiohttp_push, aiohttp_latency, aiohttp_echo, aiohttp_idle),
    "picows": ClientImpl(picows_push, picows_latency, picows_echo, picows_idle),
}


def new_loop(name: str) -> asyncio.AbstractEventLoop:
    if name == "uvloop":
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run_in_loop(loop_name: str, coro: Awaitable[Any]) -> Any:
    with asyncio.Runner(loop_factory=lambda: new_loop(loop_name)) as runner:
        return runner.run(asyncio.wait_for(coro, MEASURE_TIMEOUT_S))


# --- idle streams: measured in a fresh process each ----------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def idle_measure(client: str, url: str, count: int) -> float:
    """RSS growth per stream while `count` streams are open, after a few warm-up streams."""
    impl = CLIENTS[client]
    closers: list[Callable[[], Awaitable[None]]] = []
    held: list[Any] = []

    async def open_many(k: int) -> None:
        batch = 50  # connections opened at once; the server's backlog is far larger
        for i in range(0, k, batch):
            for handle, close in await asyncio.gather(*(impl.open_idle(url) for _ in range(min(batch, k - i)))):
                held.append(handle)
                closers.append(close)

    await open_many(8)  # a client's one-time costs (threads, buffers, imports) are not per stream
    await asyncio.sleep(0.2)
    gc.collect()
    before = rss_bytes()
    await open_many(count)
    await asyncio.sleep(0.5)
    gc.collect()
    after = rss_bytes()
    await asyncio.gather(*(close() for close in closers), return_exceptions=True)
    if _AIOHTTP_IDLE_SESSION:
        await _AIOHTTP_IDLE_SESSION.pop().close()
    return (after - before) / count


def idle_child(client: str, loop_name: str, url: str, count: int) -> None:
    per_stream = run_in_loop(loop_name, idle_measure(client, url, count))
    print(f"IDLE {per_stream:.0f}", flush=True)


def raise_fd_limit(need: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, need))
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def run_idle(client: str, loop_name: str, url: str, count: int) -> float:
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--idle-child", client, loop_name, url, str(count)],
                          capture_output=True, text=True, timeout=MEASURE_TIMEOUT_S)
    for line in proc.stdout.splitlines():
        if line.startswith("IDLE "):
            return float(line.split()[1])
    tail = (proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"])[-1]
    raise RuntimeError(tail[:100])


# --- measuring -----------------------------------------------------------------------------------


@dataclass
class Result:
    workload: str
    loop: str
    client: str
    value: float = 0.0  # msg/s, round trips/s, p50 us, or KiB per stream
    cpu_us: float = 0.0
    p99_us: float = 0.0
    switches: float = 0.0
    runs: list[float] = field(default_factory=list)
    error: str = ""


def percentile_us(sorted_ns: list[int], q: float) -> float:
    index = min(len(sorted_ns) - 1, max(0, round(q * len(sorted_ns) + 0.5) - 1))
    return sorted_ns[index] / 1e3


@dataclass
class Run:
    value: float  # msg/s, round trips/s, p50 us, or KiB per stream
    cpu_us: float = 0.0
    p99_us: float = 0.0
    switches: float = 0.0  # context switches per message, every thread of the client


def measure_once(workload: str, loop_name: str, client: str, server: Server, args: argparse.Namespace) -> Run:
    impl = CLIENTS[client]
    if workload == "push":
        url = server.url(f"/push?n={args.warmup + args.push}")
        meter = run_in_loop(loop_name, impl.push(url, args.warmup, args.push))
        return Run(meter.rate, meter.cpu_us, switches=meter.switches)
    if workload == "latency":
        n = args.latency
        # The whole run, connecting included: small against n paced messages.
        cpu0, switches0 = time.process_time(), context_switches()
        lat = run_in_loop(loop_name, impl.latency(server.url(f"/pace?n={n}&rate={args.rate}"), n))
        cpu_us = (time.process_time() - cpu0) / n * 1e6
        switches = (context_switches() - switches0) / n
        lat = sorted(lat[n // 10:])  # the first tenth warms up
        return Run(percentile_us(lat, 0.50), cpu_us, percentile_us(lat, 0.99), switches)
    if workload == "echo":
        meter = run_in_loop(loop_name, impl.echo(server.url("/echo"), max(1, args.warmup // 10), args.echo))
        return Run(meter.rate, meter.cpu_us, switches=meter.switches)
    return Run(run_idle(client, loop_name, server.url("/idle"), args.streams) / 1024)


def measure(workload: str, loop_name: str, clients: list[str], server: Server, args: argparse.Namespace) -> list[Result]:
    """Every client's figure for one workload and loop: the medians of the runs, which take turns
    between the clients so that a busy moment of the shared machine does not land on one client only."""
    results = {client: Result(workload, loop_name, client) for client in clients}
    runs: dict[str, list[Run]] = {client: [] for client in clients}
    repeat = args.repeat if workload != "idle" else 1
    for _ in range(repeat):
        for client in clients:
            r = results[client]
            if r.error:
                continue
            try:
                runs[client].append(measure_once(workload, loop_name, client, server, args))
            except (asyncio.TimeoutError, TimeoutError, subprocess.TimeoutExpired):
                r.error = f"timed out after {MEASURE_TIMEOUT_S:.0f} s"
            except Exception as exc:  # one failing client must not hide the others
                r.error = f"{type(exc).__name__}: {exc}"[:100]
    for client, r in results.items():
        if not r.error:
            r.runs = [run.value for run in runs[client]]
            r.value = statistics.median(r.runs)
            r.cpu_us = statistics.median(run.cpu_us for run in runs[client])
            r.p99_us = statistics.median(run.p99_us for run in runs[client])
            r.switches = statistics.median(run.switches for run in runs[client])
        shown = f" (runs {', '.join(f'{x:,.0f}' for x in r.runs)})" if len(r.runs) > 1 else ""
        status = r.error or f"{r.value:,.1f} {UNITS[workload]}{shown}"
        print(f"  done: {workload} {loop_name} {client}: {status}", file=sys.stderr, flush=True)
    return list(results.values())


# --- report --------------------------------------------------------------------------------------

UNITS = {"push": "msg/s", "latency": "p50 us", "echo": "rt/s", "idle": "KiB/stream"}
HIGHER_IS_BETTER = {"push": True, "latency": False, "echo": True, "idle": False}


def ratio(results: list[Result], r: Result, peer: str) -> float | None:
    for other in results:
        if (other.workload, other.loop, other.client) == (r.workload, r.loop, peer) and not other.error and other.value:
            return r.value / other.value
    return None


def print_table(results: list[Result]) -> None:
    header = (f"{'workload':<8} {'loop':<8} {'client':<16} {'value':>10} {'unit':<10} {'p99 us':>8} "
              f"{'CPU us/msg':>10} {'sw/msg':>6} {'vs picows':>9} {'vs websockets':>13}")
    print(header)
    print("-" * len(header))
    previous: tuple[str, str] | None = None
    for r in results:
        if previous is not None and previous != (r.workload, r.loop):
            print()
        previous = (r.workload, r.loop)
        name = LABELS[r.client]
        if r.error:
            print(f"{r.workload:<8} {r.loop:<8} {name:<16}  {r.error}")
            continue
        p99 = f"{r.p99_us:.0f}" if r.workload == "latency" else ""
        cpu = f"{r.cpu_us:.2f}" if r.workload != "idle" else ""
        switches = f"{r.switches:.2f}" if r.workload != "idle" else ""
        vs = [ratio(results, r, peer) for peer in ("picows", "websockets")]
        text = [f"{v:.2f}x" if v is not None else "-" for v in vs]
        value = f"{r.value:.1f}" if r.workload == "idle" else f"{r.value:.0f}"
        print(f"{r.workload:<8} {r.loop:<8} {name:<16} {value:>10} {UNITS[r.workload]:<10} {p99:>8} {cpu:>10} {switches:>6} "
              f"{text[0]:>9} {text[1]:>13}")


GOALS = [
    # (text, workload, peer or None for an absolute bound, bound, the measured figure must be >= bound)
    ("push >= 1.5x picows+orjson", "push", "picows", 1.5, True),
    ("push >= 5x websockets+json", "push", "websockets", 5.0, True),
    ("latency p50 <= 1.5x picows+orjson", "latency", "picows", 1.5, False),
    ("echo >= 1.0x websockets+json", "echo", "websockets", 1.0, True),
    ("idle <= 32 KiB RSS per stream", "idle", None, 32.0, False),
]


def print_goals(results: list[Result], loops: list[str]) -> None:
    print(f"{'goal (quorvex)':<36}" + "".join(f" {name:>16}" for name in loops))
    for text, workload, peer, bound, at_least in GOALS:
        cells = []
        for loop_name in loops:
            mine = next((r for r in results if (r.workload, r.loop, r.client) == (workload, loop_name, "quorvex")), None)
            figure = None
            if mine is not None and not mine.error:
                figure = ratio(results, mine, peer) if peer else mine.value
            if figure is None:
                cells.append("n/a")
                continue
            met = figure >= bound if at_least else figure <= bound
            shown = f"{figure:.2f}x" if peer else f"{figure:.1f} KiB"
            cells.append(f"{shown} {'met' if met else 'MISSED'}")
        print(f"{text:<36}" + "".join(f" {c:>16}" for c in cells))


def main() -> int:
    if len(sys.argv) == 6 and sys.argv[1] == "--idle-child":
        raise_fd_limit(int(sys.argv[5]) + 256)
        idle_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true", help="a short run, under a minute")
    parser.add_argument("--push", type=int, default=None, help="messages measured per push run (default 200000)")
    parser.add_argument("--warmup", type=int, default=None, help="push messages before the clocks start (default 20000)")
    parser.add_argument("--latency", type=int, default=None, help="paced messages per latency run (default 5000)")
    parser.add_argument("--rate", type=int, default=2000, help="paced messages per second")
    parser.add_argument("--echo", type=int, default=None, help="round trips per echo run (default 20000)")
    parser.add_argument("--streams", type=int, default=None, help="idle streams open at once (default 1000)")
    parser.add_argument("--repeat", type=int, default=None, help="runs per push, latency and echo figure, median (default 3)")
    parser.add_argument("--clients", default=",".join(CLIENT_NAMES), help="comma-separated subset of " + ",".join(CLIENT_NAMES))
    parser.add_argument("--loops", default=",".join(LOOP_NAMES), help="comma-separated subset of " + ",".join(LOOP_NAMES))
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="comma-separated subset of " + ",".join(WORKLOADS))
    args = parser.parse_args()
    quick = args.quick
    args.push = args.push if args.push is not None else (20000 if quick else 200000)
    args.warmup = args.warmup if args.warmup is not None else (2000 if quick else 20000)
    args.latency = args.latency if args.latency is not None else (1000 if quick else 5000)
    args.echo = args.echo if args.echo is not None else (2000 if quick else 20000)
    args.streams = args.streams if args.streams is not None else (200 if quick else 1000)
    args.repeat = args.repeat if args.repeat is not None else (1 if quick else 3)
    if min(args.push, args.warmup + 1, args.latency, args.echo, args.streams, args.repeat, args.rate) < 1:
        parser.error("counts must be positive")
    clients = [c for c in args.clients.split(",") if c]
    loops = [name for name in args.loops.split(",") if name]
    workloads = [w for w in args.workloads.split(",") if w]
    for items, known, what in ((clients, CLIENT_NAMES, "client"), (loops, LOOP_NAMES, "loop"), (workloads, WORKLOADS, "workload")):
        for item in items:
            if item not in known:
                parser.error(f"unknown {what} {item!r}")

    versions = []
    for c in list(clients):
        module = "quorvex" if c == "quorvex" else c
        try:
            __import__(module)
            versions.append(f"{c} {importlib.metadata.version(module)}")
        except ImportError as exc:
            print(f"  {c}: unavailable ({exc}); left out")
            clients.remove(c)
    for module in ("orjson", "uvloop"):
        try:
            versions.append(f"{module} {importlib.metadata.version(module)}")
        except importlib.metadata.PackageNotFoundError:
            if module == "uvloop" and "uvloop" in loops:
                loops.remove("uvloop")

    raise_fd_limit(2 * args.streams + 256)  # the server inherits it
    server = Server(build_server())
    try:
        server.start()
        print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average "
              f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} (a shared machine: figures are noisy)")
        print(", ".join(versions))
        # A ceiling is what the server can do: the best of three runs, on a machine that others share.
        push_runs = [raw_push_ceiling(server.port, max(args.push, 100000)) for _ in range(3)]
        push_ceiling, frame = max(rate for rate, _ in push_runs), push_runs[0][1]
        echo_ceiling = max(raw_echo_ceiling(server.port, max(args.echo, 5000)) for _ in range(3))
        print(f"server: bench_ws_server (C++, Boost.Beast, thread per connection) on 127.0.0.1:{server.port}, "
              f"separate process; ceiling with a raw counting client: push {push_ceiling:,.0f} msg/s "
              f"({frame}-byte frames), echo {echo_ceiling:,.0f} rt/s")
        print(f"push {args.push} msgs after {args.warmup} warm-up, latency {args.latency} msgs at {args.rate}/s, "
              f"echo {args.echo} round trips of {len(ECHO_TEXT)} bytes, idle {args.streams} streams; "
              f"median of {args.repeat} runs for push, latency and echo")
        results: list[Result] = []
        for workload in workloads:
            for loop_name in loops:
                results += measure(workload, loop_name, clients, server, args)
        print()
        print_table(results)
        print()
        print_goals(results, loops)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
