"""quorvex.http against a real aiohttp server on 127.0.0.1."""

import asyncio
import os
import sys

import pytest
import zstandard

import quorvex.http
from quorvex.http import Client, Response

sys.path.insert(0, os.path.dirname(__file__))
from http_server import LocalServer  # noqa: E402


@pytest.fixture
async def server():
    test_server = LocalServer()
    await test_server.start()
    yield test_server
    await test_server.stop()


async def failure(awaitable) -> str:
    with pytest.raises(Exception) as caught:
        await awaitable
    assert type(caught.value) is Exception
    return str(caught.value)


def test_module_registration():
    assert quorvex.http.__all__ == ["Client", "Response"]
    assert Client.__module__ == "builtins" and Response.__module__ == "builtins"
    assert Client.__text_signature__ == "()"
    assert Client.request.__text_signature__ == "($self, method, url, headers=None, body=None)"
    with pytest.raises(TypeError, match="No constructor defined for Response"):
        Response()
    with pytest.raises(TypeError):
        type("Sub", (Client,), {})


async def test_get_yields_a_complete_response(server):
    response = await Client().request("GET", server.origin + "/text")
    assert (response.status, response.ok, response.version) == (200, True, "HTTP/1.1")
    assert response.url == server.origin + "/text"
    assert response.body == "hello, world"
    assert response.content_length == len("hello, world")
    assert response.headers["content-type"].startswith("text/plain")
    assert all(name == name.lower() for name in response.headers)
    assert response.headers is not response.headers  # a new dict on every read
    assert response.body is response.body  # the text is built once
    with pytest.raises(AttributeError):
        response.status = 1  # type: ignore[misc]


async def test_origin_url_is_serialised_with_its_slash(server):
    response = await Client().request("GET", server.origin)
    assert response.url == server.origin + "/"
    assert response.status == 404 and response.ok is False


async def test_default_headers_and_their_replacement(server):
    client = Client()
    await client.request("GET", server.origin + "/text")
    first = server.seen[-1]
    assert first.header("user-agent") == ["quorvex/0.1.0"]
    assert first.header("accept") == ["*/*"]
    assert first.header("accept-encoding") == ["zstd"]
    await client.request("GET", server.origin + "/text", {"User-Agent": "mine", "ACCEPT": "text/plain"})
    second = server.seen[-1]
    assert second.header("user-agent") == ["mine"]
    assert second.header("accept") == ["text/plain"]


async def test_headers_go_out_in_byte_order_of_their_names(server):
    await Client().request("GET", server.origin + "/text", {"a": "1", "B": "2", "c": ""})
    names = [k.lower() for k, _ in server.seen[-1].raw_headers if k.lower() in ("a", "b", "c")]
    assert names == ["b", "a", "c"]
    assert server.seen[-1].header("c") == [""]


@pytest.mark.parametrize(
    ("headers", "message"),
    [({"x y": "1"}, "invalid HTTP header name"), ({"x": "a\nb"}, "failed to parse header value"),
     ({"x": "a\x7f"}, "failed to parse header value")],
)
async def test_bad_request_headers_send_nothing(server, headers, message):
    assert await failure(Client().request("GET", server.origin + "/text", headers)) == message
    assert server.seen == []


@pytest.mark.parametrize(
    ("method", "url", "message"),
    [("", "http://127.0.0.1/", "invalid HTTP method"), ("GE T", "http://127.0.0.1/", "invalid HTTP method"),
     ("GET", "bareword", "relative URL without a base"), ("GET", "http://[::1/", "invalid IPv6 address"),
     ("GET", "http://127.0.0.1:99999/", "invalid port number"), ("GET", "http:///", "empty host"),
     ("GET", "ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)")],
)
async def test_refused_requests_fail_when_awaited(method, url, message):
    awaitable = Client().request(method, url)
    assert isinstance(awaitable, asyncio.Future)
    assert await failure(awaitable) == message


