"""quorvex.event against a real peer: the `websockets` package's server on 127.0.0.1."""

from __future__ import annotations

import asyncio
import json
import logging
import sys
import threading
import time

import pytest

import quorvex
import quorvex.event
from quorvex.event import WsSender, ws_stream
from ws_server import BurstServer, WsServer, text_frame

# The log bridge keeps, per target, the level enabled at its first record: make it DEBUG before any
# stream writes one, so that the debug records can be checked.
logging.getLogger("quorvex_websocket").setLevel(logging.DEBUG)

U64_MAX = 2**64 - 1


class Client:
    """A client object that records its calls; `on_connected` may send a first message."""

    def __init__(self, hello: str | None = None) -> None:
        self.hello = hello
        self.senders: list[WsSender] = []
        self.heartbeats = 0
        self.threads: set[int] = set()

    async def on_connected(self, sender: WsSender) -> None:
        self.threads.add(threading.get_ident())
        self.senders.append(sender)
        if self.hello is not None:
            await sender.send(self.hello)

    async def heartbeat(self, sender: WsSender) -> None:
        self.threads.add(threading.get_ident())
        self.heartbeats += 1
        await sender.send(json.dumps({"op": "ping", "n": self.heartbeats}))


@pytest.fixture
def server():
    s = WsServer()
    yield s
    s.close()


async def next_message(stream, timeout: float = 10):
    return await asyncio.wait_for(anext(stream), timeout)


