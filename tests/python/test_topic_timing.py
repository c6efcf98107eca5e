"""Bar timing of topics: interval, last closed bar, provider delay, block counting."""

import gc
import sys
import time
from datetime import date, datetime, timedelta, timezone, tzinfo

import numpy as np
import pytest

from quorvex import Topic

UTC = timezone.utc
NOW = datetime(2024, 5, 17, 12, 3, 25, tzinfo=UTC)  # a Friday


def utc(*fields: int) -> datetime:
    return datetime(*fields, tzinfo=UTC)


class ZeroOffset(tzinfo):
    """A UTC-like zone that is not datetime.timezone.utc."""

    def utcoffset(self, dt):
        return timedelta(0)

    def dst(self, dt):
        return timedelta(0)

    def tzname(self, dt):
        return "UTC"


class RaisingEqZone(ZeroOffset):
    def __eq__(self, other):
        raise RuntimeError("__eq__ called")

    __hash__ = tzinfo.__hash__


# --- interval -----------------------------------------------------------------------------------

EXCHANGE_INTERVALS = {
    "1m": 60, "3m": 180, "5m": 300, "10m": 600, "15m": 900, "30m": 1800, "1h": 3600, "2h": 7200,
    "4h": 14400, "6h": 21600, "12h": 43200, "1d": 86400, "3d": 259200, "1w": 604800, "1M": 2592000,
}  # fmt: skip


@pytest.mark.parametrize(
    ("text", "seconds"),
    [(f"bybit|candle?interval={k}&symbol=BTCUSDT", v) for k, v in EXCHANGE_INTERVALS.items()]
    + [
        ("coinglass|x?interval=4h", 14400),
        ("|x?interval=1m", 60),
        ("Glassnode|x?interval=1h", 3600),  # a capitalised name is just another provider
        ("glassnode|x?i=10m", 600),
        ("glassnode|x?i=1h", 3600),
        ("glassnode|x?i=24h", 86400),
        ("glassnode|x?i=1w", 604800),
        ("glassnode|x?i=1month", 2592000),
        ("amberdata|x?timeInterval=minute", 60),
        ("amberdata|x?timeInterval=hour", 3600),
        ("amberdata|x?timeInterval=day", 86400),
        ("cryptoquant|x?window=min", 60),
        ("cryptoquant|x?window=block", 600),
        ("cryptoquant|x?window=10min", 600),
        ("cryptoquant|x?window=hour", 3600),
        ("cryptoquant|x?window=day", 86400),
        # No interval.
        ("bybit|candle?interval=1H", None),
        ("bybit|candle?interval=1month", None),
        ("bybit|candle?interval=60", None),
        ("bybit|candle?interval=", None),
        ("bybit|candle", None),
        ("bybit|candle?i=1h", None),
        ("glassnode|x?interval=1h", None),
        ("glassnode|x?i=1m", None),
        ("amberdata|x?interval=1m", None),
        ("amberdata|x?timeInterval=Minute", None),
        ("cryptoquant|x?interval=1m", None),
        ("cryptoquant|x?window=1h", None),
    ],
)
def test_interval(text, seconds):
    result = Topic.from_str(text).interval()
    if seconds is None:
        assert result is None
    else:
        assert type(result) is timedelta
        assert result == timedelta(seconds=seconds)
        assert result.microseconds == 0


def test_interval_of_a_topic_built_field_by_field():
    assert Topic("glassnode", "x", {"i": "1h"}).interval() == timedelta(hours=1)
    assert Topic("", "", {}).interval() is None


# --- delay and blocks ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "delay"),
    [
        *((f"coinbase|candle?interval={i}", 10000) for i in ("1m", "3m", "5m")),
        *((f"coinglass|x?interval={i}", 30000) for i in ("10m", "15m", "30m")),
        *((f"coinbase|candle?interval={i}", 3600000) for i in ("1d", "3d", "1w", "1M")),
        *((f"coinglass|x?interval={i}", 60000) for i in ("1h", "2h", "4h", "6h", "12h", "7m", "1D")),
        ("coinbase|candle", 60000),
        ("glassnode|x?i=10m", 30000),
        ("glassnode|x?i=1w", 3600000),
        ("glassnode|x?i=1month", 3600000),
        ("glassnode|x?i=1h", 60000),
        ("glassnode|x?i=24h", 60000),
        ("glassnode|x?interval=10m", 60000),
        ("glassnode|x", 60000),
        ("amberdata|x?timeInterval=minute", 10000),
        ("amberdata|x?timeInterval=day", 3600000),
        ("amberdata|x?timeInterval=hour", 60000),
        ("amberdata|x", 60000),
        ("cryptoquant|eth/exchange-flows/inflow?window=day", 180000),
        ("cryptoquant|eth/exchange-flows/inflow?window=min", 180000),
        ("cryptoquant|eth/exchange-flow/inflow?window=min", 180000),  # normalised to "flows/" first
        ("cryptoquant|eth/exchange-flowsx", 180000),
        ("cryptoquant|btc/eth/exchange-flows", 60000),
        ("cryptoquant|btc/exchange-flows/inflow?window=block", 30000),
        ("cryptoquant|x?window=10min", 30000),
        ("cryptoquant|x?window=min", 10000),
        ("cryptoquant|btc/market-data/price?window=hour", 60000),
        ("cryptoquant|x?window=day", 60000),
        ("cryptoquant|x", 60000),
        ("bybit|candle?interval=1m&symbol=BTCUSDT", 1000),
        ("bybit|candle?interval=1d", 1000),
        ("bybit|candle?interval=1H", 1000),
        ("binance|candle?interval=1M", 1000),
        ("Coinbase|candle?interval=1d", 1000),
        ("|", 1000),
    ],
)
def test_delay_ms(text, delay):
    result = Topic.from_str(text).delay_ms()
    assert type(result) is int
    assert result == delay


