"""Typical use of quorvex, checked against the shipped stubs with mypy --strict."""

import copy
import datetime
import pickle

import quorvex
import quorvex.event
import quorvex.http
from quorvex import Symbol, Topic


def last_bar(topic: Topic, now: datetime.datetime) -> datetime.datetime | None:
    return topic.last_closed_time_relative(now, is_collect=False)


def describe(text: str) -> str:
    topic = Topic.from_str(text)
    interval: datetime.timedelta | None = topic.interval()
    params: dict[str, str] = topic.query_params()
    pair: tuple[str, str] | None = Symbol(params.get("symbol", "")).split()
    same: Topic = pickle.loads(pickle.dumps(copy.deepcopy(topic)))
    state: bytes = topic.__getstate__()
    return f"{quorvex.__version__} {topic} {interval} {pair} {same == topic} {len(state)} {topic.delay_ms() + 1}"


built = Topic("bybit", "candle", {"interval": "1m"})
print(describe(str(built)), last_bar(built, datetime.datetime.now(datetime.timezone.utc)), built.is_block())
print(quorvex.http.__name__, quorvex.event.__name__, Topic.__getnewargs__(), Symbol.__getnewargs__())


async def fetch(url: str) -> tuple[int, str, dict[str, str], int | None]:
    client = quorvex.http.Client()
    response: quorvex.http.Response = await client.request("GET", url, {"accept": "application/json"}, None)
    return response.status, response.body, response.headers, response.content_length


class Feed:
    def __init__(self) -> None:
        self.senders: list[quorvex.event.WsSender] = []

    async def on_connected(self, sender: quorvex.event.WsSender) -> None:
        self.senders.append(sender)
        await sender.send('{"op": "subscribe", "args": ["kline.1.BTCUSDT"]}')

    async def heartbeat(self, sender: quorvex.event.WsSender) -> None:
        await sender.ping(None)


async def stream(url: str) -> list[object]:
    sender, messages = await quorvex.event.ws_stream(url, 20, Feed())
    await sender.send("{}")
    received: list[object] = []
    async for message in messages:
        received.append(message)
        if len(received) == 3:
            break
    return received