async def test_wrong_argument_types_raise_at_the_call():
    client = Client()
    for args, name in [((1, "http://x/"), "method"), (("GET", b"http://x/"), "url"),
                       (("GET", "http://x/", ["a"]), "headers"), (("GET", "http://x/", {"a": 1}), "headers"),
                       (("GET", "http://x/", None, b"x"), "body")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            client.request(*args)
    with pytest.raises(TypeError):
        client.request("GET")


def test_no_running_loop_raises_at_once():
    with pytest.raises(RuntimeError):
        Client().request("GET", "http://127.0.0.1:1/")


async def test_methods_keep_their_case_and_bodies_go_as_given(server):
    response = await Client().request("PURGE", server.origin + "/echo", None, "héllo")
    assert response.body == '{"method": "PURGE", "body": "h\\u00e9llo"}'
    seen = server.seen[-1]
    assert seen.body == "héllo".encode()
    assert seen.header("content-type") == []
    await Client().request("POST", server.origin + "/echo", None, "")
    assert server.seen[-1].header("content-length") == ["0"]

    # aiohttp refuses lower-case methods, so a bare socket server shows what goes on the wire.
    request_lines = []

    async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        request_lines.append((await reader.readline()).decode())
        while (await reader.readline()) not in (b"\r\n", b""):
            pass
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
        await writer.drain()
        writer.close()

    raw = await asyncio.start_server(answer, "127.0.0.1", 0)
    port = raw.sockets[0].getsockname()[1]
    async with raw:
        assert (await Client().request("get", f"http://127.0.0.1:{port}/x")).body == "ok"
    assert request_lines == ["get /x HTTP/1.1\r\n"]


async def test_transient_statuses_are_retried_and_others_are_not(server):
    client = Client()
    response = await client.request("GET", server.origin + "/status?code=503&times=3&key=a")
    assert (response.status, response.body) == (200, "ok after 3")
    response = await client.request("GET", server.origin + "/status?code=429&times=1&key=b")
    assert (response.status, response.body) == (200, "ok after 1")
    response = await client.request("GET", server.origin + "/status?code=404&times=1&key=c")
    assert (response.status, response.body) == (404, "attempt 1")
    assert server.counters["c"] == 1


async def test_only_the_first_value_of_a_header_is_kept(server):
    response = await Client().request("GET", server.origin + "/cookies")
    assert response.headers["set-cookie"] == "a=1"


async def test_non_ascii_header_value_fails_the_request(server):
    assert await failure(Client().request("GET", server.origin + "/non-ascii-header")) == \
        "failed to convert header to a str"


async def test_a_repeat_that_is_never_shown_may_hold_anything():
    raw, url, _ = await raw_answer(b"HTTP/1.1 200 OK\r\nX-A: first\r\nContent-Type: text/plain; charset=latin1\r\n"
                                   b"X-A: s\xe9cond\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n\xe9")
    async with raw:
        response = await Client().request("GET", url)
    assert list(response.headers.items())[:2] == [("x-a", "first"), ("content-type", "text/plain; charset=latin1")]
    assert response.body == "é"  # decoded by the first content-type


async def raw_answer(answer: bytes) -> tuple[asyncio.Server, str, list[int]]:
    """A server on 127.0.0.1 that answers every request with `answer` and counts the requests."""
    requests = [0]

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            await reader.readuntil(b"\r\n\r\n")
            requests[0] += 1
            writer.write(answer)
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    raw = await asyncio.start_server(serve, "127.0.0.1", 0)
    return raw, f"http://127.0.0.1:{raw.sockets[0].getsockname()[1]}/", requests


async def test_bodies_received_into_kept_buffers_never_mix():
    # Body buffers go from one response to the next. 64 requests in flight, of sizes on both sides of
    # what is kept and of every framing and decoding path, each with bytes of its own: every body
    # must arrive exactly, without a byte of another or of an earlier attempt.
    attempts: dict[str, int] = {}

    def answer(kind: str, body: bytes, seed: str) -> bytes:
        if kind == "chunked":
            chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 50_000]), body[i:i + 50_000])
                              for i in range(0, len(body), 50_000))
            return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
        if kind == "close":
            return b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body
        if kind == "zstd":
            body = zstandard.ZstdCompressor().compress(body)
            return b"HTTP/1.1 200 OK\r\nContent-Encoding: zstd\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        if kind == "bom":
            body = b"\xef\xbb\xbf" + body
        if kind == "latin1":
            return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Length: %d\r\n\r\n"
                    % len(body) + body.replace(b"-", b"\xe9"))
        if kind == "304":
            return b"HTTP/1.1 304 Not Modified\r\nContent-Length: %d\r\n\r\n" % len(body)
        if kind == "redirect":
            return (b"HTTP/1.1 302 Found\r\nLocation: /length/%d/%s\r\nContent-Length: %d\r\n\r\n"
                    % (len(body), seed.encode(), len(body) // 2) + body[:len(body) // 2])
        if kind == "503" and attempts.setdefault(seed, 0) == 0:
            attempts[seed] += 1
            body = body[::-1] + b"!"
            return b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body

    connections: set[asyncio.StreamWriter] = set()

    async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        connections.add(writer)
        try:
            while True:
                method, target = (await reader.readuntil(b"\r\n\r\n")).split(b" ")[:2]
                kind, size, seed = target.decode().strip("/").split("/")
                body = (seed + "-").encode() * (int(size) // (len(seed) + 1) + 1)
                writer.write(answer(kind, b"" if method == b"HEAD" else body[:int(size)], seed))
                await writer.drain()
                if kind == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def expected(kind: str, size: int, seed: str) -> str:
        if kind in ("head", "304"):
            return ""
        text = ((seed + "-") * (size // (len(seed) + 1) + 1))[:size]
        return text.replace("-", "é") if kind == "latin1" else text

    raw = await asyncio.start_server(serve, "127.0.0.1", 0)
    origin = f"http://127.0.0.1:{raw.sockets[0].getsockname()[1]}"
    kinds = ["length", "head", "chunked", "close", "zstd", "bom", "latin1", "304", "redirect", "503"]
    sizes = [0, 300, 4096, 70_000, 1 << 20, (1 << 20) + 1, 3 << 20]
    cases = [(kind, size, f"{kind}{size}r{round}") for round in range(3) for kind in kinds for size in sizes]
    client = Client()
    in_flight = asyncio.Semaphore(64)

    async def fetch(kind: str, size: int, seed: str) -> str:
        async with in_flight:
            method = "HEAD" if kind == "head" else "GET"
            return (await client.request(method, f"{origin}/{kind}/{size}/{seed}")).body

    async with raw:
        bodies = await asyncio.gather(*(fetch(*case) for case in cases))
        for connection in connections:  # the client keeps them open; the server's close waits for them
            connection.close()
    wrong = [case for case, body in zip(cases, bodies) if body != expected(*case)]
    assert wrong == []


@pytest.mark.parametrize(
    ("method", "answer"),
    [("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"),
     ("GET", b"HTTP/1.1 304 Not Modified\r\nContent-Length: 1000000000\r\n\r\n")],
)
def test_no_room_is_made_for_a_body_that_never_comes(run_python, method, answer):
    # After HEAD and 304 the Content-Length is that of a body never sent: room made for it failed
    # the request where address space is limited, and stayed with every Response kept.
    code = f"""
        import asyncio, resource
        from quorvex.http import Client

        def mapped():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024

        async def serve(reader, writer):
            try:
                while True:
                    await reader.readuntil(b"\\r\\n\\r\\n")
                    writer.write({answer!r})
            except (asyncio.IncompleteReadError, ConnectionError):
                writer.close()

        async def main():
            server = await asyncio.start_server(serve, "127.0.0.1", 0)
            url = f"http://127.0.0.1:{{server.sockets[0].getsockname()[1]}}/"
            client = Client()
            await client.request({method!r}, url)  # the runtime's threads and their stacks
            resource.setrlimit(resource.RLIMIT_AS, (mapped() + (512 << 20), resource.RLIM_INFINITY))
            kept = [await client.request({method!r}, url) for _ in range(4)]
            print([r.body for r in kept])
            server.close()

        asyncio.run(main())
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['', '', '', '']\n"


@pytest.mark.parametrize(
    "head",
    [b"X-\xe9t\xe9: v\r\n",  # a name that is not UTF-8, let alone a token
     b"X-Sp : v\r\n",
     b"X-A: a\r\n\tset-cookie: b=1\r\n"],  # a folded line
)
async def test_malformed_header_names_fail_the_request_once(head):
    raw, url, requests = await raw_answer(b"HTTP/1.1 200 OK\r\n" + head + b"Content-Length: 2\r\n\r\nok")
    async with raw:
        assert await failure(Client().request("GET", url)) == f"error sending request for url ({url})"
        assert requests[0] == 1


@pytest.mark.parametrize("unit", ["x", "é", "€", "😀", "aé€😀"])
async def test_large_bodies_of_every_width_arrive_whole(unit):
    # Over 8 MiB the text is built in blocks: characters of every width cross block boundaries.
    text = "a" + unit * ((9 << 20) // len(unit.encode())) + "z"
    body = text.encode()
    raw, url, _ = await raw_answer(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    async with raw:
        response = await Client().request("GET", url)
    assert len(response.body) == len(text)
    assert response.body == text


@pytest.mark.parametrize(
    ("content_type", "body", "text"),
    [("text/plain; charset=iso-8859-1", b"caf\xe9 \x80", "café €"),
     ("text/plain; charset=utf-8", b"\xff\xfeh\x00i\x00", "hi"),
     ("text/plain", b"a\xffb", "a\ufffdb"),
     ("text/plain; charset=unknown-thing", "é".encode(), "é"),
     ("text/plain; charset=shift_jis", b"\x82\xa0", "あ")],
)
async def test_bodies_are_decoded_as_browsers_do(server, content_type, body, text):
    url = f"{server.origin}/bytes?ct={content_type}&hex={body.hex()}"
    assert (await Client().request("GET", url)).body == text


async def test_zstd_bodies_arrive_decoded(server):
    response = await Client().request("GET", server.origin + "/zstd")
    assert response.body == "zstd body " * 100
    assert response.content_length is None
    assert "content-encoding" not in response.headers and "content-length" not in response.headers


async def test_other_codings_pass_through_undecoded(server):
    response = await Client().request("GET", server.origin + "/gzip", {"accept-encoding": "gzip"})
    assert response.headers["content-encoding"] == "gzip"
    assert response.body.startswith("\x1f\ufffd")


async def test_redirects_are_followed_and_limited(server):
    response = await Client().request("GET", server.origin + "/redirect?n=3")
    assert (response.status, response.body) == (200, "arrived")
    assert response.url == server.origin + "/redirect?n=0&code=302"
    message = await failure(Client().request("GET", server.origin + "/redirect?n=11"))
    assert message.startswith("error following redirect for url (")


async def test_redirect_to_another_port_drops_credentials(server):
    other = LocalServer()
    await other.start()
    try:
        headers = {"authorization": "secret", "cookie": "c=1", "x-keep": "yes"}
        await Client().request("GET", f"{server.origin}/redirect?n=1&to={other.origin}/text", headers)
        assert server.seen[0].header("authorization") == ["secret"]
        arrived = other.seen[-1]
        assert arrived.header("authorization") == [] and arrived.header("cookie") == []
        assert arrived.header("x-keep") == ["yes"]
        await Client().request("GET", f"{server.origin}/redirect?n=1", headers)
        assert server.seen[-1].header("authorization") == ["secret"]
    finally:
        await other.stop()


async def test_303_turns_a_post_into_a_get(server):
    await Client().request("POST", server.origin + "/redirect?n=1&code=303", {"content-type": "text/plain"}, "data")
    last = server.seen[-1]
    assert (last.method, last.body, last.header("content-type")) == ("GET", b"", [])


async def test_cancelling_a_pending_request_aborts_it(server):
    client = Client()
    future = client.request("GET", server.origin + "/hang")
    for _ in range(200):
        if server.hung_requests:
            break
        await asyncio.sleep(0.01)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    for _ in range(200):
        if server.disconnected:
            break
        await asyncio.sleep(0.01)
    assert server.disconnected == 1


async def test_many_concurrent_requests_share_one_client(server):
    client = Client()
    responses = await asyncio.gather(*(client.request("GET", f"{server.origin}/text?i={i}") for i in range(200)))
    assert {r.body for r in responses} == {"hello, world"}


def test_works_under_uvloop():
    uvloop = pytest.importorskip("uvloop")

    async def main():
        test_server = LocalServer()
        await test_server.start()
        try:
            responses = await asyncio.gather(*(Client().request("GET", test_server.origin + "/text") for _ in range(20)))
            return {r.body for r in responses}
        finally:
            await test_server.stop()

    assert uvloop.run(main()) == {"hello, world"}


def test_loops_without_readers_are_woken_another_way():
    class NoReaderLoop(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def main():
        local = LocalServer()
        await local.start()
        try:
            return (await Client().request("GET", local.origin + "/text")).body
        finally:
            await local.stop()

    with asyncio.Runner(loop_factory=NoReaderLoop) as runner:
        assert runner.run(main()) == "hello, world"


async def test_kept_buffers_survive_cancellations_and_resets_at_every_step():
    # A server on its own thread, so that the loop can be held while an answer arrives. Requests
    # are cancelled before the head, halfway through the body and after the whole answer is in
    # (its completion waiting for the held loop), and a connection is reset halfway through a body;
    # the requests after each of these must get exactly their own bodies.
    import socket
    import struct
    import threading
    import time

    half_sent = threading.Event()
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def body_of(size: int, seed: str) -> bytes:
        return ((seed + "-").encode() * (size // (len(seed) + 1) + 1))[:size]

    def serve(connection: socket.socket) -> None:
        with connection:
            stream = connection.makefile("rb")
            while True:
                head = b""
                while not head.endswith(b"\r\n\r\n"):
                    line = stream.readline()
                    if not line:
                        return
                    head += line
                kind, size, seed = head.split(b" ")[1].decode().strip("/").split("/")
                body = body_of(int(size), seed)
                if kind == "stall":  # never answers: the request is cancelled before the head
                    stream.read()
                    return
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                if kind in ("half", "reset"):
                    connection.sendall(answer + body[: len(body) // 2])
                    half_sent.set()
                    if kind == "reset":
                        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        return
                    stream.read()  # until the client gives up on it
                    return
                connection.sendall(answer + body)

    def accept() -> None:
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    origin = f"http://127.0.0.1:{port}"
    client = Client()
    sizes = [300, 4096, 70_000, 1 << 20, (1 << 20) + 1]

    async def check_round(tag: str) -> None:
        cases = [(size, f"{tag}s{size}i{i}") for i in range(4) for size in sizes]
        bodies = await asyncio.gather(*(client.request("GET", f"{origin}/full/{size}/{seed}") for size, seed in cases))
        assert [r.body for r in bodies] == [body_of(size, seed).decode() for size, seed in cases]

    try:
        for round in range(3):
            await check_round(f"r{round}a")
            stalled = asyncio.ensure_future(client.request("GET", f"{origin}/stall/70000/x"))
            await asyncio.sleep(0.05)
            stalled.cancel()
            half_sent.clear()
            halfway = asyncio.ensure_future(client.request("GET", f"{origin}/half/200000/h{round}"))
            while not half_sent.is_set():
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.02)
            halfway.cancel()
            with pytest.raises(Exception):
                await client.request("GET", f"{origin}/reset/200000/z{round}")
            complete = client.request("GET", f"{origin}/full/70000/c{round}")
            time.sleep(0.3)  # the loop is held: the answer comes in and its completion waits
            complete.cancel()
            for task in (stalled, halfway):
                with pytest.raises(asyncio.CancelledError):
                    await task
            await check_round(f"r{round}b")
    finally:
        listener.close()