@pytest.mark.parametrize(
    ("text", "block"),
    [
        ("cryptoquant|btc/exchange-flows/inflow?window=block", True),
        ("cryptoquant|x?window=block&i=1h", True),
        ("cryptoquant|eth/exchange-flows/inflow?window=day", False),
        ("cryptoquant|x?window=10min", False),
        ("cryptoquant|x?window=Block", False),
        ("cryptoquant|x", False),
        ("Cryptoquant|x?window=block", False),
        ("glassnode|x?window=block", False),
        ("bybit|candle?interval=block", False),
    ],
)
def test_is_block(text, block):
    assert Topic.from_str(text).is_block() is block


# --- last closed bar ----------------------------------------------------------------------------

LAST_CLOSED_AT_NOW = {
    "1m": utc(2024, 5, 17, 12, 2), "3m": utc(2024, 5, 17, 12, 0), "5m": utc(2024, 5, 17, 11, 55),
    "10m": utc(2024, 5, 17, 11, 50), "15m": utc(2024, 5, 17, 11, 45), "30m": utc(2024, 5, 17, 11, 30),
    "1h": utc(2024, 5, 17, 11), "2h": utc(2024, 5, 17, 10), "4h": utc(2024, 5, 17, 8),
    "6h": utc(2024, 5, 17, 6), "12h": utc(2024, 5, 17, 0), "1d": utc(2024, 5, 16),
    "3d": utc(2024, 5, 14), "1w": utc(2024, 5, 9), "1M": utc(2024, 4, 17),
}  # fmt: skip


@pytest.mark.parametrize(("interval", "expected"), LAST_CLOSED_AT_NOW.items())
@pytest.mark.parametrize("is_collect", [False, True])
def test_bars_align_to_the_epoch(interval, expected, is_collect):
    t = Topic.from_str(f"bybit|candle?interval={interval}&symbol=BTCUSDT")
    assert t.last_closed_time_relative(NOW, is_collect) == expected


