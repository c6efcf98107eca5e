"""The local HTTP server for bench/http.py, run in its own process.

Run: .venv/bin/python bench/_http_server.py

It serves one route, GET /json, whose body is BODY (about 1 KB of JSON), with keep-alive on. It binds
127.0.0.1 on a free port, prints "PORT <n>" on one line, and stops when its standard input reaches
end of file (the parent closed the pipe or went away) or when it is terminated.
"""

from __future__ import annotations

import os
import sys

# This directory holds http.py, which would hide the standard library's http package.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import asyncio  # noqa: E402
import json  # noqa: E402

BACKLOG = 1024
ROUTE = "/json"


def _make_body() -> bytes:
    rows = [
        {
            "start": 1715947200000 + 60000 * i,
            "open": f"{61000 + i * 1.25:.2f}",
            "high": f"{61010 + i * 1.25:.2f}",
            "low": f"{60990 + i * 1.25:.2f}",
            "close": f"{61005 + i * 1.25:.2f}",
            "volume": f"{12.5 + i:.3f}",
        }
        for i in range(8)
    ]
    return json.dumps({"retCode": 0, "retMsg": "OK", "symbol": "BTCUSDT", "interval": "1", "list": rows}).encode()


BODY: bytes = _make_body()


async def _serve() -> None:
    from aiohttp import web

    async def handle(_request: web.Request) -> web.Response:
        return web.Response(body=BODY, content_type="application/json", charset="utf-8")

    app = web.Application()
    app.router.add_get(ROUTE, handle)
    runner = web.AppRunner(app, access_log=None, keepalive_timeout=75.0)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, backlog=BACKLOG, reuse_address=True)
    await site.start()
    port = int(runner.addresses[0][1])
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    fd = sys.stdin.fileno()

    def on_stdin() -> None:
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
            stop.set()

    loop.add_reader(fd, on_stdin)
    try:
        await stop.wait()
    finally:
        await runner.cleanup()


def main() -> None:
    try:
        import uvloop

        uvloop.run(_serve())
    except ImportError:
        asyncio.run(_serve())


if __name__ == "__main__":
    main()
