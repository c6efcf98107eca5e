"""A WebSocket server for the stream tests: the `websockets` package's server on 127.0.0.1, run on
a loop in a thread of its own, so that the tests' own loops only ever run the client side.

The test drives it from its own thread: `push` sends to every open connection, `drop` cuts every
connection without a close frame, `received` lists what clients sent (texts, bytes and pings).
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

from websockets.asyncio.server import ServerConnection, serve

Handler = Callable[["WsServer", ServerConnection], Awaitable[None]]


class WsServer:
    def __init__(self, handler: Handler | None = None, **serve_options: Any) -> None:
        self.handler = handler
        self.received: list[Any] = []
        self.connections: list[ServerConnection] = []
        self.accepted = 0
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(serve_options,), daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the WebSocket test server did not start")

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}"

    def _run(self, serve_options: dict[str, Any]) -> None:
        asyncio.set_event_loop(self._loop)

        async def main() -> None:
            self._stop = asyncio.Event()
            async with serve(self._serve, "127.0.0.1", 0, compression=None, ping_interval=None,
                             **serve_options) as server:
                self.port = server.sockets[0].getsockname()[1]
                self._ready.set()
                await self._stop.wait()

        self._loop.run_until_complete(main())

    async def _serve(self, ws: ServerConnection) -> None:
        self.accepted += 1
        self.connections.append(ws)
        try:
            if self.handler is not None:
                await self.handler(self, ws)
            else:
                async for message in ws:
                    self.received.append(message)
        except Exception:
            pass
        finally:
            self.connections.remove(ws)

    def call(self, make: Callable[[], Awaitable[Any]], timeout: float = 10) -> Any:
        """Runs a coroutine on the server's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(make(), self._loop).result(timeout)

    def push(self, *messages: str | bytes) -> None:
        async def send() -> None:
            for ws in list(self.connections):
                for message in messages:
                    await ws.send(message)

        self.call(send)

    def drop(self) -> None:
        """Cuts every open connection at the TCP level: the client sees no close frame."""

        async def cut() -> None:
            for ws in list(self.connections):
                ws.transport.abort()

        self.call(cut)

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise TimeoutError("condition not met in time")
            time.sleep(0.01)

    def close(self) -> None:
        if self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stop.set)
            self._thread.join(10)


def text_frame(payload: bytes) -> bytes:
    """One unmasked server-to-client text frame."""
    import struct

    n = len(payload)
    if n < 126:
        return bytes([0x81, n]) + payload
    if n < 1 << 16:
        return bytes([0x81, 126]) + struct.pack("!H", n) + payload
    return bytes([0x81, 127]) + struct.pack("!Q", n) + payload


class BurstServer:
    """A raw WebSocket server that answers the upgrade, then writes `burst` (ready-made frames) in
    one go and stays open: the client finds many complete messages at once in what it reads."""

    def __init__(self, burst: bytes) -> None:
        import base64
        import hashlib
        import socket

        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"ws://127.0.0.1:{self._listener.getsockname()[1]}"
        self._held: list[Any] = []

        def serve() -> None:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(conn)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" + burst)

        self._thread = threading.Thread(target=serve, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._listener.close()
        for conn in self._held:
            conn.close()
        self._thread.join(10)