@pytest.mark.parametrize(
    ("text", "timestamp", "is_collect", "expected"),
    [
        # On, just after and just before a bar boundary.
        ("bybit|candle?interval=1m", utc(2024, 5, 17, 12, 3), False, utc(2024, 5, 17, 12, 2)),
        ("bybit|candle?interval=1m", utc(2024, 5, 17, 12, 3, 0, 1), False, utc(2024, 5, 17, 12, 2)),
        ("bybit|candle?interval=1m", utc(2024, 5, 17, 12, 2, 59, 999999), False, utc(2024, 5, 17, 12, 1)),
        # glassnode one-hour bars come two hours back when collecting; nothing else does.
        ("glassnode|x?i=1h", NOW, False, utc(2024, 5, 17, 11)),
        ("glassnode|x?i=1h", NOW, True, utc(2024, 5, 17, 10)),
        ("glassnode|x?i=24h", NOW, True, utc(2024, 5, 16)),
        ("glassnode|x?i=10m", NOW, True, utc(2024, 5, 17, 11, 50)),
        ("glassnode|x?i=1w", NOW, True, utc(2024, 5, 9)),
        ("Glassnode|x?interval=1h", NOW, True, utc(2024, 5, 17, 11)),
        ("bybit|candle?interval=1h", NOW, True, utc(2024, 5, 17, 11)),
        ("amberdata|x?timeInterval=hour", NOW, True, utc(2024, 5, 17, 11)),
        ("cryptoquant|x?window=hour", NOW, True, utc(2024, 5, 17, 11)),
        ("cryptoquant|x?window=block", NOW, False, utc(2024, 5, 17, 11, 50)),
        ("amberdata|x?timeInterval=minute", NOW, False, utc(2024, 5, 17, 12, 2)),
        # Around the epoch: instants before 1970 round down as well.
        ("bybit|candle?interval=1m", utc(1969, 12, 31, 23, 59, 30), False, utc(1969, 12, 31, 23, 58)),
        ("bybit|candle?interval=1m", utc(1969, 12, 31, 23, 59, 59, 999999), False, utc(1969, 12, 31, 23, 58)),
        ("bybit|candle?interval=1m", utc(1970, 1, 1), False, utc(1969, 12, 31, 23, 59)),
        ("bybit|candle?interval=1m", utc(1970, 1, 1, 0, 0, 30), False, utc(1969, 12, 31, 23, 59)),
        ("bybit|candle?interval=1d", utc(1969, 7, 20, 20, 17), False, utc(1969, 7, 19)),
        ("glassnode|x?i=1h", utc(1970, 1, 1, 0, 30), True, utc(1969, 12, 31, 22)),
        # At the ends of the range that fits in signed 64-bit nanoseconds.
        ("bybit|candle?interval=1m", utc(1677, 9, 21, 0, 12, 43, 145225), False, utc(1677, 9, 21, 0, 11)),
        ("bybit|candle?interval=1M", utc(1677, 9, 21, 0, 12, 44), False, utc(1677, 8, 4)),
        ("bybit|candle?interval=1m", utc(2262, 4, 11, 23, 47, 16, 854775), False, utc(2262, 4, 11, 23, 46)),
    ],
)
def test_last_closed_time_relative(text, timestamp, is_collect, expected):
    result = Topic.from_str(text).last_closed_time_relative(timestamp, is_collect)
    assert type(result) is datetime
    assert result == expected
    assert result.tzinfo == UTC and result.fold == 0
    assert result.utcoffset() == timedelta(0)


@pytest.mark.parametrize(
    "text", ["bybit|candle?interval=1H", "bybit|candle", "glassnode|x?interval=1h", "p|e?window=block"]
)
def test_no_interval_means_no_bar(text):
    t = Topic.from_str(text)
    assert t.last_closed_time_relative(NOW, False) is None
    assert t.last_closed_time_relative(NOW, True) is None
    assert t.last_closed_time(False) is None


def test_keyword_arguments():
    t = Topic.from_str("bybit|candle?interval=1m")
    assert t.last_closed_time_relative(timestamp=NOW, is_collect=False) == utc(2024, 5, 17, 12, 2)
    assert t.last_closed_time_relative(NOW, is_collect=True) == utc(2024, 5, 17, 12, 2)
    assert t.last_closed_time(is_collect=False) is not None


@pytest.mark.parametrize("is_collect", [False, True])
def test_last_closed_time_uses_the_clock(is_collect):
    t = Topic.from_str("glassnode|x?i=1h")
    offset = 7200 if is_collect else 3600

    def expected(epoch: float) -> datetime:
        seconds = int(epoch)
        return datetime.fromtimestamp(seconds - seconds % 3600 - offset, UTC)

    before = time.time()
    result = t.last_closed_time(is_collect)
    after = time.time()
    assert type(result) is datetime and result.tzinfo == UTC
    assert result in (expected(before), expected(after))


# --- out of range -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "timestamp",
    [
        utc(1677, 9, 21, 0, 12, 43, 145224),
        utc(1677, 9, 21),
        utc(2262, 4, 11, 23, 47, 16, 854776),
        utc(2262, 4, 12),
        datetime.min.replace(tzinfo=UTC),
        datetime.max.replace(tzinfo=UTC),
    ],
    ids=str,
)
def test_timestamp_outside_the_nanosecond_range(timestamp):
    t = Topic.from_str("bybit|candle?interval=1m")
    with pytest.raises(OverflowError) as info:
        t.last_closed_time_relative(timestamp, False)
    assert type(info.value) is OverflowError
    assert "1677-09-21" in str(info.value) and "2262-04-11" in str(info.value)
    assert t.last_closed_time_relative(NOW, False) == utc(2024, 5, 17, 12, 2)  # still usable


def test_timestamp_outside_the_range_without_interval_is_just_no_bar():
    assert Topic.from_str("bybit|candle").last_closed_time_relative(datetime.max.replace(tzinfo=UTC), False) is None


