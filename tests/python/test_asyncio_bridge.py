"""Native work awaiting Python awaitables on the event loop, through the test-only extension: the
native side runs on a runtime thread and the awaitable on the loop's thread."""

import asyncio

import pytest


@pytest.fixture
def native(testing_module):
    return testing_module


async def test_the_awaitable_runs_on_the_loop_and_its_value_comes_back(native):
    loop_thread = []

    async def handler():
        loop_thread.append(asyncio.get_running_loop())
        await asyncio.sleep(0.01)
        return {"connected": True}

    assert await native.native_await(handler) == {"connected": True}
    assert loop_thread == [asyncio.get_running_loop()]


async def test_exceptions_come_back_as_raised(native):
    async def handler():
        raise ValueError("handler failed")

    with pytest.raises(ValueError, match="handler failed"):
        await native.native_await(handler)
    with pytest.raises(ZeroDivisionError):
        await native.native_await(lambda: 1 / 0)


# asyncio's refusal is also reported as an error that nobody awaits.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
async def test_an_object_that_is_not_awaitable_arrives_as_cancelled(native):
    with pytest.raises(asyncio.CancelledError):
        await native.native_await(lambda: 42)


async def test_many_round_trips_in_parallel(native):
    async def echo(i):
        await asyncio.sleep(0)
        return i

    results = await asyncio.gather(*(native.native_await(lambda i=i: echo(i)) for i in range(500)))
    assert results == list(range(500))


async def test_python_run_for_native_work_sees_the_callers_context(native):
    import contextvars

    request_id = contextvars.ContextVar("request_id", default="none")

    async def handler():
        await asyncio.sleep(0)
        return request_id.get()

    request_id.set("abc")
    first = native.native_await(handler)
    request_id.set("def")
    second = native.native_await(handler)
    assert await asyncio.gather(first, second) == ["abc", "def"]
