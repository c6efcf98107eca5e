"""The asyncio bridge under threads and interpreter events: one Client shared by many threads, each
with a loop of its own; sub-interpreters; requests made after the exit hook has run; loops without
readers. Process-wide cases run in a fresh interpreter."""

import asyncio
import socket
import subprocess
import sys
import threading
import time

from quorvex.http import Client


def test_one_client_serves_requests_from_many_threads_at_once():
    client = Client()
    failures: list[BaseException] = []
    calls = 3000

    async def many() -> None:
        # An invalid method fails before any network work: only the call itself is exercised.
        for _ in range(calls):
            future = client.request("", "http://127.0.0.1:9/")
            try:
                await future
            except Exception as error:
                assert str(error) == "invalid HTTP method"

    def worker() -> None:
        try:
            asyncio.run(many())
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible, inside `request` too
    try:
        threads = [threading.Thread(target=worker) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert failures == []


def test_references_dropped_on_workers_after_a_sub_interpreter_are_deferred(run_python, silent_server):
    # Once a sub-interpreter has existed, PyGILState_Check() answers yes on every thread. Futures of
    # loops that closed with requests in flight are then dropped by workers, which must not free
    # them there.
    result = run_python(f"""
import asyncio, _interpreters, quorvex.http
_interpreters.destroy(_interpreters.create())

async def one_run():
    client = quorvex.http.Client()
    pending = [client.request("GET", "{silent_server}") for _ in range(4)]
    await asyncio.sleep(0)

for _ in range(300):
    asyncio.run(one_run())
import time; time.sleep(0.3)
print("done")
""")
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr[-2000:]


def test_work_asked_for_after_the_exit_hook_is_refused_at_once(run_python):
    # atexit runs hooks last-registered first: this one runs after the hook that stops the runtime.
    result = run_python("""
import atexit, asyncio

def late_request():
    import quorvex.http
    async def main():
        return await quorvex.http.Client().request("GET", "http://127.0.0.1:9/")
    try:
        asyncio.run(main())
    except Exception as error:
        print(type(error).__name__, error)

atexit.register(late_request)
import quorvex.http

async def first():
    try:
        await quorvex.http.Client().request("", "http://127.0.0.1:9/")
    except Exception:
        pass

asyncio.run(first())
""", timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Exception native runtime stopped: the interpreter is exiting"


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch a descriptor, as a proactor loop."""

    def add_reader(self, *args):
        raise NotImplementedError


# A server in a process of its own (so that it keeps answering while this interpreter's lock is
# held): /late answers after 0.2 s, /redirect redirects to /final after 0.4 s, and the arrival of
# each request is printed with its CLOCK_MONOTONIC time.
TIMED_SERVER = r"""
import socket, sys, threading, time

def serve(conn):
    with conn:
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            path = head.split(b" ")[1].decode()
            # One write per line: print() from handler threads could interleave its pieces.
            sys.stdout.write(f"{path} {time.monotonic()}\n")
            sys.stdout.flush()
            if path == "/late":
                time.sleep(0.2)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate")
            elif path == "/redirect":
                time.sleep(0.4)
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")

listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""


def test_loops_without_readers_never_make_a_worker_wait_for_the_interpreter_lock():
    server = subprocess.Popen([sys.executable, "-c", TIMED_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        origin = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        results: dict[str, str] = {}

        def run(name: str, path: str, loop_factory) -> None:
            async def request() -> str:
                return (await Client().request("GET", origin + path)).body

            with asyncio.Runner(loop_factory=loop_factory) as runner:
                results[name] = runner.run(request())

        threads = [threading.Thread(target=run, args=("late", "/late", NoReaderLoop)),
                   threading.Thread(target=run, args=("redirect", "/redirect", asyncio.new_event_loop))]
        for thread in threads:
            thread.start()
        time.sleep(0.1)
        # Hold the interpreter lock for about 2 s in one C call. Meanwhile /late completes for the
        # loop without readers, and the redirect is due: it must be followed at once.
        started = time.monotonic()
        sum(range(5_000_000))
        per_item = (time.monotonic() - started) / 5_000_000
        held_from = time.monotonic()
        sum(range(int(2.0 / per_item)))
        held_until = time.monotonic()
        for thread in threads:
            thread.join()
        assert results == {"late": "late", "redirect": "final"}
        server.terminate()
        arrivals = dict(line.split() for line in server.communicate()[0].splitlines())
        assert held_until - held_from > 1.0
        assert float(arrivals["/final"]) < held_until - 0.5, (held_from, held_until, arrivals)
    finally:
        server.kill()
        server.wait()


def test_closing_a_loop_without_readers_cancels_its_work():
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)
    try:
        async def start_request() -> None:
            Client().request("GET", f"http://127.0.0.1:{listener.getsockname()[1]}/")
            await asyncio.sleep(0)

        loop = NoReaderLoop()
        loop.run_until_complete(start_request())
        conn, _ = listener.accept()
        with conn:
            loop.close()  # the loop itself stays alive: only its closing can stop the request
            conn.settimeout(5)
            # The request may be cancelled before or after it was written; either way its
            # connection closes (a request left running would keep it open past the time-out).
            first = conn.recv(65536)
            assert first == b"" or first.startswith(b"GET / HTTP/1.1"), first
            while first and conn.recv(65536):
                pass
    finally:
        listener.close()
    del loop
