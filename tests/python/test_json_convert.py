"""JSON messages into Python objects, through the test-only extension: `json_loads` reads the
bytes in one pass (the stream's route), `json_loads_tree` through a parsed tree. Both must give
exactly the same objects: dicts with keys in byte order of their UTF-8 text, the last duplicate
winning, 64-bit integers as int and every other number as float."""

import gc
import json
import math
import sys
import tracemalloc
import weakref

import pytest
from hypothesis import given, settings, strategies as st

MAX_U64 = 2**64 - 1
MIN_I64 = -(2**63)


@pytest.fixture(scope="module")
def native(testing_module):
    return testing_module


@pytest.fixture(scope="module", params=["one_pass", "tree"])
def loads(request, native):
    return native.json_loads if request.param == "one_pass" else native.json_loads_tree


def strict_repr(value):
    """A form in which 1, 1.0 and True differ, -0.0 differs from 0.0, and dict order counts."""
    if isinstance(value, dict):
        return ("dict", [(k, strict_repr(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [strict_repr(v) for v in value])
    if isinstance(value, float):
        return ("float", value.hex())
    return (type(value).__name__, value)


def outcome(load, data: bytes):
    try:
        return strict_repr(load(data))
    except ValueError as error:
        return ("error", str(error))


def reference(data: bytes):
    """What the conversion must give, derived from the standard library's reader."""

    def convert(value):
        if isinstance(value, dict):
            return {k: convert(value[k]) for k in sorted(value, key=lambda k: k.encode())}
        if isinstance(value, list):
            return [convert(v) for v in value]
        if isinstance(value, int) and not isinstance(value, bool) and not MIN_I64 <= value <= MAX_U64:
            return float(value)
        return value

    return convert(json.loads(data))


def test_members_come_in_byte_order_of_their_keys(loads):
    value = loads(b'{"b":1,"a":[true,null,1.5,-2]}')
    assert list(value) == ["a", "b"]
    assert strict_repr(value["a"]) == strict_repr([True, None, 1.5, -2])
    # Multi-byte keys after every ASCII one, upper case before lower case, the empty key first.
    value = loads('{"\u00e9":1,"z":2,"Z":3,"":4,"\U0001F600":5,"\uffff":6}'.encode())
    assert list(value) == ["", "Z", "z", "\u00e9", "\uffff", "\U0001F600"]


def test_the_last_of_duplicate_keys_wins(loads):
    value = loads(b'{"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]},"a":4}')
    assert list(value.items()) == [("a", 4), ("b", 2), ("c", {"x": [2]})]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (b"18446744073709551615", MAX_U64),
        (b"18446744073709551616", 18446744073709551616.0),
        (b"-9223372036854775808", MIN_I64),
        (b"-9223372036854775809", -9223372036854775809.0),
        (b"1e2", 100.0),
        (b"1.0", 1.0),
        (b"-0", 0),
        (b"-0.0", -0.0),
        (b"1e-400", 0.0),
        (b"0", 0),
        (b'"\\u0000\\ud83d\\ude00\\u00e9"', "\x00\U0001F600\u00e9"),
        (b'"\xe2\x82\xac\\n"', "\u20ac\n"),
    ],
)
def test_numbers_and_strings(loads, text, expected):
    assert strict_repr(loads(text)) == strict_repr(expected)


@pytest.mark.parametrize(
    ("text", "error"),
    [
        (b"", "unexpected end of input at byte 0"),
        (b"[1,]", "trailing comma at byte 3"),
        (b"01", "invalid number at byte 1"),
        (b"NaN", "expected value at byte 0"),
        (b"1e400", "number out of range at byte 0"),
        (b'"\\ud800"', "lone surrogate in \\u escape at byte 1"),
        (b'"a\x01"', "control character in string at byte 2"),
        (b'"\xff"', "invalid UTF-8 at byte 1"),
        (b'{"a":1} {}', "trailing characters at byte 8"),
    ],
)
def test_invalid_documents_fail_with_the_readers_text(loads, text, error):
    with pytest.raises(ValueError) as raised:
        loads(text)
    assert str(raised.value) == error


def test_nesting_deeper_than_the_limit_fails_cleanly(loads):
    value = loads(b"[" * 512 + b"]" * 512)
    depth = 0
    while value:
        value, depth = value[0], depth + 1
    assert depth == 511  # the innermost list is empty
    assert isinstance(loads(b'{"k":' * 512 + b"1" + b"}" * 512), dict)
    with pytest.raises(ValueError, match="^nesting too deep at byte 512$"):
        loads(b"[" * 513 + b"]" * 513)
    with pytest.raises(ValueError, match="^nesting too deep"):
        loads(b'{"k":[' * 100_000)


# JSON documents as the standard library writes them, from arbitrary values, with and without
# escaping of non-ASCII text.
json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(st.characters(codec="utf-8")),
    lambda children: st.lists(children, max_size=6)
    | st.dictionaries(st.text(st.characters(codec="utf-8"), max_size=8), children, max_size=8),
    max_leaves=40,
)


