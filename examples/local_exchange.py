"""A simulated exchange on 127.0.0.1 for the demos: it serves candles for any symbol and interval,
so that the examples run without internet."""

from __future__ import annotations

import datetime
import random

from aiohttp import web


async def kline(request: web.Request) -> web.Response:
    start = int(request.query["start"])
    price = 60_000 + random.random() * 1_000
    return web.json_response({
        "symbol": request.query["symbol"],
        "interval": request.query["interval"],
        "open_time": datetime.datetime.fromtimestamp(start / 1000, datetime.timezone.utc).isoformat(),
        "open": round(price, 2),
        "close": round(price * (1 + random.uniform(-0.002, 0.002)), 2),
    })


async def start() -> tuple[web.AppRunner, str]:
    """Starts the exchange; returns its runner (to clean up) and its base URL."""
    app = web.Application()
    app.router.add_get("/v5/market/kline", kline)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
    return runner, f"http://127.0.0.1:{port}"
