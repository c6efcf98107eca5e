"""Pickling Topic and Symbol: the state bytes, round trips, and what __setstate__ accepts."""

import pickle
import pickletools
import struct
import sys

import pytest

from quorvex import Symbol, Topic

UNWRAP_PREFIX = "called `Result::unwrap()` on an `Err` value: "
FORMAT_ERROR = "topic must be in the '{provider}|{endpoint}' format"


def state_of(text: str) -> bytes:
    """The state bytes of a text, laid out by hand."""
    raw = text.encode()
    return b"\x80\x03X" + struct.pack("<I", len(raw)) + raw + b"."


@pytest.fixture(params=["topic", "symbol"])
def instance(request):
    """A fresh instance of either class, with a text of each class's own."""
    if request.param == "topic":
        return Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT")
    return Symbol("BTCUSDT")


# --- the state bytes ----------------------------------------------------------------------------


def test_state_bytes_of_known_values():
    assert Topic.from_str("p|e").__getstate__() == bytes.fromhex("80 03 58 03 00 00 00 70 7C 65 2E")
    state = Topic.from_str("bybit|candle?symbol=BTCUSDT&interval=1m").__getstate__()
    assert state == b"\x80\x03X\x27\x00\x00\x00bybit|candle?interval=1m&symbol=BTCUSDT."
    assert len(state) == 47
    assert Symbol("BTCUSDT").__getstate__() == b"\x80\x03X\x07\x00\x00\x00BTCUSDT."
    assert Symbol("").__getstate__() == bytes.fromhex("80 03 58 00 00 00 00 2E")


@pytest.mark.parametrize(
    "value",
    [
        Topic.from_str("p|e"),
        Topic.from_str("|"),
        Topic("bybit", "candle", {"symbol": "BTC/USDT"}),
        Topic("a|b", "c", {}),
        Topic("日本", "é", {"k": "v\x00"}),
        Topic("p", "e" * 300, {}),
        Symbol(""),
        Symbol("é日"),
        Symbol("A" * 30),
    ],
    ids=repr,
)
def test_state_is_a_minimal_protocol_3_pickle_of_the_text(value):
    state = value.__getstate__()
    assert type(state) is bytes
    assert state == state_of(str(value))
    assert pickle.loads(state) == str(value)
    # Nothing but PROTO, one BINUNICODE and STOP: no frame, no memo.
    assert [op.name for op, _, _ in pickletools.genops(state)] == ["PROTO", "BINUNICODE", "STOP"]
    assert value.__getstate__() is not state


def test_getnewargs_is_static():
    assert Topic.__getnewargs__() == ("", "", {})
    assert Symbol.__getnewargs__() == ("",)
    assert Topic.from_str("p|e").__getnewargs__() == ("", "", {})
    assert Symbol("BTC").__getnewargs__() == ("",)
    first, second = Topic.__getnewargs__(), Topic.__getnewargs__()
    first[2]["k"] = "v"
    assert second[2] == {}


# --- round trips --------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "value",
    [
        Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT"),
        Topic.from_str("|"),
        Topic.from_str("cryptoquant|btc/exchange-flows/inflow?window=block"),
        Topic("p", "e", {"k": "v&"}),
        Topic("日本", "é", {"キー": "値"}),
        Symbol("BTCUSDT"),
        Symbol(""),
        Symbol("é日本"),
    ],
    ids=repr,
)
def test_round_trip(value, protocol):
    data = pickle.dumps(value, protocol=protocol)
    back = pickle.loads(data)
    assert type(back) is type(value)
    assert back == value and back is not value
    assert str(back) == str(value)
    assert hash(back) == hash(value)
    if protocol >= 3:
        assert value.__getstate__() in data  # the state travels as an ordinary bytes object


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_inside_containers(protocol):
    t = Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT")
    s = Symbol("BTCUSDT")
    data = {t: [s, s, t], "x": (t,)}
    back = pickle.loads(pickle.dumps(data, protocol=protocol))
    assert back == data
    (key,) = [k for k in back if isinstance(k, Topic)]
    assert back[key][0] is back[key][1]  # the pickler's memo still works for our objects