@settings(max_examples=400, deadline=None)
@given(json_values, st.booleans())
def test_both_routes_agree_with_the_standard_reader(native, value, ensure_ascii):
    data = json.dumps(value, ensure_ascii=ensure_ascii).encode()
    expected = strict_repr(reference(data))
    assert outcome(native.json_loads, data) == expected
    assert outcome(native.json_loads_tree, data) == expected


@settings(max_examples=1500, deadline=None)
@given(json_values, st.data())
def test_both_routes_agree_on_damaged_documents(native, value, data):
    document = bytearray(json.dumps(value, ensure_ascii=data.draw(st.booleans())).encode())
    for _ in range(data.draw(st.integers(1, 3))):
        position = data.draw(st.integers(0, len(document)))
        action = data.draw(st.sampled_from(["insert", "delete", "replace"]))
        byte = data.draw(st.sampled_from(b'{}[],:"\\-+.eE0159 \t\x00\x1f\x7f\x80\xc3\xed\xf0\xffutrfnal'))
        if action == "insert":
            document[position:position] = bytes([byte])
        elif position < len(document):
            document[position : position + 1] = b"" if action == "delete" else bytes([byte])
    document = bytes(document)
    assert outcome(native.json_loads, document) == outcome(native.json_loads_tree, document)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=64))
def test_both_routes_agree_on_arbitrary_bytes(native, data):
    assert outcome(native.json_loads, data) == outcome(native.json_loads_tree, data)


# Messages of a stream repeat their keys and many of their values, and the conversion takes
# shortcuts when a message's keys and values match the previous message's: sequences of look-alike
# messages must still come out right, with 1, 1.0 and True, 0.0 and -0.0, and texts that share
# their first bytes all kept apart.
similar_keys = st.sampled_from(["a", "b", "B", "k", "ab", "\u00e9", "longkey_1", "longkey_2", "longkey_12", "x" * 40])
similar_values = (
    st.integers(0, 3)
    | st.sampled_from([2**40, -(2**40), 2**64 - 1, -(2**63), 1.0, 0.0, -0.0, 1e300, True, False, None])
    | st.sampled_from(["", "x", "y", "\u00e9", "37012.5", "37012.50", "kline.1.BTCUSDT", "kline.1.BTCUSDX", "z" * 30])
)
similar_messages = st.recursive(
    similar_values,
    lambda children: st.dictionaries(similar_keys, children, max_size=6) | st.lists(children, max_size=3),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(st.lists(similar_messages, min_size=2, max_size=8), st.data())
def test_sequences_of_look_alike_messages(native, messages, data):
    texts = [json.dumps(m, ensure_ascii=False).encode() for m in messages]
    # Duplicate keys too: the text of a message with one member repeated under an earlier key.
    texts += [t.replace(b'{"b"', b'{"a":0,"b"') for t in texts]
    order = data.draw(st.lists(st.sampled_from(range(len(texts))), min_size=4, max_size=20))
    for round, i in enumerate(order + order):
        if round % 2:  # every other message tries the previous message's layout, whatever missed before
            native.forget_json_pattern_misses()
        assert outcome(native.json_loads, texts[i]) == strict_repr(reference(texts[i]))


# A message with the same bytes between its values as the previous one is read value by value and
# built after the previous message's layout. Each follow-up must come out as if read on its own:
# converted when only values changed, and read the ordinary way (or refused with the same error)
# when anything else differs.
LAYOUT_FOLLOW_UPS = [
    # only values change, into every kind of value
    (b'{"a":1,"b":"x","c":[true,null]}', b'{"a":-2.5e3,"b":"\\u00e9\\"","c":[false,"y"]}'),
    (b'{"a":1,"b":"x"}', b'{"a":"1","b":18446744073709551616}'),
    (b'{"a":1,"b":"x"}', b'{"a":-0.0,"b":"\xc3\xa9\xf0\x9f\x98\x80"}'),
    (b'{"z":1,"a":{"y":2,"b":3}}', b'{"z":"1","a":{"y":[],"b":3}}'),
    (b'{"z":1,"a":{"y":2,"b":3}}', b'{"z":"1","a":{"y":null,"b":3}}'),
    (b'[1,2,3]', b'[3,"2",-9223372036854775809]'),
    (b'"x"', b"17"),
    (b' 1 ', b" true "),
    (b'{"a":{},"b":[]}', b'{"a":{},"b":[]}'),
    # a value that is now an array or an object
    (b'{"a":1,"b":"x"}', b'{"a":[1],"b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":{},"b":"x"}'),
    (b'{"a":{},"b":[]}', b'{"a":{},"b":[1]}'),
    # other bytes between the values
    (b'{"a":1,"b":"x"}', b'{"a":1, "b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"x","c":2}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"a":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"x"} '),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"x"}}'),
    (b'{"a":1,"b":"x"}', b'{"a":1 2,"b":"x"}'),
    (b'{"a":1,"a":2}', b'{"a":1,"a":3}'),
    # not JSON where a value should be
    (b'{"a":1,"b":"x"}', b'{"a":01,"b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1.,"b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":tru,"b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1e999,"b":"x"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"\xff"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"\x01"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"\\ud800"}'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"x'),
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":'),
    (b'{"a":1,"b":"x"}', b""),
]


