"""quorvex.Topic: parsing, normalisation, rendering, accessors, equality, hashing, repr, copies."""

import copy
import gc
import os
import sys

import pytest

from hostile import RaisingEqStr
from quorvex import Symbol, Topic

FORMAT_ERROR = "topic must be in the '{provider}|{endpoint}' format"
NO_ENDPOINT = "cannot find endpoint in the topic"
INVALID_SYMBOL = "invalid symbol '{symbol}'"


# --- an independent SipHash-1-3 -----------------------------------------------------------------

_M64 = (1 << 64) - 1


def _rotl(x: int, b: int) -> int:
    return ((x << b) | (x >> (64 - b))) & _M64


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def sip_round():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & _M64
        v1 = _rotl(v1, 13) ^ v0
        v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & _M64
        v3 = _rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & _M64
        v3 = _rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & _M64
        v1 = _rotl(v1, 17) ^ v2
        v2 = _rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        sip_round()
        v0 ^= m
    m = int.from_bytes(data[len(data) - tail :], "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m
    sip_round()
    v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        sip_round()
    return v0 ^ v1 ^ v2 ^ v3


def as_python_hash(digest: int) -> int:
    signed = digest - (1 << 64) if digest >= 1 << 63 else digest
    return -2 if signed == -1 else signed


def expected_topic_hash(provider: str, endpoint_with_query: str) -> int:
    data = provider.encode() + b"\xff" + endpoint_with_query.encode() + b"\xff"
    return as_python_hash(siphash13(data))


def test_siphash_helper_agrees_with_cpython_unseeded_bytes_hash(run_python):
    # With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under zero keys.
    samples = [b"a", b"abcdefgh", b"bybit\xffcandle?interval=1m&symbol=BTCUSDT\xff", bytes(range(70))]
    run = run_python(f"print([hash(b) for b in {samples!r}])", env={"PYTHONHASHSEED": "0"})
    assert run.returncode == 0, run.stderr
    assert eval(run.stdout) == [as_python_hash(siphash13(s)) for s in samples]


# --- parsing ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "rendered"),
    [
        # Parameters sorted by key, byte-wise; duplicates collapse to the last value.
        ("bybit|candle?symbol=BTCUSDT&interval=1m", "bybit|candle?interval=1m&symbol=BTCUSDT"),
        ("p|e?b=2&a=1", "p|e?a=1&b=2"),
        ("p|e?b=1&B=2&a=3&_=4", "p|e?B=2&_=4&a=3&b=1"),
        ("p|e?é=1&z=2", "p|e?z=2&é=1"),
        ("p|e?\U0001f600=1&\uff5e=2", "p|e?\uff5e=2&\U0001f600=1"),
        ("p|e?a=1&a=2", "p|e?a=2"),
        ("p|e?a=1&b=2&a=3", "p|e?a=3&b=2"),
        # Pieces without "=" are dropped; a second "=" cuts the value; nothing is decoded.
        ("p|e?", "p|e"),
        ("p|e?&&x", "p|e"),
        ("p|e?a=1&&b=2&", "p|e?a=1&b=2"),
        ("p|e?a=1=2", "p|e?a=1"),
        ("p|e?=v", "p|e?=v"),
        ("p|e?k=", "p|e?k="),
        ("p|e?=", "p|e?="),
        ("p|e?q=a?b", "p|e?q=a?b"),
        ("p|e??x=1", "p|e??x=1"),
        ("p|e?k=%20+x", "p|e?k=%20+x"),
        # Provider and endpoint are taken as they stand.
        ("|", "|"),
        ("p|", "p|"),
        ("|e", "|e"),
        (" p |e ", " p |e "),
        ("BYBIT|Candle", "BYBIT|Candle"),
        ("p\x00q|e\x00?k\x00=v\x00", "p\x00q|e\x00?k\x00=v\x00"),
        ("日本|エンド?キー=値", "日本|エンド?キー=値"),
        # The candle symbol, per exchange.
        ("bybit|candle?interval=1m&symbol=BTC/USDT", "bybit|candle?interval=1m&symbol=BTCUSDT"),
        ("binance|candle?symbol=btc_usdt", "binance|candle?symbol=btcusdt"),
        ("bybit|candle?symbol=A-B/C", "bybit|candle?symbol=AB/C"),
        ("bybit|candle?symbol=-USDT", "bybit|candle?symbol=USDT"),
        ("xbinancex|candle?symbol=ETH:USDC", "xbinancex|candle?symbol=ETHUSDC"),
        ("coinbase|candle?interval=1m&symbol=BTC/USDT", "coinbase|candle?interval=1m&symbol=BTC-USDT"),
        ("coinbase|candle?symbol=BTCUSD", "coinbase|candle?symbol=BTC-USD"),
        ("coinbase|candle?symbol=USDT", "coinbase|candle?symbol=-USDT"),
        ("bybit-coinbase|candle?symbol=BTCUSDT", "bybit-coinbase|candle?symbol=BTC-USDT"),
        ("okx|candle?interval=1m&symbol=BTC/USDT", "okx|candle?interval=1m&symbol=BTC/USDT"),
        ("Bybit|candle?symbol=BTC_USDT", "Bybit|candle?symbol=BTC_USDT"),
        ("bybit|candle?symbol=XYZ&symbol=BTC-USDT", "bybit|candle?symbol=BTCUSDT"),
        ("bybit|candle?symbol=" + "B" * 19 + "USDT", "bybit|candle?symbol=" + "B" * 19 + "USDT"),
        ("bybit|candle?symbol=BTC-" + "é" * 9 + "x", "bybit|candle?symbol=BTC" + "é" * 9 + "x"),
        # Only "candle" and only "symbol" are normalised.
        ("bybit|orderbook?symbol=XYZ", "bybit|orderbook?symbol=XYZ"),
        ("bybit|Candle?symbol=XYZ", "bybit|Candle?symbol=XYZ"),
        ("bybit|candle?Symbol=XYZ", "bybit|candle?Symbol=XYZ"),
        ("bybit|candle?pair=BTC-USDT", "bybit|candle?pair=BTC-USDT"),
        ("bybit|orderbook?symbol=" + "B" * 30, "bybit|orderbook?symbol=" + "B" * 30),
        # The "cryptoquant" endpoint path: only the first "flow/" of the endpoint.
        ("cryptoquant|btc/exchange-flow/inflow", "cryptoquant|btc/exchange-flows/inflow"),
        ("cryptoquant|btc/exchange-flows/inflow", "cryptoquant|btc/exchange-flows/inflow"),
        ("cryptoquant|flow/flow/", "cryptoquant|flows/flow/"),
        ("cryptoquant|flows/flow/", "cryptoquant|flows/flows/"),
        ("cryptoquant|x?window=flow/", "cryptoquant|x?window=flow/"),
        ("glassnode|btc/flow/x", "glassnode|btc/flow/x"),
        ("Cryptoquant|btc/flow/x", "Cryptoquant|btc/flow/x"),
        ("cryptoquantx|btc/flow/x", "cryptoquantx|btc/flow/x"),
    ],
)
def test_from_str_renders_canonically(text, rendered):
    topic = Topic.from_str(text)
    assert type(topic) is Topic
    assert str(topic) == rendered


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("bybit", NO_ENDPOINT),
        ("", NO_ENDPOINT),
        ("bybit?x=1", NO_ENDPOINT),
        ("bybit|candle|x", FORMAT_ERROR),
        ("a|b|", FORMAT_ERROR),
        ("||", FORMAT_ERROR),
        ("p|e?k=a|b", FORMAT_ERROR),
        ("bybit|candle?symbol=XYZ|", FORMAT_ERROR),  # the "|" count is checked first
        ("bybit|candle?symbol=XYZ", INVALID_SYMBOL),
        ("okx|candle?symbol=XYZ", INVALID_SYMBOL),  # other providers must still split
        ("bybit|candle?symbol=", INVALID_SYMBOL),
        ("bybit|candle?symbol=BTCUSDT&symbol=XYZ", INVALID_SYMBOL),
        ("coinbase|candle?symbol=BTCUsdt", INVALID_SYMBOL),
        # Longer than a Symbol holds: refused, not silently shortened into another pair.
        ("bybit|candle?symbol=" + "B" * 20 + "USDT", INVALID_SYMBOL),
        ("okx|candle?symbol=" + "B" * 20 + "USDT", INVALID_SYMBOL),
        ("bybit|candle?symbol=BTC-" + "é" * 10, INVALID_SYMBOL),
    ],
)
def test_from_str_refusals(text, message):
    with pytest.raises(Exception) as info:
        Topic.from_str(text)
    assert type(info.value) is Exception
    assert info.value.args == (message,)


