"""Speed of turning exchange messages (bytes) into Python objects: quorvex's one-pass reader
against the standard library's json.loads and orjson.loads, on the same bytes in the same run.

Run: .venv/bin/python bench/json_convert.py [--quick]
Needs the test-only extension (built by scripts/test.sh; QUORVEX_TESTING_DIR points elsewhere).

Feeds, each a list of messages converted in turn:
- one kline message, the same bytes every time;
- 1,000 klines whose times, prices and volumes vary from message to message (a live feed);
- klines and trades in turn (two kinds of message on one connection);
- order book deltas with 1 to 5 bids and 1 to 3 asks at random (the layout keeps changing);
- order book updates of 10 to 13 levels a side in turn (four layouts that share most of their
  bytes and differ only late);
- klines, trades and order book deltas in turn.

quorvex reads a message laid out as an earlier one value by value, after that message's layout;
"quorvex, no layouts" is the same reader with that turned off, which shows what it gains on steady
feeds and what it costs where layouts keep changing. Each reader converts each feed a fixed number
of times; the best of several repeats counts, the readers taking turns within each repeat. The
table shows nanoseconds per message and orjson's time divided by quorvex's (above 1: quorvex is
faster). quorvex also sorts every object's keys, which the peers do not.
"""

from __future__ import annotations

import gc
import json
import os
import pathlib
import sys
import time
from typing import Callable

import orjson

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, os.environ.get("QUORVEX_TESTING_DIR", str(ROOT / "build/tests/tests/cpp/python_ext")))
import _quorvex_testing as native  # noqa: E402

# A closed one-minute candle as an exchange pushes it: 12 fields around a nested "k" object.
KLINE = (
    b'{"stream":"btcusdt@kline_1m","data":{"e":"kline","E":1700000000123,"s":"BTCUSDT","k":'
    b'{"t":1700000000000,"T":1700000059999,"s":"BTCUSDT","i":"1m","f":3001234567,"L":3001234789,'
    b'"o":"37000.10","c":"37010.55","h":"37020.00","l":"36990.01","v":"12.345","n":223,'
    b'"x":true,"q":"456789.12","V":"6.1","Q":"225000.5","B":"0"}}}'
)


def klines(count: int) -> list[bytes]:
    """Klines as the WebSocket benchmark's server pushes them: times, prices and volumes vary."""
    return [
        (
            '{"topic":"kline.1.BTCUSDT","type":"snapshot","ts":%d,"send_ns":%d,"data":[{"start":1700000000000,'
            '"end":1700000059999,"interval":"1","open":"37012.5","close":"370%02d.%d","high":"370%02d.%d",'
            '"low":"370%02d.%d","volume":"123.%03d","turnover":"4567890.%04d","confirm":false,"timestamp":%d,"seq":%d}]}'
            % (1797159051045 + i // 128, 1797159051045989860 + i, (i * 7) % 100, i % 10, (i * 11) % 100, i % 10,
               (i * 13) % 100, i % 10, (i * 17) % 1000, (i * 19) % 10000, 1797159051045 + i // 128, 1000000000 + i)
        ).encode()
        for i in range(count)
    ]


def trades(count: int) -> list[bytes]:
    return [
        (
            '{"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":%d,"data":[{"T":%d,"s":"BTCUSDT","S":"%s",'
            '"v":"0.%03d","p":"370%02d.%d","L":"PlusTick","i":"9a1c-%d","BT":false}]}'
            % (1797159051045 + i, 1797159051045 + i, "Buy" if i % 3 else "Sell", i % 1000, i % 100, i % 10, i)
        ).encode()
        for i in range(count)
    ]


def book_deltas(count: int) -> list[bytes]:
    """Order book deltas of varying depth: almost every message is laid out unlike the previous one."""
    state = 12345  # a fixed linear congruential sequence: the same feed in every run
    out = []
    for i in range(count):
        state = (state * 1103515245 + 12345) % 2**31
        bids, asks = 1 + state % 5, 1 + (state // 5) % 3
        side = lambda base, n: ",".join('["%d.%d","%d.%03d"]' % (base + j, i % 10, j, i % 1000) for j in range(n))
        out.append(
            ('{"topic":"orderbook.50.BTCUSDT","type":"delta","ts":%d,"data":{"s":"BTCUSDT","b":[%s],"a":[%s],'
             '"u":%d,"seq":%d}}' % (1797159051045 + i, side(37000, bids), side(37100, asks), i, 1000000 + i)).encode()
        )
    return out


def deep_books() -> list[bytes]:
    return [
        json.dumps(
            {
                "e": "depthUpdate",
                "E": 1700000000123 + depth,
                "b": [[f"{37000 - level * 0.1:.2f}", f"{level + 0.5:.3f}"] for level in range(depth)],
                "a": [[f"{37001 + level * 0.1:.2f}", f"{level + 1.5:.3f}"] for level in range(depth)],
            },
            separators=(",", ":"),
        ).encode()
        for depth in (10, 11, 12, 13)
    ]


def in_turn(*feeds: list[bytes]) -> list[bytes]:
    return [message for group in zip(*feeds) for message in group]


def ns_per_message(function: Callable[[bytes], object], feed: list[bytes], rounds: int) -> float:
    gc.collect()
    start = time.perf_counter_ns()
    for _ in range(rounds):
        for message in feed:
            function(message)
    return (time.perf_counter_ns() - start) / (rounds * len(feed))


def main() -> None:
    quick = "--quick" in sys.argv
    messages, repeats = (10_000, 3) if quick else (50_000, 15)
    feeds = {
        "one kline, the same bytes": [KLINE],
        "klines, values varying": klines(1000),
        "klines and trades in turn": in_turn(klines(500), trades(500)),
        "book deltas, depth varying": book_deltas(1000),
        "books of 10-13 levels in turn": deep_books(),
        "klines, trades, book deltas": in_turn(klines(334), trades(334), book_deltas(334)),
    }
    for feed in feeds.values():
        for message in feed:
            assert native.json_loads(message) == json.loads(message) == orjson.loads(message)
    readers: list[tuple[str, Callable[[bytes], object]]] = [
        ("quorvex", native.json_loads),
        ("quorvex, no layouts", native.json_loads),  # the same function, with layouts turned off
        ("quorvex via tree", native.json_loads_tree),
        ("json.loads", json.loads),
        ("orjson.loads", orjson.loads),
    ]
    print(f"ns per message, best of {repeats} repeats of {messages} messages; orjson / quorvex above 1: quorvex faster")
    print(f"{'feed':<30}" + "".join(f"{name:>21}" for name, _ in readers) + f"{'orjson / quorvex':>18}")
    for feed_name, feed in feeds.items():
        rounds = max(1, messages // len(feed))
        times = {name: float("inf") for name, _ in readers}
        for _ in range(repeats):
            for name, function in readers:
                native.use_json_patterns(name != "quorvex, no layouts")
                times[name] = min(times[name], ns_per_message(function, feed, rounds))
        native.use_json_patterns(True)
        print(f"{feed_name:<30}" + "".join(f"{times[name]:>21.0f}" for name, _ in readers)
              + f"{times['orjson.loads'] / times['quorvex']:>18.2f}")


if __name__ == "__main__":
    main()
