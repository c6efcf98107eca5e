"""Speed of turning exchange messages (bytes) into Python objects: quorvex's one-pass reader
against the standard library's json.loads and orjson.loads, on the same bytes in the same run.
Two streams: one kline message again and again, and order book updates whose depth changes from
one message to the next (layouts that share most of their bytes and take turns).

Run: .venv/bin/python bench/json_convert.py [--quick]
Needs the test-only extension (built by scripts/test.sh; QUORVEX_TESTING_DIR points elsewhere).

Each reader converts the message a fixed number of times; the best of several repeats counts. The
table shows nanoseconds per message and each peer's time divided by quorvex's (above 1: quorvex
is faster). quorvex also sorts every object's keys, which the peers do not.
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

# Order book updates of 10 to 13 levels a side, in turn.
BOOKS = [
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


def ns_per_call(function: Callable[[bytes], object], messages: list[bytes], calls: int) -> float:
    gc.collect()
    count = len(messages)
    start = time.perf_counter_ns()
    for i in range(calls):
        function(messages[i % count])
    return (time.perf_counter_ns() - start) / calls


def main() -> None:
    quick = "--quick" in sys.argv
    calls, repeats = (20_000, 3) if quick else (50_000, 25)
    for message in [KLINE, *BOOKS]:
        assert native.json_loads(message) == json.loads(message) == orjson.loads(message)
        assert native.json_loads(message) == native.json_loads_tree(message)
    compare(f"{len(KLINE)}-byte kline message", [KLINE], calls, repeats)
    compare(f"order book updates of 10 to 13 levels in turn ({len(BOOKS[0])}-{len(BOOKS[-1])} bytes)", BOOKS,
            calls, repeats)


def compare(title: str, messages: list[bytes], calls: int, repeats: int) -> None:

    readers: list[tuple[str, Callable[[bytes], object]]] = [
        ("quorvex one pass", native.json_loads),
        ("quorvex via tree", native.json_loads_tree),
        ("json.loads", json.loads),
        ("orjson.loads", orjson.loads),
    ]
    # The readers take turns within each repeat, so that a busy machine slows them alike.
    times = {name: float("inf") for name, _ in readers}
    for _ in range(repeats):
        for name, function in readers:
            times[name] = min(times[name], ns_per_call(function, messages, calls))
    ours = times["quorvex one pass"]
    print(f"{title}, {calls} calls x {repeats} repeats, best repeat")
    print(f"{'reader':<18} {'ns/message':>11} {'time / quorvex one pass':>24}")
    for name, _ in readers:
        print(f"{name:<18} {times[name]:>11.0f} {times[name] / ours:>24.2f}")


if __name__ == "__main__":
    main()