def test_reparsing_the_string_form_is_stable_for_normalised_topics():
    for text in ("bybit|candle?symbol=BTC/USDT&interval=1m", "coinbase|candle?symbol=btcusd", "p|e?b=&a=1"):
        once = Topic.from_str(text)
        assert Topic.from_str(str(once)) == once


def test_parsing_the_same_texts_again_gives_new_independent_topics():
    # Many texts, each parsed several times and interleaved, so that repeats and texts that
    # displace each other both happen; every result must match the topic built from its parts.
    texts = {f"bybit|candle?symbol=BTC/USDT&interval={i}m": i for i in range(300)}
    seen: dict[str, Topic] = {}
    for _ in range(3):
        for text, i in texts.items():
            expected = Topic("bybit", "candle", {"interval": f"{i}m", "symbol": "BTCUSDT"})
            topic = Topic.from_str("".join([text]))  # a new str object of the same text
            assert topic == expected and str(topic) == str(expected) and hash(topic) == hash(expected)
            assert topic is not seen.get(text)
            seen[text] = topic
            with pytest.raises(Exception, match="invalid symbol"):
                Topic.from_str("bybit|candle?symbol=XYZ")

    text = "bybit|candle?symbol=BTC/USDT&interval=7m"
    first, second = Topic.from_str(text), Topic.from_str(text)
    first.__setstate__(Topic.from_str("q|f").__getstate__())
    first.query_params()["interval"] = "1h"
    assert str(first) == "q|f"
    assert str(second) == str(Topic.from_str(text)) == "bybit|candle?interval=7m&symbol=BTCUSDT"
    assert Topic.from_str(text).query_params() == {"interval": "7m", "symbol": "BTCUSDT"}