# --- argument conversion ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "timestamp",
    [
        NOW.replace(tzinfo=timezone(timedelta(0))),
        NOW.replace(tzinfo=timezone(timedelta(0), "Z")),
        type("Moment", (datetime,), {})(2024, 5, 17, 12, 3, 25, tzinfo=UTC),
    ],
    ids=["utc-by-offset", "named-zero-offset", "datetime-subclass"],
)
def test_timestamp_accepted(timestamp):
    result = Topic.from_str("bybit|candle?interval=1m").last_closed_time_relative(timestamp, False)
    assert type(result) is datetime
    assert result == utc(2024, 5, 17, 12, 2)


def _foreign_zones():
    zones = [ZeroOffset(), timezone(timedelta(hours=1)), timezone(timedelta(0, 1))]
    try:
        from zoneinfo import ZoneInfo

        zones.append(ZoneInfo("UTC"))
    except Exception:  # no time zone data on this machine
        pass
    return zones


@pytest.mark.parametrize("zone", _foreign_zones(), ids=repr)
def test_timestamp_with_a_foreign_tzinfo(zone):
    with pytest.raises(ValueError) as info:
        Topic.from_str("bybit|candle?interval=1m").last_closed_time_relative(NOW.replace(tzinfo=zone), False)
    assert type(info.value) is ValueError
    assert str(info.value) == "expected datetime.timezone.utc"


def test_timestamp_with_a_tzinfo_whose_comparison_raises():
    # The comparison's own error may surface or be reported as a foreign zone, but it must not
    # be swallowed into a result or turn into a SystemError.
    with pytest.raises((RuntimeError, ValueError)) as info:
        Topic.from_str("bybit|candle?interval=1m").last_closed_time_relative(
            NOW.replace(tzinfo=RaisingEqZone()), False
        )
    assert type(info.value) in (RuntimeError, ValueError)


def test_naive_timestamp():
    with pytest.raises(TypeError) as info:
        Topic.from_str("bybit|candle?interval=1m").last_closed_time_relative(datetime(2024, 5, 17), False)
    assert str(info.value) == "argument 'timestamp': expected a datetime with non-None tzinfo"


@pytest.mark.parametrize("bad", [date(2024, 5, 17), "2024-05-17T12:03:25Z", 1715947405, None])
def test_timestamp_of_the_wrong_type(bad):
    with pytest.raises(TypeError) as info:
        Topic.from_str("bybit|candle?interval=1m").last_closed_time_relative(bad, False)
    assert str(info.value).startswith("argument 'timestamp': ")


@pytest.mark.parametrize(
    ("flag", "collecting"),
    [(True, True), (False, False), (np.True_, True), (np.False_, False), (np.bool_(1), True)],
    ids=repr,
)
def test_is_collect_takes_python_and_numpy_booleans(flag, collecting):
    t = Topic.from_str("glassnode|x?i=1h")
    expected = utc(2024, 5, 17, 10) if collecting else utc(2024, 5, 17, 11)
    assert t.last_closed_time_relative(NOW, flag) == expected
    assert t.last_closed_time(flag) is not None


class bool_:  # noqa: N801 - the name numpy uses, from another module
    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "flag", [1, 0, None, "True", 1.0, np.int64(1), np.array([True]), bool_()], ids=repr
)
def test_is_collect_refuses_everything_else(flag):
    t = Topic.from_str("glassnode|x?i=1h")
    for call in (lambda: t.last_closed_time(flag), lambda: t.last_closed_time_relative(NOW, flag)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith("argument 'is_collect': ")


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.last_closed_time_relative(NOW),
        lambda t: t.last_closed_time_relative(NOW, False, 1),
        lambda t: t.last_closed_time_relative(NOW, collect=False),
        lambda t: t.last_closed_time(),
        lambda t: t.last_closed_time(False, False),
        lambda t: t.interval(1),
        lambda t: t.delay_ms(1),
        lambda t: t.is_block(1),
    ],
)
def test_missing_or_extra_arguments(call):
    with pytest.raises(TypeError):
        call(Topic.from_str("bybit|candle?interval=1m"))


def test_timestamp_arguments_keep_their_reference_counts():
    t = Topic.from_str("bybit|candle?interval=1m")
    zone = ZeroOffset()
    good = datetime(2024, 5, 17, 12, 3, 25, tzinfo=UTC)
    foreign = good.replace(tzinfo=zone)
    naive = good.replace(tzinfo=None)
    far = datetime.max.replace(tzinfo=UTC)
    objects = (zone, good, foreign, naive, far, UTC)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(1000):
        t.last_closed_time_relative(good, False)
        with pytest.raises(ValueError):
            t.last_closed_time_relative(foreign, True)
        with pytest.raises(TypeError):
            t.last_closed_time_relative(naive, True)
        with pytest.raises(OverflowError):
            t.last_closed_time_relative(far, True)
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    assert after[:5] == before[:5]
    assert abs(after[5] - before[5]) < 10  # timezone.utc may be immortal; it must not leak
