"""Parses a few market-data topics, prints what quorvex knows about their bars, and fetches the
last closed bar of each candle topic from a simulated exchange on 127.0.0.1."""

import asyncio
import datetime
import os
import sys

import quorvex.http
from quorvex import Symbol, Topic

sys.path.insert(0, os.path.dirname(__file__))
import local_exchange  # noqa: E402

TOPICS = [
    "bybit|candle?symbol=BTC/USDT&interval=1m",
    "coinbase|candle?interval=1h&symbol=ETHUSD",
    "binance|candle?interval=1w&symbol=sol_usdt",
    "glassnode|btc/market/price?i=1h",
    "cryptoquant|btc/exchange-flow/inflow?window=block",
    "amberdata|spot/ohlcv?timeInterval=day",
]


def main() -> None:
    now = datetime.datetime.now(datetime.timezone.utc)
    print(f"now: {now:%Y-%m-%d %H:%M:%S} UTC\n")
    print(f"{'topic':55} {'interval':>16} {'last closed bar (UTC)':>22} {'delay':>9}")
    for text in TOPICS:
        topic = Topic.from_str(text)
        interval = topic.interval()
        closed = topic.last_closed_time_relative(now, False)
        print(f"{str(topic):55} {str(interval):>16} {closed:%Y-%m-%d %H:%M}{'':>6} {topic.delay_ms():>7}ms")
    print()
    for pair in ["BTCUSDT", "ETH-USDC", "btc_usd", "SOLFDUSD", "XYZ"]:
        print(f"Symbol({pair!r}).split() -> {Symbol(pair).split()}")
    try:
        Topic.from_str("bybit|candle?symbol=XYZ")
    except Exception as error:  # quorvex reports refused topics as plain Exception
        print(f"\nbybit|candle?symbol=XYZ is refused: {error}")


async def fetch_last_bars() -> None:
    runner, base = await local_exchange.start()
    try:
        client = quorvex.http.Client()
        now = datetime.datetime.now(datetime.timezone.utc)
        print(f"\nlast closed bars from the simulated exchange at {base}:")
        for text in TOPICS:
            topic = Topic.from_str(text)
            closed = topic.last_closed_time_relative(now, False)
            params = topic.query_params()
            if topic.endpoint() != "candle" or closed is None:
                continue
            start = int(closed.timestamp() * 1000)
            url = f"{base}/v5/market/kline?symbol={params['symbol']}&interval={params['interval']}&start={start}"
            response = await client.request("GET", url)
            print(f"  {topic.provider():9} {response.status} {response.version} {response.body}")
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    main()
    asyncio.run(fetch_last_bars())