def test_from_str_is_static_and_takes_a_keyword():
    assert Topic.from_str(topic="p|e") == Topic.from_str("p|e")
    assert Topic("x", "y", {}).from_str("p|e") == Topic.from_str("p|e")


# --- accessors ----------------------------------------------------------------------------------


def test_accessors_of_a_parsed_topic():
    t = Topic.from_str("bybit|candle?symbol=BTC/USDT&interval=1m")
    assert t.provider() == "bybit"
    assert t.endpoint() == "candle"
    assert t.endpoint_with_query_params() == "candle?interval=1m&symbol=BTCUSDT"
    assert t.query_params_str() == "interval=1m&symbol=BTCUSDT"
    params = t.query_params()
    assert type(params) is dict
    assert list(params.items()) == [("interval", "1m"), ("symbol", "BTCUSDT")]


def test_accessors_without_parameters():
    t = Topic.from_str("p|e")
    assert (t.provider(), t.endpoint(), t.endpoint_with_query_params()) == ("p", "e", "e")
    assert t.query_params() == {}
    assert t.query_params_str() == ""


def test_query_params_is_a_fresh_dict_each_call():
    t = Topic.from_str("p|e?a=1")
    first = t.query_params()
    first["z"] = "9"
    first["a"] = "changed"
    assert first is not t.query_params()
    assert t.query_params() == {"a": "1"}
    assert t.query_params_str() == "a=1"
    assert str(t) == "p|e?a=1"


# --- the constructor ----------------------------------------------------------------------------


def test_constructor_keeps_fields_as_given():
    built = Topic("bybit", "candle", {"symbol": "BTC/USDT"})
    assert str(built) == "bybit|candle?symbol=BTC/USDT"
    assert built.query_params() == {"symbol": "BTC/USDT"}
    parsed = Topic.from_str("bybit|candle?symbol=BTC/USDT")
    assert str(parsed) == "bybit|candle?symbol=BTCUSDT"
    assert built != parsed


def test_constructor_accepts_text_the_parser_would_refuse():
    t = Topic("a|b", "c", {})
    assert (t.provider(), t.endpoint(), str(t)) == ("a|b", "c", "a|b|c")
    with pytest.raises(Exception) as info:
        Topic.from_str(str(t))
    assert type(info.value) is Exception and str(info.value) == FORMAT_ERROR