@pytest.mark.parametrize("first, then", LAYOUT_FOLLOW_UPS)
def test_messages_that_follow_a_learned_layout(native, first, then):
    for text in (first, first, then, then):
        native.forget_json_pattern_misses()
        assert outcome(native.json_loads, text) == outcome(native.json_loads_tree, text)
    # Every container of a message is its own, however alike the messages are.
    native.forget_json_pattern_misses()
    earlier, later = native.json_loads(first), native.json_loads(first)
    assert all(a is not b for a, b in zip(containers(earlier), containers(later)))


def test_layouts_that_take_turns_and_differ_only_late(native):
    # Order books whose depth changes: each layout misses the other's messages only near their
    # end, and is then checked before it is tried again.
    books = [
        b'{"b":[' + b",".join(b'["1.%d","%d"]' % (i, n) for i in range(depth)) + b'],"u":%d}' % n
        for n, depth in enumerate([3, 4, 5, 6, 3, 4, 4, 5, 3, 3])
    ]
    books += [b'{"b":[["1.0","2"],["1.1",{}],["1.2","3"]],"u":1}', b'{"b":[["1.0","2"],["1.1","3"],["1.2",4]],"u":0}']
    for text in books * 3:
        assert outcome(native.json_loads, text) == outcome(native.json_loads_tree, text)


def containers(value):
    """The lists and dicts in a converted value, the value first."""
    if isinstance(value, dict):
        return [value] + [c for v in value.values() for c in containers(v)]
    if isinstance(value, list):
        return [value] + [c for v in value for c in containers(v)]
    return []


def test_keys_that_repeat_at_the_same_places_inside_different_objects(native):
    # The second message has its keys at the same ordinals as the first, in different objects.
    first = b'{"x":{"a":1},"y":2}'
    second = b'{"x":{},"a":{"y":3}}'
    for text in [first, first, second, second, first, second]:
        assert outcome(native.json_loads, text) == strict_repr(reference(text))


def test_dicts_of_a_repeated_shape_are_collected_like_any_other(native):
    # From the third look-alike message on, dicts are copied from a model and filled in: the
    # collector must watch exactly those that hold containers, as it does for dicts built by
    # inserting, or a cycle through one would never be freed.
    def tracked(value):
        if isinstance(value, dict):
            return ("dict", gc.is_tracked(value), [tracked(v) for v in value.values()])
        if isinstance(value, list):
            return [tracked(v) for v in value]
        return None

    texts = [KLINE, b'{"a":{"b":1,"c":"x"},"d":[{"e":null}],"f":{"g":{}}}']
    for text in texts:
        for _ in range(4):
            assert tracked(native.json_loads(text)) == tracked(native.json_loads_tree(text))
    for _ in range(3):
        cycle = native.json_loads(KLINE)
    cycle["data"]["k"]["self"] = cycle
    alive = weakref_to_a_member(cycle)
    del cycle
    gc.collect()
    assert alive() is None


class Member(dict):
    """A dict subclass that a weak reference can follow."""


def weakref_to_a_member(value):
    member = Member()
    value["data"]["k"]["member"] = member
    return weakref.ref(member)


