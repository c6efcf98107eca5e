"""Process-level behaviour of the HTTP client: exiting with requests in flight, event loops that
come and go, and long runs that must not grow. Each case runs in a fresh interpreter."""

# Prepended to scripts that measure growth: `usage()` is (open descriptors, peak RSS in KiB), and
# `report(before)` prints the growth since `before` for `growth()` to read back.
USAGE = """
import os, resource

def usage():
    return len(os.listdir("/proc/self/fd")), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def report(before):
    after = usage()
    print(after[0] - before[0], after[1] - before[1])
"""


def growth(result) -> tuple[int, int]:
    assert result.returncode == 0, result.stderr
    fds, rss_kb = map(int, result.stdout.split())
    return fds, rss_kb


def test_exit_with_requests_in_flight_is_clean(run_python, silent_server):
    code = f"""
import asyncio, quorvex.http

async def main():
    client = quorvex.http.Client()
    futures = [client.request("GET", "{silent_server}") for _ in range(50)]
    await asyncio.sleep(0.2)

asyncio.run(main())
print("leaving")
"""
    for _ in range(20):
        result = run_python(code, timeout=30)
        assert (result.returncode, result.stdout.strip()) == (0, "leaving"), result.stderr


def test_loops_that_end_with_requests_in_flight_leave_nothing_behind(run_python, silent_server):
    result = run_python(USAGE + f"""
import asyncio, gc, quorvex.http

async def one_run():
    client = quorvex.http.Client()
    pending = [client.request("GET", "{silent_server}") for _ in range(2)]
    await asyncio.sleep(0)

def runs(n):
    for _ in range(n):
        asyncio.run(one_run())
    gc.collect()

runs(100)
before = usage()
runs(1000)
import time; time.sleep(0.5); gc.collect()
report(before)
""", timeout=240)
    fd_growth, rss_growth_kb = growth(result)
    assert fd_growth <= 4
    assert rss_growth_kb < 20_000


def test_ten_thousand_requests_keep_memory_and_descriptors_flat(run_python):
    result = run_python(USAGE + """
import asyncio, sys
sys.path.insert(0, "tests/python")
from http_server import LocalServer
import quorvex.http

async def main():
    server = LocalServer()
    await server.start()
    client = quorvex.http.Client()
    url = server.origin + "/text"

    async def batch(n):
        for _ in range(n // 50):
            responses = await asyncio.gather(*(client.request("GET", url) for _ in range(50)))
            assert responses[-1].body == "hello, world"

    await batch(2000)
    before = usage()
    await batch(10000)
    report(before)
    await server.stop()

asyncio.run(main())
""", timeout=240)
    fd_growth, rss_growth_kb = growth(result)
    assert fd_growth <= 2
    assert rss_growth_kb < 10_000


def test_a_forked_child_gets_a_runtime_of_its_own(run_python):
    result = run_python("""
import asyncio, os, sys
sys.path.insert(0, "tests/python")
from http_server import LocalServer
import quorvex.http

kept = quorvex.http.Client()

async def fetch_with(client):
    server = LocalServer()
    await server.start()
    try:
        return (await client.request("GET", server.origin + "/text")).body
    finally:
        await server.stop()

print("parent", asyncio.run(fetch_with(kept)), flush=True)
pid = os.fork()
if pid == 0:
    try:
        bodies = [asyncio.run(asyncio.wait_for(fetch_with(c), 20)) for c in (kept, quorvex.http.Client())]
        print("child", *bodies, flush=True)
        os._exit(0)
    except BaseException as error:
        print("child failed", repr(error), flush=True)
        os._exit(1)
_, status = os.waitpid(pid, 0)
print("parent again", asyncio.run(fetch_with(kept)), os.waitstatus_to_exitcode(status))
""", env={"PYTHONWARNINGS": "ignore"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "parent hello, world",
        "child hello, world hello, world",
        "parent again hello, world 0",
    ]
