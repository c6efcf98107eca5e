"""TLS as shipped: the module's own OpenSSL (linked in, hidden) against a peer that runs on Python's
ssl (the system's OpenSSL), both in this one process."""

from __future__ import annotations

import asyncio
import json
import ssl
from pathlib import Path

import certifi
import pytest

from quorvex.event import WsSender, ws_stream
from ws_server import WsServer

DATA = Path(__file__).parent / "data"
# A self-signed certificate for IP 127.0.0.1 (valid until 2126), its own trust anchor.
CERT = DATA / "loopback_cert.pem"
KEY = DATA / "loopback_key.pem"


class Subscriber:
    async def on_connected(self, sender: WsSender) -> None:
        await sender.send(json.dumps({"op": "subscribe"}))

    async def heartbeat(self, sender: WsSender) -> None:
        pass


@pytest.fixture
def tls_server():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = WsServer(ssl=context)
    yield server
    server.close()


async def test_wss_trusts_the_bundle_that_ssl_cert_file_names(tls_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(CERT))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    _, stream = await ws_stream(f"wss://127.0.0.1:{tls_server.port}", 30, Subscriber())
    await asyncio.to_thread(tls_server.wait_for, lambda: tls_server.received == ['{"op": "subscribe"}'])
    tls_server.push(json.dumps({"price": 1.5}))
    assert await asyncio.wait_for(anext(stream), 10) == {"price": 1.5}


async def test_wss_refuses_a_peer_the_named_bundle_does_not_vouch_for(tls_server, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certifi.where())
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with pytest.raises(Exception, match=r"certificate verify failed .*self-signed certificate"):
        await ws_stream(f"wss://127.0.0.1:{tls_server.port}", 30, Subscriber())