async def wait_until(predicate, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


async def wait_for_record(caplog, text: str, timeout: float = 10) -> logging.LogRecord:
    def find():
        return next((r for r in caplog.records if r.name == "quorvex_websocket" and text in r.getMessage()), None)

    await wait_until(lambda: find() is not None, timeout)
    record = find()
    assert record is not None
    return record


# --- the surface ---------------------------------------------------------------------------------


def test_module_surface():
    assert quorvex.event.__all__ == ["ws_stream", "WsSender"]
    assert not hasattr(quorvex.event, "StreamIter")
    assert ws_stream.__module__ == "quorvex.event"
    assert ws_stream.__text_signature__ == "(url, heartbeat_interval, py_client)"
    assert WsSender.send.__text_signature__ == "($self, text)"
    assert WsSender.ping.__text_signature__ == "($self, text)"
    assert WsSender.__module__ == "builtins"
    with pytest.raises(TypeError, match="No constructor defined for WsSender"):
        WsSender()
    with pytest.raises(TypeError):

        class Sub(WsSender):  # type: ignore[misc]
            pass


def test_ws_stream_without_a_running_loop_raises_at_once(server):
    with pytest.raises(RuntimeError, match="no running event loop"):
        ws_stream(server.url, 30, Client())
    assert server.accepted == 0


@pytest.mark.parametrize(
    ("args", "error", "text"),
    [
        ((1, 30), TypeError, "argument 'url'"),
        (("ws://127.0.0.1:1", -1), OverflowError, None),
        (("ws://127.0.0.1:1", U64_MAX + 1), OverflowError, None),
        (("ws://127.0.0.1:1", 1.5), TypeError, "argument 'heartbeat_interval'"),
        (("ws://127.0.0.1:1", 0), ValueError, "heartbeat_interval must be at least 1 second"),
    ],
)
async def test_ws_stream_checks_its_arguments_at_the_call(args, error, text):
    with pytest.raises(error, match=text):
        ws_stream(*args, Client())


async def test_ws_stream_arguments_by_keyword_and_missing(server):
    with pytest.raises(TypeError):
        ws_stream(server.url, 30)  # type: ignore[call-arg]
    sender, stream = await ws_stream(py_client=Client(), heartbeat_interval=30, url=server.url)
    assert type(sender) is WsSender
    assert type(stream).__name__ == "StreamIter"
    assert stream.__aiter__() is stream
    with pytest.raises(TypeError, match="No constructor defined for StreamIter"):
        type(stream)()


# --- messages in -----------------------------------------------------------------------------


async def test_json_messages_arrive_as_python_objects(server):
    sender, stream = await ws_stream(server.url, 30, Client())
    server.push(
        json.dumps({"b": 1, "a": [True, None, 1.5, -2]}),
        "not json",  # skipped: the next valid message comes instead
        json.dumps([U64_MAX, -(2**63), 1e2, "é", {}]),
        b'{"binary": true}',
        "18446744073709551616",
    )
    first = await next_message(stream)
    assert first == {"a": [True, None, 1.5, -2], "b": 1}
    assert list(first) == ["a", "b"]
    assert await next_message(stream) == [U64_MAX, -(2**63), 100.0, "é", {}]
    assert await next_message(stream) == {"binary": True}
    big = await next_message(stream)
    assert type(big) is float and big == 1.8446744073709552e19


async def test_undecodable_binary_messages_are_counted_and_logged(server, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvex_websocket")
    _, stream = await ws_stream(server.url, 30, Client())
    server.push("{bad", b"[1,", "[1]", b"\xff", "2")
    assert await next_message(stream) == [1]
    assert await next_message(stream) == 2
    record = await wait_for_record(caplog, "Failed to deserialize message (skipped 3): ")
    # Text failures are counted silently; the count runs across good messages in between.
    texts = [r.getMessage() for r in caplog.records if "Failed to deserialize" in r.getMessage()]
    assert [t.split("):")[0] for t in texts] == ["Failed to deserialize message (skipped 2", "Failed to deserialize message (skipped 3"]
    assert record.levelno == logging.WARNING


async def test_two_pending_reads_take_consecutive_messages(server):
    _, stream = await ws_stream(server.url, 30, Client())
    first, second = stream.__anext__(), stream.__anext__()
    server.push("1", "2", "3")
    assert sorted([await first, await second]) == [1, 2]
    assert await next_message(stream) == 3


async def test_a_cancelled_read_leaves_the_stream_usable(server):
    _, stream = await ws_stream(server.url, 30, Client())
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(anext(stream), 0.2)
    server.push('"after"')
    assert await next_message(stream) == "after"


async def test_server_pings_are_answered_while_a_read_is_pending(server, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvex_websocket")
    _, stream = await ws_stream(server.url, 30, Client())
    reader = asyncio.ensure_future(anext(stream))

    async def ping_and_wait() -> float:
        ws = server.connections[0]
        pong = await ws.ping(b"abc")
        return await asyncio.wait_for(pong, 5)

    latency = await asyncio.to_thread(server.call, ping_and_wait)
    assert latency >= 0
    await wait_for_record(caplog, "Received PING frame: abc")
    await wait_for_record(caplog, "Responded with an empty PONG frame")
    server.push("1")
    assert await reader == 1


# --- messages out and the client object -------------------------------------------------------------


async def test_on_connected_is_awaited_and_its_messages_go_first(server):
    client = Client(hello="hello")
    sender, _ = await ws_stream(server.url, 30, client)
    assert len(client.senders) == 1 and client.threads == {threading.get_ident()}
    await sender.send("later")
    await sender.ping(None)
    await sender.ping("")
    await sender.ping("p")
    await asyncio.to_thread(server.wait_for, lambda: len(server.received) == 2)
    assert server.received == ["hello", "later"]
    with pytest.raises(TypeError, match="argument 'text'"):
        sender.send(None)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="argument 'text'"):
        sender.ping(3)  # type: ignore[arg-type]


async def test_ready_results_are_awaitables_complete_at_once(server):
    sender, stream = await ws_stream(server.url, 30, Client())
    ready = sender.send("a")  # the queue has room: queued before the call returns
    assert not isinstance(ready, asyncio.Future)
    assert (ready.done(), ready.cancelled(), ready.cancel(), ready.result(), ready.exception()) == (True, False, False, None, None)
    assert await ready is None and await ready is None
    assert await asyncio.ensure_future(sender.send("b")) is None
    with pytest.raises(StopIteration):
        next(iter(sender.ping(None).__await__()))
    await asyncio.to_thread(server.wait_for, lambda: server.received == ["a", "b"])
    server.push("[1]", "[2]")
    await asyncio.sleep(0.2)
    assert await next_message(stream) == [1]  # read from the socket by a worker
    second = stream.__anext__()  # already in the buffer: complete at once
    assert not isinstance(second, asyncio.Future) and await second == [2]
    server.push("[3]", "[4]", "[5]", "[6]")
    await asyncio.sleep(0.2)
    for expected in ([3], [4]):  # iterated by hand, as `await` does
        with pytest.raises(StopIteration) as stopped:
            next(stream.__anext__().__await__())
        assert stopped.value.value == expected and stopped.value.args == (expected,)
    for expected in ([5], [6]):
        message = await stream.__anext__()
        assert message == expected and sys.getrefcount(message) == 2  # nothing else keeps it

    def outside_the_loop() -> None:
        with pytest.raises(RuntimeError, match="no running event loop"):
            sender.send("c")
        with pytest.raises(RuntimeError, match="no running event loop"):
            stream.__anext__()

    await asyncio.to_thread(outside_the_loop)


@pytest.mark.parametrize(
    ("client", "text"),
    [
        (object(), "Unknown { msg: \"AttributeError: 'object' object has no attribute 'on_connected'\" }"),
        (type("Raises", (), {"on_connected": lambda self, s: 1 / 0})(), "ZeroDivisionError: division by zero"),
        (type("NotAwaitable", (), {"on_connected": lambda self, s: 42})(), 'msg: "CancelledError: "'),
    ],
    ids=["missing", "raises", "not-awaitable"],
)
# A result that is not awaitable is also reported as an error that nobody awaits.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
async def test_a_failing_on_connected_fails_the_stream(server, client, text):
    with pytest.raises(Exception) as info:
        await ws_stream(server.url, 30, client)
    assert type(info.value) is Exception
    message = str(info.value)
    assert message.startswith("ConnectFailure(Unknown { msg: ")
    assert text in message


async def test_heartbeat_runs_on_the_loop_every_interval(server):
    client = Client()
    _, stream = await ws_stream(server.url, 1, client)  # the connection lives as long as the stream
    start = time.monotonic()
    await wait_until(lambda: client.heartbeats >= 2, timeout=5)
    assert time.monotonic() - start >= 1.5
    assert client.threads == {threading.get_ident()}
    await asyncio.to_thread(server.wait_for, lambda: json.dumps({"op": "ping", "n": 2}) in server.received)
    del stream


# --- connection failures and reconnects ----------------------------------------------------------


async def test_refused_upgrade_and_unreachable_host_fail_with_connect_failure():
    async def refuse(connection, request):
        return connection.respond(403, "go away")

    rejecting = WsServer(process_request=refuse)
    try:
        with pytest.raises(Exception) as info:
            await ws_stream(rejecting.url, 30, Client())
        assert str(info.value).startswith("ConnectFailure(")
        assert "403" in str(info.value)
    finally:
        rejecting.close()
    with pytest.raises(Exception, match=r"^ConnectFailure\(ConnectFailed"):
        await ws_stream("ws://127.0.0.1:1/", 30, Client())


async def test_a_dropped_connection_reconnects_on_the_next_read(server, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvex_websocket")
    client = Client(hello="hi")
    sender, stream = await ws_stream(server.url, 30, client)
    server.push("1")
    assert await next_message(stream) == 1
    server.drop()
    reader = asyncio.ensure_future(next_message(stream))
    await wait_until(lambda: len(client.senders) == 2)
    await wait_for_record(caplog, f"Reconnected to {server.url}...")
    await asyncio.to_thread(server.wait_for, lambda: len(server.connections) == 1)
    server.push("2")
    assert await reader == 2
    # The first connection's senders are closed; the one handed to the latest on_connected works.
    with pytest.raises(Exception, match="^send failed because receiver is gone$"):
        await sender.send("old")
    await client.senders[-1].send("new")
    await asyncio.to_thread(server.wait_for, lambda: "new" in server.received)
    assert server.received.count("hi") == 2


async def test_several_streams_waiting_on_one_loop_each_get_their_message(server):
    streams = [(await ws_stream(server.url, 30, Client()))[1] for _ in range(3)]
    readers = [asyncio.ensure_future(anext(s)) for s in streams]
    await asyncio.sleep(0.05)
    assert not any(r.done() for r in readers)
    server.push('"x"')
    assert await asyncio.wait_for(asyncio.gather(*readers), 10) == ["x"] * 3
    # And again, now that each has waited once.
    readers = [asyncio.ensure_future(anext(s)) for s in streams]
    await asyncio.sleep(0.05)
    server.push('"y"')
    assert await asyncio.wait_for(asyncio.gather(*readers), 10) == ["y"] * 3


async def test_streams_on_several_loops_in_several_threads(server):
    results: list[object] = []

    def run_one(n: int) -> None:
        async def main() -> None:
            _, stream = await ws_stream(server.url, 30, Client(hello=f"{n}"))
            await asyncio.to_thread(server.wait_for, lambda: str(n) in server.received)
            results.append(await next_message(stream))

        asyncio.run(main())

    threads = [threading.Thread(target=run_one, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    await asyncio.to_thread(server.wait_for, lambda: len(server.received) == 4)
    server.push('"x"')
    for t in threads:
        await asyncio.to_thread(t.join, 20)
    assert results == ["x"] * 4


def test_exit_with_live_streams_and_pending_reads(server, run_python):
    code = f"""
        import asyncio, quorvex.event

        class C:
            async def on_connected(self, s): pass
            async def heartbeat(self, s): pass

        async def main():
            streams = [await quorvex.event.ws_stream({server.url!r}, 1, C()) for _ in range(20)]
            pending = [asyncio.ensure_future(anext(s)) for _, s in streams]
            await asyncio.sleep(0.05)
            print("ok", flush=True)

        asyncio.run(main())
    """
    for _ in range(20):
        done = run_python(code, timeout=30)
        assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


async def test_a_burst_read_faster_than_it_is_consumed_keeps_the_loop_responsive():
    count = 100_000
    server = BurstServer(b"".join(text_frame(b"%d" % i) for i in range(count)))
    try:
        _, stream = await ws_stream(server.url, 30, Client())
        loop = asyncio.get_running_loop()
        lateness: list[float] = []
        stop = asyncio.Event()

        async def ticker() -> None:
            while not stop.is_set():
                due = loop.time() + 0.002
                await asyncio.sleep(0.002)
                lateness.append(loop.time() - due)

        ticking = asyncio.ensure_future(ticker())
        received = 0
        async for message in stream:
            assert message == received
            received += 1
            if received == count:
                break
        stop.set()
        await ticking
        # Messages already in the buffer come back at once, but never for long without a turn
        # for the other tasks.
        assert len(lateness) > 10
        assert max(lateness) < 0.05, max(lateness)
    finally:
        server.close()


async def test_ready_messages_come_back_at_once_with_a_turn_of_the_loop_after_every_64():
    count = 400
    server = BurstServer(b"".join(text_frame(b"%d" % i) for i in range(count)))
    try:
        _, stream = await ws_stream(server.url, 30, Client())
        assert await anext(stream) == 0
        await asyncio.sleep(0.2)  # the whole burst is in: every read from now on finds its message ready

        async def take(awaitable):
            return await awaitable

        received, turns, cancelled_at = [], [], None
        for step in range(1, count):
            reading = take(anext(stream))
            try:
                assert reading.send(None) is None  # a bare yield: the task lets the loop run once
            except StopIteration as done:
                received.append(done.value)
                continue
            turns.append(step)
            if len(turns) == 2:
                # Cancelled during its turn: that message is gone, the next read takes the one after.
                with pytest.raises(asyncio.CancelledError):
                    reading.throw(asyncio.CancelledError())
                cancelled_at = step
                continue
            with pytest.raises(StopIteration) as done:
                reading.send(None)
            received.append(done.value.value)
        assert turns[0] <= 65 and all(b - a == 65 for a, b in zip(turns, turns[1:])), turns
        assert len(turns) == len(range(turns[0], count, 65))
        assert received == [i for i in range(1, count) if i != cancelled_at]
    finally:
        server.close()


async def test_cancelling_ws_stream_during_on_connected_cancels_the_method_and_the_connection(server):
    started, cancelled = asyncio.Event(), asyncio.Event()

    class Slow(Client):
        async def on_connected(self, sender: WsSender) -> None:
            started.set()
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                cancelled.set()
                raise

    pending = ws_stream(server.url, 30, Slow())
    await asyncio.wait_for(started.wait(), 10)
    pending.cancel()
    await asyncio.wait_for(cancelled.wait(), 10)
    await asyncio.to_thread(server.wait_for, lambda: not server.connections)
