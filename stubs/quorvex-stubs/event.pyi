import asyncio
from typing import Any, Awaitable, Protocol, final

__all__ = ["ws_stream", "WsSender"]

class StreamClient(Protocol):
    """What `ws_stream` calls back: once per connection, and on every heartbeat tick."""

    def on_connected(self, sender: WsSender, /) -> Awaitable[object]: ...
    def heartbeat(self, sender: WsSender, /) -> Awaitable[object]: ...

def ws_stream(
    url: str, heartbeat_interval: int, py_client: StreamClient
) -> asyncio.Future[tuple[WsSender, StreamIter]]: ...

@final
class WsSender:
    def __new__(cls, *args: Any, **kwargs: Any) -> WsSender: ...
    # Already complete when the queue had room; an asyncio future otherwise.
    def send(self, text: str) -> Awaitable[None]: ...
    def ping(self, text: str | None) -> Awaitable[None]: ...

@final
class StreamIter:
    """Not importable: `ws_stream` hands it out as the second value of its result."""

    def __new__(cls, *args: Any, **kwargs: Any) -> StreamIter: ...
    def __aiter__(self) -> StreamIter: ...
    # Already complete when a message was waiting in the buffer; an asyncio future otherwise.
    def __anext__(self) -> Awaitable[Any]: ...