def test_constructor_sorts_parameters():
    t = Topic("p", "e", {"b": "2", "é": "3", "a": "1", "B": "0"})
    assert list(t.query_params()) == ["B", "a", "b", "é"]
    assert t.query_params_str() == "B=0&a=1&b=2&é=3"


def test_constructor_takes_keywords():
    t = Topic(provider="p", endpoint="e", query_params={"k": "v"})
    assert str(t) == "p|e?k=v"
    assert Topic("p", query_params={}, endpoint="e") == Topic.from_str("p|e")


@pytest.mark.parametrize(
    ("params", "query"),
    [
        ({"k": "v&"}, "k=v"),
        ({"k": "v&&&"}, "k=v"),
        ({"a": "&", "b": "&"}, "a=&&b="),
        ({"": ""}, "="),
        ({"k&": ""}, "k&="),
        ({"a": "1=2", "b": "x?y"}, "a=1=2&b=x?y"),
    ],
)
def test_rendering_removes_every_trailing_ampersand(params, query):
    t = Topic("p", "e", params)
    assert t.query_params_str() == query
    assert t.endpoint_with_query_params() == "e?" + query
    assert str(t) == "p|e?" + query
    assert t.query_params() == params  # the fields themselves are untouched


@pytest.mark.parametrize(
    ("args", "name"),
    [
        ((1, "e", {}), "provider"),
        ((b"p", "e", {}), "provider"),
        (("p", None, {}), "endpoint"),
        (("p", "e", [("k", "v")]), "query_params"),
        (("p", "e", None), "query_params"),
        (("p", "e", {1: "v"}), "query_params"),
        (("p", "e", {"k": 1}), "query_params"),
        (("p", "e", {"k": b"v"}), "query_params"),
    ],
)
def test_constructor_refuses_wrong_types(args, name):
    with pytest.raises(TypeError) as info:
        Topic(*args)
    assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("bad", [1, b"p|e", None, bytearray(b"p|e")])
def test_from_str_refuses_wrong_types(bad):
    with pytest.raises(TypeError) as info:
        Topic.from_str(bad)
    assert str(info.value).startswith("argument 'topic': ")


@pytest.mark.parametrize(
    "call",
    [
        lambda: Topic("p", "e"),
        lambda: Topic("p", "e", {}, {}),
        lambda: Topic("p", "e", {}, extra=1),
        lambda: Topic("p", "e", provider="q"),
        lambda: Topic.from_str(),
        lambda: Topic.from_str("p|e", "x"),
        lambda: Topic.from_str(text="p|e"),
        lambda: Topic.from_str("p|e").provider(1),
        lambda: Topic.from_str("p|e").query_params(x=1),
    ],
)
def test_missing_or_extra_arguments(call):
    with pytest.raises(TypeError):
        call()


# --- hostile arguments --------------------------------------------------------------------------


def test_str_subclass_arguments_are_read_as_text():
    t = Topic(RaisingEqStr("p"), RaisingEqStr("e"), {RaisingEqStr("k"): RaisingEqStr("v")})
    assert str(t) == "p|e?k=v"
    assert type(t.provider()) is str and type(t.query_params_str()) is str
    assert all(type(x) is str for kv in t.query_params().items() for x in kv)
    parsed = Topic.from_str(RaisingEqStr("bybit|candle?symbol=BTC/USDT"))
    assert str(parsed) == "bybit|candle?symbol=BTCUSDT"


def test_dict_subclass_is_accepted():
    class Params(dict):
        pass

    assert Topic("p", "e", Params(b="2", a="1")) == Topic.from_str("p|e?a=1&b=2")


def test_dict_subclass_with_raising_overrides_does_not_break_the_call():
    class Hostile(dict):
        def __iter__(self):
            raise RuntimeError("iterated")

        def items(self):
            raise RuntimeError("items")

        def keys(self):
            raise RuntimeError("keys")

        def values(self):
            raise RuntimeError("values")

        def __getitem__(self, key):
            raise RuntimeError("getitem")

        def __len__(self):
            raise RuntimeError("len")

    # Reading the dict's own storage or going through its methods are both fine; what is not
    # fine is a crash, a SystemError or a topic that holds something else.
    try:
        t = Topic("p", "e", Hostile(k="v"))
    except RuntimeError:
        return
    assert str(t) == "p|e?k=v"


