"""A simulated spot exchange on 127.0.0.1 with a Bybit-style v5 public API, for the live-feed demo.

It serves candles for any symbol over REST and over a WebSocket, so that the demo runs without
internet. Its clock runs fast (one real second is one simulated minute by default), so that closed
one-minute bars arrive every second.

    python examples/sim_exchange.py [--speed 60]

prints "listening on PORT" once it serves, then runs until it is stopped. Endpoints:

- GET  /v5/market/time                               simulated server time
- GET  /v5/market/kline?symbol=S&interval=1&limit=N  the last N bars, newest first
- WS   /v5/public/spot                               {"op": "subscribe", "args": ["kline.1.BTCUSDT"]},
                                                     {"op": "ping"}; pushes kline updates
- POST /sim/drop                                     drops every WebSocket connection (no close frame)
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import time
from dataclasses import dataclass, field

from aiohttp import WSMsgType, web

UPDATES_PER_BAR = 4
BASE_PRICES = {"BTC": 60_000.0, "ETH": 3_000.0, "SOL": 150.0}


class Clock:
    """Simulated milliseconds since the epoch, running `speed` times faster than real time."""

    def __init__(self, speed: float) -> None:
        self.speed = speed
        self._real_start = time.monotonic()
        # Start just after a simulated minute began, so the first bar closes within a second.
        now = int(time.time() * 1000)
        self._sim_start = now - now % 60_000

    def now_ms(self) -> int:
        return self._sim_start + int((time.monotonic() - self._real_start) * 1000 * self.speed)

    def real_seconds(self, sim_ms: int) -> float:
        return sim_ms / 1000 / self.speed


@dataclass
class Market:
    """One symbol's price walk and the bar in progress."""

    symbol: str
    price: float
    bar_start: int = 0
    bar: dict[str, float] = field(default_factory=dict)

    def tick(self, now_ms: int, bar_ms: int) -> dict[str, object] | None:
        """Moves the price; returns the bar that closed at this tick, if one did."""
        closed = None
        start = now_ms - now_ms % bar_ms
        if self.bar and start != self.bar_start:
            closed = self.render(self.bar_start, bar_ms, confirm=True)
            self.bar = {}
        if not self.bar:
            self.bar_start = start
            self.bar = {"open": self.price, "high": self.price, "low": self.price, "volume": 0.0}
        self.price *= 1 + random.gauss(0, 0.0008)
        self.bar["high"] = max(self.bar["high"], self.price)
        self.bar["low"] = min(self.bar["low"], self.price)
        self.bar["volume"] += random.uniform(0.1, 5)
        return closed

    def render(self, start: int, bar_ms: int, confirm: bool) -> dict[str, object]:
        b = self.bar
        return {
            "start": start,
            "end": start + bar_ms - 1,
            "interval": str(bar_ms // 60_000),
            "open": f"{b['open']:.2f}",
            "close": f"{self.price:.2f}",
            "high": f"{b['high']:.2f}",
            "low": f"{b['low']:.2f}",
            "volume": f"{b['volume']:.4f}",
            "turnover": f"{b['volume'] * self.price:.4f}",
            "confirm": confirm,
            "timestamp": start + bar_ms - 1 if confirm else self.bar_start,
        }


class Exchange:
    def __init__(self, speed: float) -> None:
        self.clock = Clock(speed)
        self.markets: dict[str, Market] = {}
        self.sockets: set[web.WebSocketResponse] = set()
        self.subscriptions: dict[web.WebSocketResponse, set[str]] = {}
        self.history: dict[str, list[dict[str, object]]] = {}

    def market(self, symbol: str) -> Market:
        if symbol not in self.markets:
            base = next((b for b in BASE_PRICES if symbol.startswith(b)), "")
            self.markets[symbol] = Market(symbol, BASE_PRICES.get(base, 100.0) * random.uniform(0.98, 1.02))
            self.history[symbol] = []
        return self.markets[symbol]

    # --- REST ------------------------------------------------------------------------------

    async def server_time(self, _: web.Request) -> web.Response:
        now = self.clock.now_ms()
        return web.json_response({
            "retCode": 0, "retMsg": "OK",
            "result": {"timeSecond": str(now // 1000), "timeNano": str(now * 1_000_000)},
            "time": now,
        })

    async def kline(self, request: web.Request) -> web.Response:
        symbol = request.query.get("symbol", "BTCUSDT")
        limit = int(request.query.get("limit", "3"))
        self.market(symbol)
        bars = self.history[symbol][-limit:][::-1]
        rows = [[str(b["start"]), b["open"], b["high"], b["low"], b["close"], b["volume"], b["turnover"]] for b in bars]
        return web.json_response({
            "retCode": 0, "retMsg": "OK",
            "result": {"category": "spot", "symbol": symbol, "list": rows},
            "time": self.clock.now_ms(),
        })

    async def drop(self, _: web.Request) -> web.Response:
        dropped = len(self.sockets)
        for ws in list(self.sockets):
            # An abrupt end, as when a network path dies: the client sees no close frame.
            transport = ws._req.transport if ws._req is not None else None  # noqa: SLF001
            if transport is not None:
                transport.abort()
        return web.json_response({"dropped": dropped})

    # --- WebSocket -------------------------------------------------------------------------

    async def websocket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        self.sockets.add(ws)
        self.subscriptions[ws] = set()
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    request_body = json.loads(msg.data)
                except ValueError:
                    continue
                op = request_body.get("op")
                reply: dict[str, object] = {"success": True, "ret_msg": "", "op": op,
                                            "req_id": request_body.get("req_id", "")}
                if op == "subscribe":
                    for topic in request_body.get("args", []):
                        self.subscriptions[ws].add(topic)
                        self.market(topic.rsplit(".", 1)[-1])
                elif op == "ping":
                    reply["ret_msg"] = "pong"
                else:
                    reply.update(success=False, ret_msg=f"unknown op {op!r}")
                await ws.send_str(json.dumps(reply))
        finally:
            self.sockets.discard(ws)
            self.subscriptions.pop(ws, None)
        return ws

    async def publish(self) -> None:
        bar_ms = 60_000
        while True:
            await asyncio.sleep(self.clock.real_seconds(bar_ms) / UPDATES_PER_BAR)
            now = self.clock.now_ms()
            for symbol, market in self.markets.items():
                closed = market.tick(now, bar_ms)
                if closed is not None:
                    self.history[symbol].append(closed)
                    del self.history[symbol][:-100]
                for bar in ([closed] if closed else []) + [market.render(market.bar_start, bar_ms, confirm=False)]:
                    message = json.dumps({"topic": f"kline.1.{symbol}", "type": "snapshot", "ts": now, "data": [bar]})
                    for ws, topics in list(self.subscriptions.items()):
                        if f"kline.1.{symbol}" in topics and not ws.closed:
                            try:
                                await ws.send_str(message)
                            except ConnectionError:
                                pass


async def serve(speed: float, port: int) -> None:
    exchange = Exchange(speed)
    app = web.Application()
    app.router.add_get("/v5/market/time", exchange.server_time)
    app.router.add_get("/v5/market/kline", exchange.kline)
    app.router.add_get("/v5/public/spot", exchange.websocket)
    app.router.add_post("/sim/drop", exchange.drop)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", port)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]  # noqa: SLF001
    print(f"listening on {bound}", flush=True)
    await exchange.publish()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=float, default=60.0, help="simulated seconds per real second")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.speed, args.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
