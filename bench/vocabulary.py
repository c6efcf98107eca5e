"""Speed of the vocabulary types against what a user would write in plain Python.

Run: .venv/bin/python bench/vocabulary.py [--quick]

Each operation runs a fixed number of iterations; the best of several repeats counts. The table shows
nanoseconds per operation for quorvex and for the pure-Python version, and the speed-up
(pure-Python time divided by quorvex time).
"""

from __future__ import annotations

import gc
import pickle
import sys
import time
from typing import Callable

from quorvex import Symbol, Topic

# --- the pure-Python version ---------------------------------------------------------------------

_SEPARATORS = "-/:_"
_QUOTES = ("FDUSD", "fdusd", "USDTM", "usdtm", "USDCM", "usdcm", "USDT", "USDC", "usdt", "usdc", "USD", "usd")


class PySymbol:
    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text.encode()[:23].decode(errors="ignore")

    def split(self) -> tuple[str, str] | None:
        text = self.text
        for i, ch in enumerate(text):
            if ch in _SEPARATORS:
                return text[:i], text[i + 1 :]
        if len(text) < 3:
            return None
        for quote in _QUOTES:
            if text.endswith(quote):
                return text[: -len(quote)], quote
        return None

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PySymbol) and self.text == other.text

    def __hash__(self) -> int:
        return sum(map(ord, self.text))


class PyTopic:
    __slots__ = ("_provider", "_endpoint", "_params")

    def __init__(self, provider: str, endpoint: str, query_params: dict[str, str]) -> None:
        self._provider = provider
        self._endpoint = endpoint
        self._params = dict(sorted(query_params.items()))

    @classmethod
    def from_str(cls, topic: str) -> PyTopic:
        parts = topic.split("|")
        if len(parts) == 1:
            raise Exception("cannot find endpoint in the topic")
        if len(parts) > 2:
            raise Exception("topic must be in the '{provider}|{endpoint}' format")
        provider, rest = parts
        endpoint, _, query = rest.partition("?")
        if provider == "cryptoquant":
            endpoint = endpoint.replace("flow/", "flows/", 1)
        params: dict[str, str] = {}
        for piece in query.split("&"):
            fields = piece.split("=")
            if len(fields) >= 2:
                params[fields[0]] = fields[1]
        if endpoint == "candle" and "symbol" in params:
            value = params["symbol"]
            pair = PySymbol(value).split() if len(value.encode()) <= 23 else None
            if pair is None:
                raise Exception("invalid symbol '{symbol}'")
            base, quote = pair
            if "bybit" in provider or "binance" in provider:
                params["symbol"] = base + quote
            if "coinbase" in provider:
                params["symbol"] = f"{base}-{quote}"
        return cls(provider, endpoint, params)

    def query_params(self) -> dict[str, str]:
        return dict(self._params)

    def query_params_str(self) -> str:
        return "".join(f"{k}={v}&" for k, v in self._params.items()).rstrip("&")

    def endpoint_with_query_params(self) -> str:
        if not self._params:
            return self._endpoint
        return f"{self._endpoint}?{self.query_params_str()}"

    def __str__(self) -> str:
        return f"{self._provider}|{self.endpoint_with_query_params()}"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PyTopic):
            return NotImplemented
        return (self._provider, self.endpoint_with_query_params()) == (
            other._provider,
            other.endpoint_with_query_params(),
        )

    def __hash__(self) -> int:
        return hash((self._provider, self.endpoint_with_query_params()))


# --- the measurement -----------------------------------------------------------------------------

TEXT = "bybit|candle?symbol=BTC/USDT&interval=1m"
SAME = "bybit|candle?interval=1m&symbol=BTCUSDT"


def best_ns_per_op(fn: Callable[[], object], iterations: int, repeats: int) -> float:
    """Best of `repeats` timings of `iterations` calls, in nanoseconds per call."""
    loop = range(iterations)
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            start = time.perf_counter_ns()
            for _ in loop:
                fn()
            best = min(best, time.perf_counter_ns() - start)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best / iterations


def main() -> None:
    quick = "--quick" in sys.argv
    iterations, repeats = (2_000, 3) if quick else (50_000, 7)

    q_topic, q_same = Topic.from_str(TEXT), Topic.from_str(SAME)
    p_topic, p_same = PyTopic.from_str(TEXT), PyTopic.from_str(SAME)
    q_symbol, p_symbol = Symbol("BTCUSDT"), PySymbol("BTCUSDT")

    # Both sides must agree before their speed is worth comparing.
    assert str(q_topic) == str(p_topic) == SAME
    assert q_topic == q_same and p_topic == p_same
    assert q_topic.query_params() == p_topic.query_params()
    assert q_symbol.split() == p_symbol.split() == ("BTC", "USDT")
    assert pickle.loads(pickle.dumps(q_topic, 5)) == q_topic
    assert pickle.loads(pickle.dumps(p_topic, 5)) == p_topic

    dumps, loads = pickle.dumps, pickle.loads
    cases: list[tuple[str, Callable[[], object], Callable[[], object]]] = [
        ("Topic.from_str", lambda: Topic.from_str(TEXT), lambda: PyTopic.from_str(TEXT)),
        ("str(topic)", lambda: str(q_topic), lambda: str(p_topic)),
        ("hash(topic)", lambda: hash(q_topic), lambda: hash(p_topic)),
        ("topic == topic", lambda: q_topic == q_same, lambda: p_topic == p_same),
        ("topic.query_params()", q_topic.query_params, p_topic.query_params),
        ("Symbol.split", q_symbol.split, p_symbol.split),
        ("pickle round trip (topic)", lambda: loads(dumps(q_topic, 5)), lambda: loads(dumps(p_topic, 5))),
        ("pickle round trip (symbol)", lambda: loads(dumps(q_symbol, 5)), lambda: loads(dumps(p_symbol, 5))),
    ]

    header = f"{'operation':<28} {'quorvex ns/op':>14} {'pure-Python ns/op':>18} {'speed-up':>9}"
    print(f"{iterations} iterations, best of {repeats}; Python {sys.version.split()[0]}")
    print(header)
    print("-" * len(header))
    for name, native, pure in cases:
        q_ns = best_ns_per_op(native, iterations, repeats)
        p_ns = best_ns_per_op(pure, iterations, repeats)
        print(f"{name:<28} {q_ns:>14.1f} {p_ns:>18.1f} {p_ns / q_ns:>8.1f}x")


if __name__ == "__main__":
    main()