@pytest.mark.parametrize(
    "call",
    [
        lambda: Topic("\ud800", "e", {}),
        lambda: Topic("p", "e", {"\udfff": "v"}),
        lambda: Topic("p", "e", {"k": "\ud800"}),
        lambda: Topic.from_str("p|\ud800"),
    ],
)
def test_text_that_has_no_utf8_form_is_refused(call):
    with pytest.raises((UnicodeError, TypeError)):
        call()


def test_calling_init_again_does_not_change_a_topic():
    t = Topic.from_str("p|e?a=1")
    try:
        t.__init__("q", "f", {"b": "2"})
    except TypeError:
        pass
    assert str(t) == "p|e?a=1"


def test_large_parameter_map():
    params = {f"k{i:04d}": str(i) for i in range(999, -1, -1)}
    t = Topic("p", "e", params)
    assert list(t.query_params()) == sorted(params)
    assert Topic.from_str(str(t)) == t


# --- equality and hashing -----------------------------------------------------------------------


def test_equal_topics_are_one_dict_key():
    a = Topic.from_str("p|e?b=2&a=1")
    b = Topic.from_str("p|e?a=1&b=2")
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert {a: 1}[b] == 1
    assert len({a, b, Topic.from_str("p|e?a=1")}) == 2


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        # Equality is decided on the rendered text.
        (Topic("p", "a", {"k": "v"}), Topic("p", "a?k=v", {}), True),
        (Topic("p", "e", {"k": "v&"}), Topic.from_str("p|e?k=v"), True),
        (Topic("bybit", "candle", {"symbol": "BTCUSDT"}), Topic.from_str("bybit|candle?symbol=BTC-USDT"), True),
        # The provider is compared on its own: the "|" does not blur the boundary.
        (Topic("p|e", "x", {}), Topic("p", "e|x", {}), False),
        (Topic.from_str("p|e"), Topic.from_str("P|e"), False),
        (Topic.from_str("p|e"), Topic.from_str("p|e?k="), False),
        (Topic.from_str("p|e?k=v"), Topic.from_str("p|e?k=V"), False),
    ],
)
def test_equality_on_rendered_text(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (hash(left) == hash(right)) is equal


@pytest.mark.parametrize(
    "topic",
    [
        Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT"),
        Topic.from_str("|"),
        Topic.from_str("p|e"),
        Topic("p|e", "x", {}),
        Topic("p", "e|x", {}),
        Topic("", "", {}),
        Topic("日本", "é", {"キー": "値", "a": "b&"}),
        Topic("p" * 40, "e" * 100, {"k": "v" * 200}),
    ],
    ids=str,
)
def test_hash_is_siphash13_of_provider_and_rendered_endpoint(topic):
    assert hash(topic) == expected_topic_hash(topic.provider(), topic.endpoint_with_query_params())


def test_hash_of_a_known_topic():
    assert hash(Topic.from_str("bybit|candle?symbol=BTCUSDT&interval=1m")) == -970884440457736836


@pytest.mark.parametrize("other", ["bybit|candle", None, 1, Symbol("BTC")])
def test_equality_with_other_types_falls_back_to_identity(other):
    t = Topic.from_str("bybit|candle")
    assert (t == other) is False
    assert (t != other) is True
    assert t.__eq__(other) is NotImplemented


def test_inequality_is_the_negation_of_python_equality():
    class Anything:
        def __eq__(self, other):
            return True

    t = Topic.from_str("p|e")
    assert t == Anything()
    assert (t != Anything()) is False


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    a, b = Topic.from_str("a|e"), Topic.from_str("b|e")
    assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        sorted([b, a])


# --- repr ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("topic", "expected"),
    [
        (Topic.from_str("p|e?a=1"), 'Topic { provider: "p", endpoint: "e", params: {"a": "1"} }'),
        (Topic.from_str("p|e"), 'Topic { provider: "p", endpoint: "e", params: {} }'),
        (Topic.from_str("|"), 'Topic { provider: "", endpoint: "", params: {} }'),
        (
            Topic("p", "e", {"b": "2", "a": "1"}),
            'Topic { provider: "p", endpoint: "e", params: {"a": "1", "b": "2"} }',
        ),
        (Topic("a|b", "c?d", {}), 'Topic { provider: "a|b", endpoint: "c?d", params: {} }'),
        (
            Topic('q"\\', "\t\r\n\x00", {'k"': "v\n"}),
            r'Topic { provider: "q\"\\", endpoint: "\t\r\n\0", params: {"k\"": "v\n"} }',
        ),
    ],
)
def test_repr(topic, expected):
    assert repr(topic) == expected