def test_many_distinct_keys_share_the_key_cache_without_mixups(native):
    # More keys than the cache has places, with colliding slots, read repeatedly.
    members = {f"k{i}": i for i in range(2000)}
    members.update({"\u00e9" * (i % 20): -i for i in range(40)})
    data = json.dumps(members, ensure_ascii=False).encode()
    expected = strict_repr(reference(data))
    for _ in range(3):
        assert strict_repr(native.json_loads(data)) == expected
        assert strict_repr(native.json_loads_tree(data)) == expected


def test_a_conversion_started_by_the_garbage_collector_inside_another(native):
    # Allocating containers can run the collector, whose finalizers may convert JSON themselves.
    results = []

    class Reenter:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            results.append(native.json_loads(b'{"inner":[1,2,{"deep":"x"}]}'))

    thresholds = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(200):
            Reenter()
            value = native.json_loads(b'{"outer":[' + b'{"a":[1,2,3]},' * 50 + b"null]}")
            assert len(value["outer"]) == 51 and value["outer"][0] == {"a": [1, 2, 3]}
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    assert results and all(r == {"inner": [1, 2, {"deep": "x"}]} for r in results)


KLINE = (
    b'{"stream":"btcusdt@kline_1m","data":{"e":"kline","E":1700000000123,"s":"BTCUSDT","k":'
    b'{"t":1700000000000,"T":1700000059999,"s":"BTCUSDT","i":"1m","f":100,"L":200,'
    b'"o":"37000.10","c":"37010.55","h":"37020.00","l":"36990.01","v":"12.345","n":101,'
    b'"x":false,"q":"456789.12","V":"6.1","Q":"225000.5","B":"0"}}}'
)


def test_repeated_conversions_hold_no_memory(native):
    documents = [KLINE, b"[" * 600, b'{"a":[1,2,', b'"\\u00e9\\ud83d\\ude00"', b"[1e400]", b"[" * 512 + b"]" * 512]

    def work():
        for _ in range(3):  # look-alike messages in a row take the shortcuts
            native.json_loads(KLINE)
        for document in documents:
            for load in (native.json_loads, native.json_loads_tree):
                try:
                    load(document)
                except ValueError:
                    pass

    for _ in range(200):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(3000):
            work()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024


def test_floats_read_as_the_standard_reader_reads_them(native):
    for text in ["0.1", "1e-7", "2.2250738585072014e-308", "5e-324", "1.7976931348623157e308", "9007199254740993.0"]:
        for load in (native.json_loads, native.json_loads_tree):
            value = load(text.encode())
            assert value == float(text) and math.copysign(1, value) == 1


def test_cached_keys_are_not_over_referenced(native):
    # The same short key comes back as the same str: its count must not creep up per message.
    # A learned layout's dict model holds its keys too, so each round ends in the same layouts:
    # with the misses forgotten, the duplicates (which give no layout) push out every layout
    # learned before, and the last message is learned.
    def last_key_after(messages):
        for _ in range(messages):
            native.forget_json_pattern_misses()
            native.json_loads(b'{"cached_key":1,"cached_key":2}')
            native.json_loads_tree(b'{"cached_key":1,"cached_key":2}')
        native.forget_json_pattern_misses()
        return next(iter(native.json_loads(b'{"cached_key":1}')))

    key = last_key_after(10)
    before = sys.getrefcount(key)
    assert last_key_after(1000) is key
    assert sys.getrefcount(key) == before


def test_another_interpreter_gets_its_own_key_objects(run_python, testing_module_dir):
    # The key cache belongs to the interpreter that filled it; a second one must not be handed
    # its str objects (they would outlive it there, and cross interpreters).
    in_sub = (
        "import _quorvex_testing as native\n"
        "for _ in range(3):\n"
        "    value = native.json_loads(b'{\"k\":1,\"a\":2}')\n"
        "assert list(value.items()) == [('a', 2), ('k', 1)], value\n"
        "print(*map(id, value))\n"
    )
    result = run_python(
        f"""
        import _interpreters, _quorvex_testing as native
        mine = native.json_loads(b'{{"k":1,"a":2}}')
        sub = _interpreters.create("legacy")
        assert _interpreters.run_string(sub, {in_sub!r}) is None
        _interpreters.destroy(sub)
        again = native.json_loads(b'{{"k":1,"a":2}}')
        assert [id(k) for k in again] == [id(k) for k in mine], "the cache kept its keys"
        print(*map(id, mine))
        """,
        path=testing_module_dir,
    )
    assert result.returncode == 0, result.stderr
    theirs, mine = (set(line.split()) for line in result.stdout.splitlines())
    assert not theirs & mine
