"""A small aiohttp server on 127.0.0.1 for the HTTP client tests, with routes for each behaviour
under test and a log of what it received."""

from __future__ import annotations

import asyncio
import dataclasses

import zstandard
from aiohttp import web


@dataclasses.dataclass
class Seen:
    method: str
    path: str
    raw_headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> list[str]:
        return [v for k, v in self.raw_headers if k.lower() == name.lower()]


class LocalServer:
    def __init__(self) -> None:
        self.seen: list[Seen] = []
        self.counters: dict[str, int] = {}
        self.hang = asyncio.Event()
        self.hung_requests = 0
        self.disconnected = 0
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False, handler_cancellation=True)
        self.port = 0

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def start(self) -> None:
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0, backlog=256)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]

    async def stop(self) -> None:
        self.hang.set()
        await self.runner.cleanup()

    def count(self, key: str) -> int:
        self.counters[key] = self.counters.get(key, 0) + 1
        return self.counters[key]

    async def handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        raw = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers]
        self.seen.append(Seen(request.method, request.path_qs, raw, body))
        path = request.path
        query = request.query
        if path == "/text":
            return web.Response(text="hello, world")
        if path == "/echo":
            return web.json_response({"method": request.method, "body": body.decode("utf-8", "replace")})
        if path == "/status":
            # /status?code=503&times=3: answer `code` the first `times` times, then 200.
            key = query.get("key", "status")
            n = self.count(key)
            if n <= int(query.get("times", "1000000")):
                return web.Response(status=int(query["code"]), text=f"attempt {n}")
            return web.Response(text=f"ok after {n - 1}")
        if path == "/cookies":
            response = web.Response(text="cookies")
            response.headers.add("Set-Cookie", "a=1")
            response.headers.add("Set-Cookie", "b=2")
            return response
        if path == "/non-ascii-header":
            response = web.Response(text="x")
            response.headers["X-Name"] = "caf\u00e9".encode().decode("latin-1")
            return response
        if path == "/bytes":
            # /bytes?ct=<content-type>&hex=<body>
            return web.Response(body=bytes.fromhex(query["hex"]), headers={"Content-Type": query["ct"]})
        if path == "/zstd":
            data = zstandard.ZstdCompressor().compress(("zstd body " * 100).encode())
            return web.Response(body=data, headers={"Content-Encoding": "zstd", "Content-Type": "text/plain"})
        if path == "/gzip":
            import gzip

            return web.Response(body=gzip.compress(b"gzipped"), headers={"Content-Encoding": "gzip"})
        if path == "/redirect":
            # /redirect?n=<hops left>&to=<absolute target when n reaches 0>&code=302
            n = int(query.get("n", "1"))
            code = int(query.get("code", "302"))
            if n > 0:
                target = f"/redirect?n={n - 1}&code={code}"
                if "to" in query:
                    target += "&to=" + query["to"]
                raise web.HTTPFound(target) if code == 302 else _redirect(code, target)
            if "to" in query:
                raise web.HTTPFound(query["to"])
            return web.Response(text="arrived")
        if path == "/hang":
            self.hung_requests += 1
            try:
                await self.hang.wait()
            except asyncio.CancelledError:
                self.disconnected += 1
                raise
            return web.Response(text="released")
        return web.Response(status=404, text="not found")


def _redirect(code: int, target: str) -> web.HTTPException:
    classes = {301: web.HTTPMovedPermanently, 303: web.HTTPSeeOther, 307: web.HTTPTemporaryRedirect,
               308: web.HTTPPermanentRedirect}
    return classes[code](target)