@pytest.mark.parametrize(
    ("text", "quoted"),
    [
        ("it's", "it's"),
        ("a b", "a b"),
        ("é日本😀", "é日本😀"),
        ("\x01", r"\u{1}"),
        ("\x1b", r"\u{1b}"),
        ("\x7f", r"\u{7f}"),
        ("\x85", r"\u{85}"),
        ("\xa0", r"\u{a0}"),  # a space other than " "
        ("\u3000", r"\u{3000}"),
        ("\xad", r"\u{ad}"),  # format characters
        ("\u200b", r"\u{200b}"),
        ("\u200d", r"\u{200d}"),
        ("\ufeff", r"\u{feff}"),
        ("\U000e0001", r"\u{e0001}"),
        ("\u2028", r"\u{2028}"),
        ("\u2029", r"\u{2029}"),
        ("\ue000", r"\u{e000}"),  # private use
        ("\U000f0000", r"\u{f0000}"),
        ("\u0378", r"\u{378}"),  # unassigned
        ("e\u0301", r"e\u{301}"),  # combining characters
        ("\u20e3", r"\u{20e3}"),
        ("\uff9e", r"\u{ff9e}"),
    ],
)
def test_repr_escapes_what_is_not_printable(text, quoted):
    t = Topic(text, "e", {"k": text})
    assert repr(t) == f'Topic {{ provider: "{quoted}", endpoint: "e", params: {{"k": "{quoted}"}} }}'


def test_str_and_repr_return_exact_str():
    t = Topic.from_str("p|e?a=1")
    assert type(str(t)) is str and type(repr(t)) is str
    assert str(t) == "p|e?a=1"


# --- copies -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "topic",
    [Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT"), Topic("a|b", "c", {}), Topic("p", "e", {"k": "v&"})],
    ids=str,
)
def test_copies_are_new_equal_topics(topic):
    for c in (copy.copy(topic), copy.deepcopy(topic), topic.__copy__(), topic.__deepcopy__(None)):
        assert type(c) is Topic and c is not topic
        assert c == topic and hash(c) == hash(topic)
        assert repr(c) == repr(topic)


def test_deepcopy_inside_a_container_and_memo_rules():
    t = Topic.from_str("p|e?a=1")
    nested = copy.deepcopy({"t": [t, t]})
    assert nested["t"][0] == t and nested["t"][0] is not t
    with pytest.raises(TypeError):
        t.__deepcopy__()


def test_copy_is_independent_of_the_original():
    t = Topic.from_str("p|e?a=1")
    c = copy.copy(t)
    t.__setstate__(Topic.from_str("q|f").__getstate__())
    assert str(t) == "q|f"
    assert str(c) == "p|e?a=1"


# --- references and memory ----------------------------------------------------------------------


def test_arguments_keep_their_reference_counts():
    # Built at run time so that none of them is an interned constant.
    provider, endpoint, key, value, bad_text = ("".join([c, c, "x"]) for c in "pekvn")
    params = {key: value}
    objects = (provider, endpoint, key, value, params, bad_text)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(1000):
        t = Topic(provider, endpoint, params)
        t.query_params()
        with pytest.raises(Exception):
            Topic.from_str(bad_text)
        with pytest.raises(TypeError):
            Topic(provider, endpoint, {key: 1})
    del t
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_calls_do_not_grow_memory():
    import pickle

    text = "bybit|candle?symbol=BTC/USDT&interval=1m&extra=" + "x" * 200

    def work():
        t = Topic.from_str(text)
        str(t), repr(t), hash(t), t.query_params(), t.query_params_str()
        copy.deepcopy(t)
        pickle.loads(pickle.dumps(t, protocol=5))
        Symbol("BTC-USDT").split()
        try:
            Topic.from_str("nothing")
        except Exception:
            pass

    for _ in range(2000):
        work()
    gc.collect()
    start = _rss_bytes()
    for _ in range(50000):
        work()
    gc.collect()
    assert _rss_bytes() - start < 8 * 1024 * 1024
