"""quorvex.event against hostile peers and hostile callers: broken servers, cancellation at every
step, many readers at once, several loops and threads, dropped iterators, closed loops and exit."""

from __future__ import annotations

import asyncio
import base64
import gc
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Coroutine
from typing import Any

import pytest

from quorvex.event import WsSender, ws_stream


class Client:
    async def on_connected(self, sender: WsSender) -> None:
        pass

    async def heartbeat(self, sender: WsSender) -> None:
        pass


# --- a scripted raw server --------------------------------------------------------------------


def frame(opcode: int, payload: bytes, *, fin: bool = True, mask: bytes | None = None) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([m | n])
    elif n < 1 << 16:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def text(value: str | int) -> bytes:
    return frame(0x1, str(value).encode())


def read_request(conn: socket.socket) -> bytes:
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("client went away")
        request += chunk
    return request


def upgrade_answer(request: bytes) -> bytes:
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def upgrade(conn: socket.socket) -> None:
    conn.sendall(upgrade_answer(read_request(conn)))


def read_exactly(conn: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client went away")
        data += chunk
    return data


def read_frame(conn: socket.socket) -> tuple[int, bytes]:
    """One client frame (masked), unmasked: (opcode, payload)."""
    b0, b1 = read_exactly(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exactly(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exactly(conn, 8))[0]
    mask = read_exactly(conn, 4)
    payload = read_exactly(conn, n)
    key = (mask * (n // 4 + 1))[:n]
    return b0 & 0x0F, (int.from_bytes(payload) ^ int.from_bytes(key)).to_bytes(n)


def reset(conn: socket.socket) -> None:
    """Closes with a TCP reset rather than a FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def wait_closed(conn: socket.socket, timeout: float = 10) -> bool:
    """True once the client has closed its side (reads until EOF or a reset)."""
    conn.settimeout(timeout)
    try:
        while conn.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except OSError:
        return False


Script = Callable[[socket.socket, int], None]


class RawServer:
    """Runs `script(conn, n)` in a thread for the n-th connection (from 0)."""

    def __init__(self, script: Script, backlog: int = 64) -> None:
        self.script = script
        self.accepted = 0
        self.finished = 0
        self.errors: list[BaseException] = []
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/"
        self._stop = threading.Event()
        self._conns: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            conn.settimeout(None)
            self._conns.append(conn)
            n = self.accepted
            self.accepted += 1
            threading.Thread(target=self._run, args=(conn, n), daemon=True).start()

    def _run(self, conn: socket.socket, n: int) -> None:
        try:
            self.script(conn, n)
        except (ConnectionError, OSError):
            pass
        except BaseException as e:  # noqa: BLE001 - reported by the test
            self.errors.append(e)
        finally:
            conn.close()
            self.finished += 1

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._listener.close()
        for conn in self._conns:
            try:
                conn.close()
            except OSError:
                pass


@pytest.fixture
def raw_server():
    servers: list[RawServer] = []

    def make(script: Script, **options) -> RawServer:
        servers.append(RawServer(script, **options))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def until(predicate: Callable[[], bool], timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met in time")
        time.sleep(0.01)


async def until_async(predicate: Callable[[], bool], timeout: float = 10) -> None:
    await asyncio.to_thread(until, predicate, timeout)


def serve_then_hold(*frames: bytes) -> Script:
    """Upgrades, writes `frames`, then keeps the connection open until the client closes it."""

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        conn.sendall(b"".join(frames))
        wait_closed(conn, 60)

    return script


# --- hostile peers ------------------------------------------------------------------------------

MIB = 1 << 20


@pytest.mark.parametrize("hostile", [
    pytest.param(b"\x00garbage that is no frame at all\xff" * 4, id="garbage"),
    pytest.param(frame(0x1, b'"masked"', mask=b"abcd"), id="masked-frame"),
    pytest.param(bytes([0x81, 127]) + struct.pack("!Q", 16 * MIB + 1), id="frame-16MiB+1"),
    pytest.param(frame(0x9, b"x" * 126), id="oversized-ping"),
    pytest.param(frame(0x8, b""), id="close-without-frame"),
    pytest.param(frame(0x8, struct.pack("!H", 1000) + b"bye"), id="close-1000-bye"),
    pytest.param(frame(0x1, b"\xc3\x28"), id="invalid-utf8"),
    pytest.param(frame(0x1, b'"a', fin=False) + frame(0x1, b'b"'), id="new-message-inside-fragments"),
    pytest.param(b"", id="tcp-drop"),
])
async def test_a_hostile_first_connection_is_dropped_and_the_next_one_serves(raw_server, hostile):
    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        if n == 0:
            conn.sendall(hostile)
            if hostile:
                wait_closed(conn, 10)
            conn.close()
        else:
            conn.sendall(text('"ok"'))
            wait_closed(conn, 60)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    assert await asyncio.wait_for(anext(stream), 10) == "ok"
    assert server.accepted == 2
    assert not server.errors


async def test_a_message_of_many_fragments_with_pings_between_them(raw_server):
    parts = [b'"', *[b"%d," % i for i in range(200)], b'"']
    frames = [frame(0x1 if i == 0 else 0x0, p, fin=i == len(parts) - 1) + frame(0x9, b"p")
              for i, p in enumerate(parts)]
    pongs: list[bytes] = []

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        conn.sendall(b"".join(frames))
        while True:
            opcode, payload = read_frame(conn)
            if opcode == 0xA:
                pongs.append(payload)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    assert await asyncio.wait_for(anext(stream), 10) == b"".join(parts)[1:-1].decode()
    # Every ping before the end of the message is answered (its echo, then an empty pong) while
    # the message is assembled; the one after it waits for the next read.
    await until_async(lambda: pongs.count(b"") == len(parts) - 1)
    await asyncio.sleep(0.1)
    assert pongs.count(b"") == len(parts) - 1


async def test_messages_already_buffered_whole_and_in_fragments(raw_server):
    # After the first message, the rest is taken from the receive buffer as it stands.
    burst = (frame(0x1, b'"first"') + frame(0x1, b'{"a":', fin=False) + frame(0x0, b"[1,", fin=False) +
             frame(0x0, b"2]}") + frame(0x1, b'"next"') + frame(0x1, b"[") + frame(0x2, b"[3]") + frame(0x1, b"4"))

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        conn.sendall(burst)
        while True:
            read_frame(conn)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    received = [await asyncio.wait_for(anext(stream), 10) for _ in range(4)]
    assert received == ["first", {"a": [1, 2]}, "next", [3]]  # "[" is not JSON; the binary [3] is


def kline(seq: int, close: str = '"37010.5"') -> bytes:
    return b'{"topic":"kline.1.BTCUSDT","data":[{"close":%s,"confirm":false,"seq":%d}],"ts":%d}' % (
        close.encode(), seq, 1700000000000 + seq)


async def test_look_alike_messages_broken_between_values_and_a_read_cancelled_among_them(raw_server):
    # Messages laid out as the previous ones are read value by value. Among them come messages
    # with the same bytes around values that are not JSON, that are now containers, or that are
    # cut off, in frames whole and fragmented; a read is cancelled while the peer is silent. What
    # is JSON arrives whole and in order, and what is not is skipped, as for any message.
    good = [kline(i) for i in range(6)]
    broken = [kline(90, "tru"), kline(91, '"37010.5'), kline(92, "01"), kline(93, "1e999"), kline(94) + b"}"]
    first = b"".join(frame(0x1, m) for m in good[:3])
    first += b"".join(frame(0x1, m) for m in [broken[4], broken[0], broken[1]])
    first += frame(0x1, kline(3, "[1]")[:40], fin=False) + frame(0x0, kline(3, "[1]")[40:])
    second = frame(0x1, broken[2]) + frame(0x1, good[3]) + frame(0x1, broken[3]) + frame(0x1, good[4][:1], fin=False)
    second += frame(0x0, good[4][1:]) + frame(0x1, good[5])
    go = threading.Event()

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        conn.sendall(first)
        go.wait(20)
        conn.sendall(second)
        wait_closed(conn, 60)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    received = [await asyncio.wait_for(anext(stream), 10) for _ in range(4)]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(anext(stream), 0.1)
    go.set()
    received += [await asyncio.wait_for(anext(stream), 10) for _ in range(3)]
    expected = [json.loads(m) for m in good[:3]] + [json.loads(kline(3, "[1]"))] + [json.loads(m) for m in good[3:]]
    assert received == expected
    assert [m["data"][0]["seq"] for m in received] == [0, 1, 2, 3, 3, 4, 5]
    assert server.accepted == 1


@pytest.mark.parametrize("step", [
    "reset-at-accept", "reset-mid-request", "reset-after-request", "reset-mid-answer",
    "reset-after-answer-head", "close-after-request", "garbage-answer", "wrong-accept-key",
])
async def test_resets_at_every_step_of_the_handshake_fail_the_first_connection(raw_server, step):
    def script(conn: socket.socket, n: int) -> None:
        if step == "reset-at-accept":
            return reset(conn)
        if step == "reset-mid-request":
            conn.recv(10)
            return reset(conn)
        request = read_request(conn)
        answer = upgrade_answer(request)
        if step == "reset-after-request":
            return reset(conn)
        if step == "close-after-request":
            return conn.close()
        if step == "reset-mid-answer":
            conn.sendall(answer[:30])
            time.sleep(0.05)
            return reset(conn)
        if step == "reset-after-answer-head":
            conn.sendall(answer.replace(b"\r\n\r\n", b"\r\n"))
            time.sleep(0.05)
            return reset(conn)
        if step == "garbage-answer":
            conn.sendall(b"\x16\x03\x01 not http at all\r\n\r\n")
            return wait_closed(conn)
        conn.sendall(answer.replace(b"Accept: ", b"Accept: x"))
        wait_closed(conn)

    server = raw_server(script)
    with pytest.raises(Exception, match=r"^ConnectFailure\(") as failure:
        await asyncio.wait_for(ws_stream(server.url, 30, Client()), 10)
    assert type(failure.value) is Exception


async def test_a_pending_read_on_a_silent_connection_can_be_cancelled_and_read_again(raw_server):
    go = threading.Event()

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        go.wait(20)
        conn.sendall(text(1))
        wait_closed(conn, 60)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    for _ in range(3):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(anext(stream), 0.1)
    go.set()
    assert await asyncio.wait_for(anext(stream), 10) == 1
    assert server.accepted == 1


# --- cancellation at every step ------------------------------------------------------------------


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


async def warm_up() -> None:
    """Makes the runtime and this loop's channel exist, so that descriptor counts compare."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(Exception, match="ConnectFailure"):
        await ws_stream(f"ws://127.0.0.1:{port}/", 30, Client())


async def test_cancelling_ws_stream_during_the_tcp_connect_leaves_nothing_behind():
    # A listener whose backlog is full: the kernel drops the handshake, the connect hangs.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    try:
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(listener.getsockname())
            fillers.append(s)
        await warm_up()
        before = open_descriptors()
        pending = asyncio.ensure_future(ws_stream("ws://127.0.0.1:%d/" % listener.getsockname()[1], 30, Client()))
        await asyncio.sleep(0.3)
        assert not pending.done()
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        await until_async(lambda: open_descriptors() <= before, 5)
    finally:
        for s in fillers:
            s.close()
        listener.close()


async def test_cancelling_ws_stream_during_the_upgrade_closes_the_socket(raw_server):
    seen_close = threading.Event()

    def script(conn: socket.socket, n: int) -> None:
        read_request(conn)
        if wait_closed(conn):
            seen_close.set()

    server = raw_server(script)
    pending = asyncio.ensure_future(ws_stream(server.url, 30, Client()))
    await until_async(lambda: server.accepted == 1)
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert await asyncio.to_thread(seen_close.wait, 10)


async def test_cancelling_a_read_during_the_reconnect_attempt_and_the_backoff_wait(raw_server, caplog):
    refuse = threading.Event()
    refuse.set()
    on_connected_started = asyncio.Event()
    loop = asyncio.get_running_loop()

    def script(conn: socket.socket, n: int) -> None:
        request = read_request(conn)
        if n == 0:
            conn.sendall(upgrade_answer(request))
            return conn.close()  # the first connection drops at once
        if refuse.is_set():
            conn.sendall(b"HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy")
            return conn.close()
        conn.sendall(upgrade_answer(request) + text(n))
        wait_closed(conn, 60)

    class Slow(Client):
        calls = 0
        async def on_connected(self, sender: WsSender) -> None:
            Slow.calls += 1
            if Slow.calls == 2:  # the first successful reconnect: hang until cancelled
                loop.call_soon(on_connected_started.set)
                await asyncio.sleep(3600)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Slow())
    # A read now reconnects, is refused, and waits 1 second: cancel it during that wait.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(anext(stream), 0.5)
    assert server.accepted == 2
    await asyncio.sleep(1.5)  # nothing drives the stream: no attempt is made meanwhile
    assert server.accepted == 2
    # Next read: the backoff wait starts over, the attempt is refused again, then served but its
    # on_connected hangs: cancel during that.
    refuse.clear()
    reading = asyncio.ensure_future(anext(stream))
    await asyncio.wait_for(on_connected_started.wait(), 10)
    reading.cancel()
    # The stream stays usable: the next read makes a new attempt and gets its first message.
    assert await asyncio.wait_for(anext(stream), 20) == server.accepted - 1
    assert Slow.calls == 3


def sender_script(stop_reading: threading.Event, received: list[bytes]) -> Script:
    """Upgrades, then reads client frames, except while `stop_reading` is set."""

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        while True:
            while stop_reading.is_set():
                time.sleep(0.01)
            opcode, payload = read_frame(conn)
            if opcode == 0x1:
                received.append(payload)

    return script


async def test_a_cancelled_send_waiting_for_room_queues_nothing(raw_server):
    stop_reading = threading.Event()
    stop_reading.set()
    received: list[bytes] = []
    server = raw_server(sender_script(stop_reading, received))
    sender, stream = await ws_stream(server.url, 30, Client())
    big = "x" * (128 * 1024)
    sent = 0
    # Fill the socket and then the queue, until a send has to wait.
    while sent < 1000:
        attempt = asyncio.ensure_future(sender.send(f"{sent}:{big}"))
        await asyncio.sleep(0)
        if not attempt.done():
            await asyncio.sleep(0.2)
        if not attempt.done():
            break
        await attempt
        sent += 1
    assert not attempt.done(), "no send ever waited for room"
    attempt.cancel()
    await asyncio.sleep(0.1)
    stop_reading.clear()
    await sender.send("after")
    await until_async(lambda: received and received[-1] == b"after", 30)
    numbers = [int(m.split(b":", 1)[0]) for m in received[:-1]]
    assert numbers == list(range(sent))
    del stream


# --- what arrives while a read waits on the loop's thread ---------------------------------------


@pytest.mark.parametrize("event, same_connection", [
    pytest.param(frame(0x8, struct.pack("!H", 1000) + b"bye"), False, id="close-frame"),
    pytest.param(b"", False, id="tcp-drop"),
    pytest.param(None, False, id="tcp-reset"),
    pytest.param(frame(0x9, b"abc"), True, id="ping"),
    pytest.param(frame(0xA, b"unasked"), True, id="pong"),
    pytest.param(text("not json") + frame(0x2, b"\xff"), True, id="undecodable-messages"),
])
async def test_what_arrives_while_a_read_waits_reaches_that_read(raw_server, event, same_connection):
    """The read is pending with nothing buffered, so the loop's own thread waits for the socket;
    whatever comes then is dealt with as always, and the same read gets the next message."""
    armed = threading.Event()
    frames: list[tuple[int, bytes]] = []

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        if n == 0:
            armed.wait(10)
            if event is None:
                reset(conn)
                return
            if not event:
                return  # closed with a FIN
            conn.sendall(event)
            if event[:1] == b"\x89":
                frames.append(read_frame(conn))  # the echo of the ping
            if same_connection:
                conn.sendall(text(1))
            wait_closed(conn, 10)
        else:
            conn.sendall(text(2))
            wait_closed(conn, 60)

    server = raw_server(script)
    _, stream = await ws_stream(server.url, 30, Client())
    reader = asyncio.ensure_future(anext(stream))
    await asyncio.sleep(0.1)
    assert not reader.done()
    armed.set()
    assert await asyncio.wait_for(reader, 10) == (1 if same_connection else 2)
    assert server.accepted == (1 if same_connection else 2)
    if frames:
        assert frames[0] == (0xA, b"abc")
    assert not server.errors


FLOOD_PEER = """
import socket, sys, time
sys.path.insert(0, sys.argv[1])
from test_event_hostile import frame, text, upgrade, wait_closed
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
upgrade(conn)
sys.stdin.readline()
junk = text("not json") * 100000
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    conn.sendall(junk)
conn.sendall(text(1))
wait_closed(conn, 60)
"""


async def test_a_flood_of_messages_that_are_not_json_does_not_hold_the_loop():
    """A read waiting on the loop's thread skips what is not JSON; a peer that sends nothing else
    as fast as it can must not keep the loop from running its other tasks while it does. (The
    peer runs in its own process: in this one it would wait for the interpreter lock.)"""
    flood_seconds = 2.0
    peer = subprocess.Popen([sys.executable, "-c", FLOOD_PEER, os.path.dirname(__file__), str(flood_seconds)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(await asyncio.to_thread(peer.stdout.readline))
        _, stream = await ws_stream(f"ws://127.0.0.1:{port}/", 30, Client())
        gaps: list[float] = []
        reading = asyncio.ensure_future(anext(stream))

        async def ticker() -> None:
            last = time.monotonic()
            while not reading.done():
                await asyncio.sleep(0.01)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        ticking = asyncio.ensure_future(ticker())
        await asyncio.sleep(0.1)
        peer.stdin.write("go\n")
        peer.stdin.flush()
        assert await asyncio.wait_for(reading, 60) == 1
        await ticking
        assert max(gaps) < flood_seconds / 4, max(gaps)
    finally:
        peer.kill()
        peer.wait()


async def test_the_silence_limit_counts_from_the_read_that_waits_on_the_loop(raw_server, testing_module):
    go = threading.Event()

    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        if n == 0:
            go.wait(10)
            time.sleep(0.15)
            conn.sendall(text('"first"'))
        else:
            conn.sendall(text('"after"'))
        wait_closed(conn, 60)

    server = raw_server(script)
    _, stream = await testing_module.ws_stream_with_silence_limit(server.url, 0.3, Client())
    # Silence while nobody reads does not count.
    await asyncio.sleep(0.6)
    assert server.accepted == 1
    go.set()
    assert await asyncio.wait_for(anext(stream), 10) == "first"
    # The next read's limit starts with it, not with the read before.
    started = time.monotonic()
    assert await asyncio.wait_for(anext(stream), 10) == "after"
    assert time.monotonic() - started >= 0.3
    assert server.accepted == 2


async def run_on_loops_in_threads(body: Callable[[int], Coroutine[Any, Any, None]], threads: int) -> None:
    """Runs body(0) … body(threads - 1), each on an event loop of its own in a thread of its own,
    and fails with the first error any of them raised."""
    errors: list[BaseException] = []

    def run(k: int) -> None:
        try:
            asyncio.run(body(k))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        await asyncio.to_thread(t.join, 60)
    assert not errors, errors


async def test_sends_from_loops_in_several_threads_keep_each_threads_order(raw_server):
    """Sends go straight to the socket when nothing is queued and into the queue otherwise; with
    several threads sending at once, messages of every size, each thread's order must hold."""
    stop_reading = threading.Event()
    received: list[bytes] = []
    server = raw_server(sender_script(stop_reading, received))
    sender, stream = await ws_stream(server.url, 30, Client())
    threads, count = 4, 300

    async def send_all(k: int) -> None:
        for i in range(count):
            # Now and then a large one, which the socket takes only in part.
            body = "x" * (200_000 if i % 50 == 7 else i % 300)
            await sender.send(f"{k}:{i}:{body}")

    await run_on_loops_in_threads(send_all, threads)
    await until_async(lambda: len(received) == threads * count, 30)
    for k in range(threads):
        mine = [m.split(b":", 2) for m in received if m.startswith(f"{k}:".encode())]
        assert [int(i) for _, i, _ in mine] == list(range(count))
        assert all(len(body) == (200_000 if int(i) % 50 == 7 else int(i) % 300) for _, i, body in mine)
    del stream


# --- many readers ---------------------------------------------------------------------------------


def numbered_script(count: int, pause: float) -> Script:
    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        for i in range(count):
            conn.sendall(text(i))
            if pause:
                time.sleep(pause)
        wait_closed(conn, 60)

    return script


async def test_many_pending_reads_with_cancellations_lose_and_repeat_nothing(raw_server):
    count = 600
    server = raw_server(numbered_script(count + 100, 0.0005))
    _, stream = await ws_stream(server.url, 30, Client())
    received: list[int] = []
    cancelled_running = 0
    rounds = 0
    while not received or max(received) < count:
        rounds += 1
        futures = [anext(stream) for _ in range(12)]
        await asyncio.sleep(0 if rounds % 2 else 0.001)
        # Cancel some waiting ones (they never get a turn) and, now and then, the one reading.
        for i, f in enumerate(futures):
            if i % 3 == 1 or (rounds % 5 == 0 and i == 0):
                if f.cancel() and i == 0:
                    cancelled_running += 1
        results = await asyncio.gather(*futures, return_exceptions=True)
        values = [r for r in results if not isinstance(r, BaseException)]
        assert all(isinstance(r, (int, asyncio.CancelledError)) for r in results), results
        # Served in the order they asked, each item to exactly one of them.
        assert values == sorted(values)
        received += values
    assert len(received) == len(set(received))
    missing = set(range(max(received))) - set(received)
    # Only a read cancelled while it was taking its item may lose that item.
    assert len(missing) <= cancelled_running, sorted(missing)


async def test_one_stream_read_from_loops_in_several_threads(raw_server):
    count, readers = 2000, 4
    server = raw_server(numbered_script(count, 0))
    _, stream = await ws_stream(server.url, 30, Client())
    results: list[list[int]] = [[] for _ in range(readers)]

    async def read(k: int) -> None:
        for _ in range(count // readers):
            results[k].append(await asyncio.wait_for(anext(stream), 20))

    await run_on_loops_in_threads(read, readers)
    for r in results:
        assert r == sorted(r)
    assert sorted(v for r in results for v in r) == list(range(count))


# --- dropping, closing, exiting -----------------------------------------------------------------


def hold_script(closed: list[int]) -> Script:
    def script(conn: socket.socket, n: int) -> None:
        upgrade(conn)
        if wait_closed(conn, 60):
            closed.append(n)

    return script


async def test_dropping_the_iterator_ends_the_connection_once_no_read_is_pending(raw_server):
    closed: list[int] = []
    server = raw_server(hold_script(closed))

    class Keeper(Client):
        """Keeps every sender it is given, as strategies do."""
        senders: list[WsSender] = []
        async def on_connected(self, sender: WsSender) -> None:
            self.senders.append(sender)
        async def heartbeat(self, sender: WsSender) -> None:
            self.senders.append(sender)

    client = Keeper()
    sender, stream = await ws_stream(server.url, 1, client)
    pending = anext(stream)
    del stream
    gc.collect()
    await asyncio.sleep(0.3)
    assert closed == []  # the pending read keeps it
    pending.cancel()
    await until_async(lambda: closed == [0])
    with pytest.raises(Exception, match="send failed because receiver is gone"):
        await sender.send("x")


async def test_a_client_that_keeps_its_stream_does_not_keep_the_connection(raw_server):
    closed: list[int] = []
    server = raw_server(hold_script(closed))

    class Owner(Client):
        stream = None

    client = Owner()
    _, client.stream = await ws_stream(server.url, 30, client)
    del client
    # The cycle client -> StreamIter -> (native) -> client goes with the next collections.
    await until_async(lambda: gc.collect() >= 0 and closed == [0], 5)


def test_closing_a_loop_with_pending_reads_cancels_them_and_ends_the_connection(raw_server):
    closed: list[int] = []
    server = raw_server(hold_script(closed))
    loop = asyncio.new_event_loop()

    async def start():
        _, stream = await ws_stream(server.url, 30, Client())
        return stream, [anext(stream) for _ in range(3)]

    stream, pending = loop.run_until_complete(start())
    loop.run_until_complete(asyncio.sleep(0.1))
    loop.close()
    del stream, pending
    gc.collect()
    until(lambda: closed == [0])


def test_exit_during_every_kind_of_wait(raw_server, run_python):
    stop_reading = threading.Event()
    stop_reading.set()
    busy = raw_server(sender_script(stop_reading, []))
    closed: list[int] = []
    holding = raw_server(hold_script(closed))
    code = f"""
        import asyncio, quorvex.event

        class C:
            async def on_connected(self, s): pass
            async def heartbeat(self, s): pass

        class Hang(C):
            async def on_connected(self, s): await asyncio.sleep(3600)

        async def main():
            # a send waiting for room
            sender, _ = await quorvex.event.ws_stream({busy.url!r}, 1, C())
            sends = [asyncio.ensure_future(sender.send("x" * 65536)) for _ in range(400)]
            # reads pending on a silent connection
            streams = [await quorvex.event.ws_stream({holding.url!r}, 1, C()) for _ in range(5)]
            reads = [asyncio.ensure_future(anext(s)) for _, s in streams]
            # a connection attempt in its on_connected, and one in the TCP connect
            hanging = asyncio.ensure_future(quorvex.event.ws_stream({holding.url!r}, 1, Hang()))
            await asyncio.sleep(0.3)
            print("ok", flush=True)

        asyncio.run(main())
    """
    for _ in range(5):
        done = run_python(code, timeout=30)
        assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


async def test_descriptors_and_threads_stay_flat_over_200_open_close_cycles(raw_server):
    server = raw_server(serve_then_hold(text(1)))

    async def cycle() -> None:
        sender, stream = await ws_stream(server.url, 1, Client())
        assert await asyncio.wait_for(anext(stream), 10) == 1
        await sender.send("x")

    for _ in range(5):
        await cycle()
    gc.collect()
    await until_async(lambda: server.finished == server.accepted)
    fds, threads = open_descriptors(), native_threads()
    for _ in range(200):
        await cycle()
    gc.collect()
    await until_async(lambda: server.finished == server.accepted, 20)
    await until_async(lambda: open_descriptors() <= fds + 2, 10)
    assert native_threads() <= threads + 2
