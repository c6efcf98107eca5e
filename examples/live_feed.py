"""Live one-minute candles over a persistent WebSocket stream, with a REST snapshot first.

By default it starts a simulated exchange on 127.0.0.1 (examples/sim_exchange.py, whose clock runs
60 times fast so that a bar closes every second), drops the connection from the server side half way
through to show the reconnect and the re-subscription, and stops after a fixed time.

    python examples/live_feed.py [--seconds 12]
    python examples/live_feed.py --url wss://stream.bybit.com/v5/public/spot --rest https://api.bybit.com
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import logging
import os
import subprocess
import sys
import time

import quorvex.event
import quorvex.http
from quorvex import Topic

TOPICS = [
    Topic.from_str("bybit|candle?symbol=BTC/USDT&interval=1m"),
    Topic.from_str("bybit|candle?symbol=ETH-USDT&interval=1m"),
    Topic.from_str("bybit|candle?symbol=SOL_USDT&interval=1m"),
]


def channel(topic: Topic) -> str:
    """The exchange's name for a candle topic: kline.{minutes}.{symbol}."""
    interval = topic.interval()
    assert interval is not None
    return f"kline.{int(interval.total_seconds()) // 60}.{topic.query_params()['symbol']}"


def utc(ms: int) -> datetime.datetime:
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)


def say(kind: str, text: str) -> None:
    print(f"{time.strftime('%H:%M:%S')}  {kind:<11} {text}", flush=True)


class FeedClient:
    """What the stream calls back: on every (re)connection, and on every heartbeat."""

    def __init__(self) -> None:
        self.connections = 0
        self.heartbeats = 0

    async def on_connected(self, sender: quorvex.event.WsSender) -> None:
        self.connections += 1
        args = [channel(t) for t in TOPICS]
        await sender.send(json.dumps({"op": "subscribe", "args": args}))
        say("connected", f"connection #{self.connections}: subscribed to {', '.join(args)}")

    async def heartbeat(self, sender: quorvex.event.WsSender) -> None:
        self.heartbeats += 1
        await sender.send(json.dumps({"op": "ping"}))


async def rest_snapshot(rest: str) -> None:
    client = quorvex.http.Client()
    for topic in TOPICS:
        symbol = topic.query_params()["symbol"]
        response = await client.request("GET", f"{rest}/v5/market/kline?category=spot&symbol={symbol}&interval=1&limit=1")
        rows = json.loads(response.body)["result"]["list"]
        last = f"last closed bar {utc(int(rows[0][0])):%H:%M} open {rows[0][1]:>10}  close {rows[0][4]:>10}" if rows else "no closed bar yet"
        say("rest", f"{str(topic):<42} HTTP {response.status} {response.version}  {last}")


def print_bar(topic_by_channel: dict[str, Topic], message: dict[str, object]) -> bool:
    """Prints a closed bar; False for anything else."""
    topic = topic_by_channel.get(str(message.get("topic")))
    data = message.get("data")
    if topic is None or not isinstance(data, list) or not data or not data[0].get("confirm"):
        return False
    bar = data[0]
    now = utc(int(message["ts"]))  # type: ignore[arg-type]
    expected = topic.last_closed_time_relative(now, False)
    check = "ok" if expected == utc(bar["start"]) else f"late (expected {expected:%H:%M})"
    say("bar", f"{str(topic):<42} {utc(bar['start']):%H:%M} open {bar['open']:>10}  close {bar['close']:>10}  "
               f"last closed by Topic: {expected:%H:%M} {check}")
    return True


async def run(url: str, rest: str, seconds: float, drop_at: float | None) -> None:
    client = FeedClient()
    sender, stream = await quorvex.event.ws_stream(url, 3, client)
    topic_by_channel = {channel(t): t for t in TOPICS}
    http = quorvex.http.Client()
    start = time.monotonic()
    bars = other = 0
    while (left := seconds - (time.monotonic() - start)) > 0:
        if drop_at is not None and time.monotonic() - start >= drop_at:
            drop_at = None
            await http.request("POST", f"{rest}/sim/drop")
            say("server", "dropped every connection (no close frame); the next read reconnects")
        try:
            message = await asyncio.wait_for(anext(stream), min(left, 0.5))
        except TimeoutError:
            continue
        if print_bar(topic_by_channel, message):
            bars += 1
        else:
            other += 1
    say("stream", f"{bars} closed bars, {other} other messages, {client.connections} connections, "
                  f"{client.heartbeats} heartbeats")
    del sender, stream
    await rest_snapshot(rest)


def start_simulated_exchange() -> tuple[subprocess.Popen[str], str]:
    server = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "sim_exchange.py")],
        stdout=subprocess.PIPE, text=True)
    assert server.stdout is not None
    line = server.stdout.readline()
    if not line.startswith("listening on "):
        server.kill()
        raise SystemExit("the simulated exchange did not start")
    return server, f"127.0.0.1:{int(line.split()[-1])}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="WebSocket URL of a real exchange (default: a local simulated one)")
    parser.add_argument("--rest", help="REST base URL of that exchange")
    parser.add_argument("--seconds", type=float, default=12.0)
    args = parser.parse_args()
    # The stream's own records (connecting, reconnecting) in the same columns as ours.
    logging.basicConfig(format="%(asctime)s  %(levelname).4s log    %(message)s", datefmt="%H:%M:%S", level=logging.INFO)

    server = None
    if args.url:
        url, rest, drop_at = args.url, args.rest or "https://api.bybit.com", None
    else:
        server, address = start_simulated_exchange()
        url, rest, drop_at = f"ws://{address}/v5/public/spot", f"http://{address}", args.seconds / 2
        say("exchange", f"simulated exchange at {address} (one minute lasts one second)")
    try:
        asyncio.run(run(url, rest, args.seconds, drop_at))
    finally:
        if server is not None:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