def test_round_trip_restores_the_parsed_form():
    built = Topic("bybit", "candle", {"symbol": "BTC/USDT"})
    back = pickle.loads(pickle.dumps(built, protocol=5))
    assert back == Topic.from_str("bybit|candle?symbol=BTCUSDT")
    assert back != built


def test_topic_whose_text_cannot_be_parsed_pickles_but_does_not_load():
    data = pickle.dumps(Topic("a|b", "c", {}), protocol=4)
    with pytest.raises(Exception) as info:
        pickle.loads(data)
    assert type(info.value) is Exception
    assert str(info.value) == FORMAT_ERROR


@pytest.mark.parametrize("protocol", [0, 1])
def test_old_protocols_are_refused(instance, protocol):
    with pytest.raises(TypeError):
        pickle.dumps(instance, protocol=protocol)


# --- what __setstate__ accepts ------------------------------------------------------------------

TEXTS = [
    "bybit|candle?interval=1m&symbol=BTCUSDT",
    "p|é?k=日本",
    "p|" + "e" * 300,  # longer than the short string opcodes hold
]


@pytest.mark.parametrize("protocol", range(0, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("text", TEXTS, ids=["ascii", "non-ascii", "long"])
def test_setstate_accepts_cpython_pickles_of_the_text(text, protocol):
    t = Topic.from_str("x|y")
    assert t.__setstate__(pickle.dumps(text, protocol=protocol)) is None
    assert t == Topic.from_str(text)
    s = Symbol("x")
    s.__setstate__(pickle.dumps(text, protocol=protocol))
    assert s == Symbol(text)


@pytest.mark.parametrize("protocol", range(3, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("text", TEXTS, ids=["ascii", "non-ascii", "long"])
def test_setstate_accepts_cpython_pickles_of_the_utf8_bytes(text, protocol):
    t = Topic.from_str("x|y")
    t.__setstate__(pickle.dumps(text.encode(), protocol=protocol))
    assert t == Topic.from_str(text)
    s = Symbol("x")
    s.__setstate__(pickle.dumps(text.encode(), protocol=protocol))
    assert s == Symbol(text)


@pytest.mark.parametrize(
    "stream",
    [
        b"\x80\x02X\x03\x00\x00\x00p|eq\x000h\x00.",  # BINPUT, POP, then BINGET from the memo
        b"\x80\x04\x8c\x03p|e\x94(h\x001.",  # MEMOIZE, MARK, BINGET, POP_MARK
        b"Vp|e\np0\n0g0\n.",  # protocol 0: PUT, POP, GET
        b"S'p|e'\n.",  # STRING: a byte string holding UTF-8 counts as text
        b"U\x03p|e.",  # SHORT_BINSTRING
        b"T\x03\x00\x00\x00p|e.",  # BINSTRING
        b"\x80\x03C\x03p|e.",  # SHORT_BINBYTES
        b"\x80\x05\x8d\x03\x00\x00\x00\x00\x00\x00\x00p|e.",  # BINUNICODE8
        b"\x80\x04\x95\x07\x00\x00\x00\x00\x00\x00\x00\x8c\x03p|e\x94.",  # FRAME skipped
        b"\x80\x03K\x010X\x03\x00\x00\x00p|e.",  # an int pushed and popped before the text
    ],
)
def test_setstate_accepts_other_writers_streams(stream):
    assert pickle.loads(stream) in ("p|e", b"p|e")  # CPython agrees these are the text
    t = Topic.from_str("x|y")
    t.__setstate__(stream)
    assert str(t) == "p|e"


def test_setstate_does_not_check_the_protocol_number():
    t = Topic.from_str("x|y")
    t.__setstate__(b"\x80\x09X\x03\x00\x00\x00p|e.")
    assert str(t) == "p|e"


def test_setstate_applies_the_parser_and_the_symbol_rules():
    t = Topic.from_str("x|y")
    t.__setstate__(state_of("bybit|candle?symbol=BTC/USDT&interval=1m"))
    assert str(t) == "bybit|candle?interval=1m&symbol=BTCUSDT"
    t.__setstate__(state_of("cryptoquant|btc/exchange-flow/inflow"))
    assert str(t) == "cryptoquant|btc/exchange-flows/inflow"
    s = Symbol("x")
    s.__setstate__(state_of("A" * 30))
    assert str(s) == "A" * 23
    s.__setstate__(state_of(""))
    assert str(s) == ""


def test_setstate_replaces_the_value_in_place():
    t = Topic.from_str("p|e")
    before = id(t)
    t.__setstate__(Topic.from_str("q|f?a=1").__getstate__())
    assert id(t) == before
    assert (t.provider(), t.endpoint(), t.query_params()) == ("q", "f", {"a": "1"})


def test_setstate_forgets_what_was_derived_from_the_old_value():
    t, old, new = Topic.from_str("p|e"), Topic.from_str("p|e"), Topic.from_str("q|f?a=1")
    # Everything a topic may keep once asked: its text, hash, equality and parameters.
    assert (str(t), hash(t), t == old, t.query_params()) == ("p|e", hash(old), True, {})
    t.__setstate__(new.__getstate__())
    assert (str(t), hash(t), t == old, t == new, t.query_params()) == ("q|f?a=1", hash(new), False, True, {"a": "1"})
    assert hash(t) == hash(Topic.from_str("q|f?a=1"))


def test_setstate_accepts_a_bytes_subclass():
    class Blob(bytes):
        pass

    t = Topic.from_str("x|y")
    t.__setstate__(Blob(state_of("p|e")))
    assert str(t) == "p|e"


# --- what __setstate__ refuses ------------------------------------------------------------------

GOOD = state_of("p|e")


def _nested_list(depth: int) -> bytes:
    return b"\x80\x02" + b"]" * depth + b"a" * (depth - 1) + b"."


def _recursive_list() -> bytes:
    cycle: list = []
    cycle.append(cycle)
    return pickle.dumps(cycle, protocol=4)


@pytest.mark.parametrize(
    "stream",
    [
        pytest.param(GOOD + b"\x00", id="trailing-byte"),
        pytest.param(GOOD + b".", id="trailing-stop"),
        pytest.param(GOOD[:-1], id="no-stop"),
        pytest.param(GOOD[:5], id="cut-in-length"),
        pytest.param(b"\x80\x03X\x09\x00\x00\x00p|e.", id="length-past-end"),
        pytest.param(b"", id="empty"),
        pytest.param(b".", id="stop-on-empty-stack"),
        pytest.param(pickle.dumps(1, protocol=3), id="int"),
        pytest.param(pickle.dumps(None, protocol=3), id="none"),
        pytest.param(pickle.dumps(["p|e"], protocol=3), id="list-of-text"),
        pytest.param(pickle.dumps(("p|e",), protocol=2), id="tuple-of-text"),
        pytest.param(pickle.dumps(b"\xff\xfe", protocol=3), id="bytes-not-utf8"),
        pytest.param(b"\x80\x03X\x02\x00\x00\x00\xff\xfe.", id="text-not-utf8"),
        pytest.param(b"\x80\x03X\x03\x00\x00\x00\xed\xa0\x80.", id="text-surrogate"),
        pytest.param(b"\x80\x03\xff.", id="unknown-opcode"),
        pytest.param(pickle.dumps(print, protocol=3), id="global"),
        pytest.param(b"\x80\x03Pp|e\n.", id="persid"),
        pytest.param(b"\x80\x03X\x03\x00\x00\x00p|eQ.", id="binpersid"),
        pytest.param(b"\x80\x03\x82\x01.", id="ext1"),
        pytest.param(b"\x80\x03\x83\x01\x00.", id="ext2"),
        pytest.param(b"\x80\x03\x84\x01\x00\x00\x00.", id="ext4"),
        pytest.param(b"\x80\x05\x97.", id="next-buffer"),
        pytest.param(b"\x80\x05X\x03\x00\x00\x00p|e\x98.", id="readonly-buffer"),
        pytest.param(b"\x80\x03h\x05.", id="memo-miss"),
        pytest.param(b"\x80\x030.", id="pop-empty-stack"),
        pytest.param(_recursive_list(), id="recursive"),
        pytest.param(_nested_list(1000), id="nested"),
    ],
)
def test_setstate_refuses_what_is_not_one_text(instance, stream):
    before_text, before_state = str(instance), instance.__getstate__()
    with pytest.raises(Exception) as info:
        instance.__setstate__(stream)
    assert type(info.value) is Exception
    message = str(info.value)
    assert message.startswith(UNWRAP_PREFIX)
    assert len(message) > len(UNWRAP_PREFIX)  # followed by the reader's description
    assert str(instance) == before_text
    assert instance.__getstate__() == before_state


@pytest.mark.parametrize("bad", ["p|e", bytearray(GOOD), memoryview(GOOD), None, 1, [GOOD]], ids=repr)
def test_setstate_requires_bytes(instance, bad):
    before = str(instance)
    with pytest.raises(TypeError) as info:
        instance.__setstate__(bad)
    assert str(info.value).startswith("argument 'state': ")
    assert str(instance) == before


@pytest.mark.parametrize(
    "call", [lambda x: x.__setstate__(), lambda x: x.__setstate__(GOOD, GOOD), lambda x: x.__setstate__(data=GOOD)]
)
def test_setstate_arity(instance, call):
    with pytest.raises(TypeError):
        call(instance)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("bybit", "cannot find endpoint in the topic"),
        ("a|b|c", FORMAT_ERROR),
        ("bybit|candle?symbol=XYZ", "invalid symbol '{symbol}'"),
    ],
)
@pytest.mark.parametrize("protocol", [0, 3, 5])
def test_topic_setstate_with_text_the_parser_refuses(text, message, protocol):
    t = Topic.from_str("p|e?a=1")
    with pytest.raises(Exception) as info:
        t.__setstate__(pickle.dumps(text, protocol=protocol))
    assert type(info.value) is Exception
    assert str(info.value) == message
    assert str(t) == "p|e?a=1"


def test_reader_never_imports_or_calls_anything(monkeypatch, tmp_path):
    calls = []
    loaded = type(sys)("quorvex_probe_loaded")
    loaded.trip = lambda *args: calls.append(args) or "p|e"
    monkeypatch.setitem(sys.modules, "quorvex_probe_loaded", loaded)
    # A module that, once imported, leaves a mark and hands out the same function.
    (tmp_path / "quorvex_probe_unloaded.py").write_text(
        "import sys\nsys.modules['quorvex_probe_loaded'].trip('imported')\ntrip = lambda *a: 'p|e'\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "quorvex_probe_unloaded", raising=False)

    # Evaluated by CPython's own unpickler, each stream would produce the text "p|e".
    call_loaded = b"\x80\x02cquorvex_probe_loaded\ntrip\nX\x01\x00\x00\x00x\x85R."
    import_unloaded = b"\x80\x02cquorvex_probe_unloaded\ntrip\nX\x01\x00\x00\x00x\x85R."

    for stream in (call_loaded, import_unloaded):
        t = Topic.from_str("x|y")
        with pytest.raises(Exception) as info:
            t.__setstate__(stream)
        assert type(info.value) is Exception and str(info.value).startswith(UNWRAP_PREFIX)
        assert str(t) == "x|y"
    assert calls == []
    assert "quorvex_probe_unloaded" not in sys.modules

    # The probes themselves work: CPython's unpickler calls and imports.
    assert pickle.loads(call_loaded) == "p|e" and calls == [("x",)]
    assert pickle.loads(import_unloaded) == "p|e" and calls == [("x",), ("imported",)]


def test_deeply_nested_state_is_refused_without_crashing(run_python):
    # A value nested a million levels deep must be refused and torn down without exhausting the
    # native stack; run where a crash cannot take the test session with it.
    run = run_python(
        """
        from quorvex import Topic
        depth = 1_000_000
        stream = b"\\x80\\x02" + b"]" * depth + b"a" * (depth - 1) + b"."
        t = Topic.from_str("p|e")
        try:
            t.__setstate__(stream)
        except Exception as e:
            print(type(e).__name__, str(t))
        """
    )
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "Exception p|e"
