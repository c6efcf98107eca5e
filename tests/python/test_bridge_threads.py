"""The asyncio bridge under threads and interpreter events: one Client shared by many threads, each
with a loop of its own; sub-interpreters; requests made after the exit hook has run; loops without
readers. Process-wide cases run in a fresh interpreter."""

import asyncio
import sys
import threading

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
