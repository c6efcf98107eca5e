"""quorvex.Symbol: construction, split, text form, hash, equality and copies."""

import copy

import pytest

from hostile import RaisingEqStr
from quorvex import Symbol, Topic


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # A separator splits at its first occurrence; either side may be empty.
        ("BTC-USDT", ("BTC", "USDT")),
        ("BTC/USDT", ("BTC", "USDT")),
        ("BTC_USDT", ("BTC", "USDT")),
        ("BTC:USDT", ("BTC", "USDT")),
        ("A-B/C", ("A", "B/C")),
        ("a/b-c", ("a", "b-c")),
        ("-USDT", ("", "USDT")),
        ("BTC-", ("BTC", "")),
        ("-", ("", "")),
        ("X-Y", ("X", "Y")),  # a separator splits texts shorter than any quote name
        ("é-ü", ("é", "ü")),
        # Without a separator, the known quote names, longest first.
        ("BTCUSDT", ("BTC", "USDT")),
        ("ETHUSDC", ("ETH", "USDC")),
        ("BTCUSD", ("BTC", "USD")),
        ("BTCUSDTM", ("BTC", "USDTM")),
        ("BTCUSDCM", ("BTC", "USDCM")),
        ("ETHFDUSD", ("ETH", "FDUSD")),
        ("ethfdusd", ("eth", "fdusd")),
        ("btcusdtm", ("btc", "usdtm")),
        ("btcusdt", ("btc", "usdt")),
        ("BTCusdt", ("BTC", "usdt")),
        ("btcusd", ("btc", "usd")),
        ("USDT", ("", "USDT")),
        ("USD", ("", "USD")),
        ("usd", ("", "usd")),
        ("FDUSD", ("", "FDUSD")),
        ("日本USDT", ("日本", "USDT")),
        # No split.
        ("BTCUsdt", None),
        ("BTCUSd", None),
        ("US", None),
        ("", None),
        ("BTCEUR", None),
        ("BTCUSDTX", None),
        ("ÜSD", None),
    ],
)
def test_split(text, expected):
    result = Symbol(text).split()
    assert result == expected
    if result is not None:
        assert type(result) is tuple and all(type(part) is str for part in result)


@pytest.mark.parametrize(
    ("text", "stored"),
    [
        ("BTCUSDT", "BTCUSDT"),
        ("", ""),
        ("A" * 23, "A" * 23),
        ("A" * 30, "A" * 23),
        ("B" * 1_000_000, "B" * 23),
        ("A" * 21 + "é", "A" * 21 + "é"),  # exactly 23 bytes stays unchanged
        ("BT\x00C", "BT\x00C"),
    ],
)
def test_text_is_stored_up_to_23_bytes(text, stored):
    assert str(Symbol(text)) == stored


def test_cut_inside_a_multibyte_character_keeps_valid_text():
    text = "é" * 12  # 24 bytes: byte 23 is the first half of a character
    stored = str(Symbol(text))
    assert text.startswith(stored)
    assert 20 <= len(stored.encode()) <= 23


def test_truncated_symbol_splits_on_what_it_kept():
    assert Symbol("A" * 20 + "USDT").split() == ("A" * 20, "USD")


@pytest.mark.parametrize(
    ("text", "expected"),
    [("BTC", 217), ("CTB", 217), ("", 0), ("é", 0xE9), ("日本", 0x65E5 + 0x672C), ("A" * 30, 65 * 23)],
)
def test_hash_is_the_sum_of_code_points(text, expected):
    assert hash(Symbol(text)) == expected


def test_equality():
    assert Symbol("BTC") == Symbol("BTC")
    assert not Symbol("BTC") != Symbol("BTC")
    assert Symbol("BTC") != Symbol("btc")
    assert Symbol("BTC-USDT") != Symbol("BTCUSDT")  # no normalisation
    assert Symbol("A" * 30) == Symbol("A" * 23)
    assert len({Symbol("BTC"), Symbol("BTC"), Symbol("ETH")}) == 2


@pytest.mark.parametrize("other", ["BTC", b"BTC", 217, None, Topic.from_str("p|e")])
def test_equality_with_other_types_falls_back_to_identity(other):
    s = Symbol("BTC")
    assert (s == other) is False
    assert (s != other) is True
    assert s.__eq__(other) is NotImplemented


def test_equality_defers_to_the_other_operand():
    class Anything:
        def __eq__(self, other):
            return True

    assert Symbol("BTC") == Anything()
    assert not (Symbol("BTC") != Anything())


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    a, b = Symbol("A"), Symbol("B")
    assert getattr(a, op)(b) is NotImplemented
    with pytest.raises(TypeError):
        sorted([b, a])
    with pytest.raises(TypeError):
        a < b


def test_default_repr():
    s = Symbol("BTC")
    assert repr(s).startswith("<quorvex.Symbol object at 0x")


def test_copies_are_new_equal_objects():
    s = Symbol("BTCUSDT")
    for c in (copy.copy(s), copy.deepcopy(s), s.__copy__(), s.__deepcopy__(None), s.__deepcopy__({})):
        assert type(c) is Symbol
        assert c is not s
        assert c == s and str(c) == "BTCUSDT"
    nested = copy.deepcopy({"s": [s, s]})
    assert nested["s"][0] == s and nested["s"][0] is not s


def test_deepcopy_requires_its_memo_argument():
    with pytest.raises(TypeError):
        Symbol("BTC").__deepcopy__()


def test_copy_is_independent_of_the_original():
    s = Symbol("BTCUSDT")
    c = copy.copy(s)
    s.__setstate__(Symbol("ETHUSDT").__getstate__())
    assert str(s) == "ETHUSDT"
    assert str(c) == "BTCUSDT"


def test_keyword_argument():
    assert str(Symbol(symbol="BTC")) == "BTC"


@pytest.mark.parametrize("bad", [b"BTC", 1, None, ["BTC"], bytearray(b"BTC")])
def test_wrongly_typed_argument(bad):
    with pytest.raises(TypeError) as info:
        Symbol(bad)
    assert str(info.value).startswith("argument 'symbol': ")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("A", "B"), {}), ((), {"text": "BTC"}), (("A",), {"symbol": "B"})],
)
def test_missing_or_extra_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Symbol(*args, **kwargs)


def test_split_takes_no_arguments():
    with pytest.raises(TypeError):
        Symbol("BTCUSDT").split("-")


def test_text_that_has_no_utf8_form_is_refused():
    with pytest.raises((UnicodeError, TypeError)):
        Symbol("BTC\ud800")


def test_calling_init_again_does_not_change_a_symbol():
    s = Symbol("BTC")
    try:
        s.__init__("ETH")
    except TypeError:
        pass
    assert str(s) == "BTC"


def test_str_subclass_is_read_as_text():
    s = Symbol(RaisingEqStr("BTC-USDT"))
    assert type(str(s)) is str
    assert str(s) == "BTC-USDT"
    assert s.split() == ("BTC", "USDT")
    assert s == Symbol("BTC-USDT")
