"""Parses a few market-data topics and prints what quorvex knows about their bars."""

import datetime

from quorvex import Symbol, Topic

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


if __name__ == "__main__":
    main()
