"""Native log records reaching Python's logging, through the bridge that the package installs.

The test-only extension `_quorvex_testing` holds its own copy of the bridge and writes records
from a native thread that does not hold the interpreter lock. Each test runs in a fresh
interpreter, because a bridge is installed once per process."""

PRELUDE = """
import logging, time
import _quorvex_testing as native

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []
    def emit(self, record):
        self.records.append(record)

def wait_for(handler, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(handler.records) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return handler.records

ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5
native.install_log_bridge()
"""


def check(run_python, testing_module_dir, body: str) -> str:
    result = run_python(PRELUDE + body, path=testing_module_dir)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_records_arrive_in_order_with_logger_name_level_and_location(run_python, testing_module_dir):
    out = check(run_python, testing_module_dir, """
logger = logging.getLogger("quorvex_websocket.conn")
logger.setLevel(logging.DEBUG)
handler = Collect(); logger.addHandler(handler)
native.emit("quorvex_websocket::conn", ERROR, "e", "src/ws.cpp", 12)
native.emit("quorvex_websocket::conn", WARN, "w")
for i in range(300):
    native.emit("quorvex_websocket::conn", INFO, f"m{i}")
native.emit("quorvex_websocket::conn", DEBUG, "d")
records = wait_for(handler, 303)
first = records[0]
print(first.name, first.levelno, first.pathname, first.lineno, first.getMessage(), first.args, first.exc_info)
second = records[1]
print(second.levelno, second.pathname, second.lineno)
print([r.getMessage() for r in records[2:302]] == [f"m{i}" for i in range(300)], records[-1].levelno)
""")
    assert out.splitlines() == [
        "quorvex_websocket.conn 40 src/ws.cpp 12 e () None",
        "30 None 0",
        "True 10",
    ]


def test_trace_never_reaches_python(run_python, testing_module_dir):
    out = check(run_python, testing_module_dir, """
logger = logging.getLogger("t")
logger.setLevel(1)
handler = Collect(); logger.addHandler(handler)
native.emit("t", TRACE, "trace")
native.emit("t", DEBUG, "debug")
time.sleep(0.2)
print([r.getMessage() for r in wait_for(handler, 1)])
""")
    assert out.strip() == "['debug']"


def test_level_cached_at_first_record_and_later_silencing_still_applies(run_python, testing_module_dir):
    out = check(run_python, testing_module_dir, """
logger = logging.getLogger("cached")
logger.setLevel(logging.WARNING)
handler = Collect(); logger.addHandler(handler)
native.emit("cached", WARN, "first")
wait_for(handler, 1)
logger.setLevel(logging.DEBUG)          # more verbose: not seen natively
native.emit("cached", INFO, "dropped")
logger.setLevel(logging.ERROR)          # less verbose: still respected
native.emit("cached", WARN, "dropped too")
native.emit("cached", ERROR, "last")
print([r.getMessage() for r in wait_for(handler, 2)])
""")
    assert out.strip() == "['first', 'last']"


def test_a_second_bridge_is_refused_with_the_panic_exception(run_python, testing_module_dir):
    out = check(run_python, testing_module_dir, """
try:
    native.install_log_bridge()
except BaseException as e:
    print(type(e).__name__, isinstance(e, Exception), issubclass(type(e), BaseException))
""")
    assert out.strip() == "PanicException False True"


def test_records_beyond_what_the_queue_holds_are_counted_not_kept(run_python, testing_module_dir):
    # 200,000 records written while this thread keeps the interpreter lock: the delivery thread
    # may take one batch out of the queue but deliver none meanwhile, so the queue fills up and the
    # rest is dropped and counted.
    out = check(run_python, testing_module_dir, """
logging.getLogger("flood").setLevel(logging.INFO)
flood = Collect(); logging.getLogger("flood").addHandler(flood)
report = Collect(); logging.getLogger("quorvex").addHandler(report)
native.emit("flood", INFO, "skipped", count=200_000)
records = wait_for(report, 1)
time.sleep(0.2)
delivered, dropped = len(flood.records), int(records[0].getMessage().split()[0])
print(delivered + dropped, 65_536 <= delivered <= 2 * 65_536, records[0].levelno, len(report.records))
print(records[0].getMessage().split(" ", 1)[1])
native.emit("flood", INFO, "after")
print(wait_for(flood, delivered + 1)[-1].getMessage(), len(report.records))
""")
    assert out.splitlines() == [
        "200000 True 30 1",
        "log records were dropped: they came faster than logging took them",
        "after 1",
    ]


def test_exit_with_records_queued_is_clean(run_python, testing_module_dir):
    for _ in range(3):
        out = check(run_python, testing_module_dir, """
logging.basicConfig(level=logging.INFO, format="%(message)s")
for i in range(2000):
    native.emit("exit", INFO, "x")
print("done")
""")
        assert out.strip() == "done"
