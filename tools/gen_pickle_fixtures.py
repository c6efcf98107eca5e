#!/usr/bin/env python3
"""Writes the pickle fixtures of the pickle-state reader with CPython's own pickler.

Outputs, relative to the repository root:
  tests/cpp/datasource/data/pickles.txt  one case per line, read by pickle_state_test.cpp
  fuzz/corpus/pickle_state/*.pickle      seed inputs of the pickle_state_fuzz target

Run it with CPython 3.13 from anywhere: python3.13 tools/gen_pickle_fixtures.py
"""

import pathlib
import pickle
import pickletools
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tests/cpp/datasource/data/pickles.txt"
CORPUS = ROOT / "fuzz/corpus/pickle_state"
PROTOCOLS = range(0, 6)

TEXTS = {
    "empty": "",
    "ascii": "BTCUSDT",
    "topic": "bybit|candle?interval=1m&symbol=BTCUSDT",
    "non_ascii": "\u00e9\u20ac\U0001F600",
    # protocol 0 writes backslash, NUL, CR, LF and ^Z as \u escapes and a literal "\u0041" as
    # "\u005cu0041"; characters below U+0100 go in raw as Latin-1 bytes.
    "escapes": "back\\slash \\u0041 \\U0001F600\nline\r\x00\x1a\t end",
    "latin1": "\u00ff\u0080 \u00f1",
    # over 255 bytes: BINUNICODE instead of SHORT_BINUNICODE, BINBYTES instead of SHORT_BINBYTES
    "long": "a long text " * 30,
}

# A list that contains itself.
RECURSIVE = []
RECURSIVE.append(RECURSIVE)

NOT_TEXT = {
    "small_int": 5,
    "negative_int": -1,
    "int_32bit": 100000,
    "big_int": 2**100,
    "huge_int": 2**3000,  # LONG4 in protocols 2 and up
    "true": True,
    "none": None,
    "float": 1.5,
    "list": ["a"],
    "tuple_of_text": ("a",),
    "dict": {"a": 1},
    "text_twice": ["same text", "same text"],  # the second one is a GET of the memoized first
    "recursive_list": RECURSIVE,
    "nested": {"k": [1, 2.5, None, (True, False), {"n": ()}], "t": ("x", "y", "z"), "e": []},
    "many_items": list(range(1001)),  # more than one APPENDS batch (1000 items each)
}


def case_lines():
    """Yields (name, protocol, expected, pickle bytes); expected is text:<hex> or error:<kind>."""
    for protocol in PROTOCOLS:
        for name, text in TEXTS.items():
            expected = "text:" + text.encode().hex()
            data = pickle.dumps(text, protocol=protocol)
            yield name, protocol, expected, data
            yield name + "_optimized", protocol, expected, pickletools.optimize(data)

        for name in ("topic", "non_ascii", "long"):
            encoded = TEXTS[name].encode()
            if protocol >= 3:
                yield "bytes_" + name, protocol, "text:" + encoded.hex(), pickle.dumps(encoded, protocol=protocol)
            else:
                # before protocol 3 bytes are rebuilt by calling _codecs.encode
                yield "bytes_" + name, protocol, "error:unresolved_global", pickle.dumps(encoded, protocol=protocol)

        bad_bytes = b"ab\xff\xfe"
        yield ("bytes_invalid_utf8", protocol,
               "error:invalid_utf8" if protocol >= 3 else "error:unresolved_global",
               pickle.dumps(bad_bytes, protocol=protocol))
        yield ("bytearray", protocol,
               "text:" + b"BTCUSDT".hex() if protocol >= 5 else "error:unresolved_global",
               pickle.dumps(bytearray(b"BTCUSDT"), protocol=protocol))

        for name, value in NOT_TEXT.items():
            yield name, protocol, "error:not_text", pickle.dumps(value, protocol=protocol)
        for name, value in (("set", {1, 2}), ("frozenset", frozenset({3}))):
            # sets have their own opcodes from protocol 4; before that they are a global call
            expected = "error:not_text" if protocol >= 4 else "error:unresolved_global"
            yield name, protocol, expected, pickle.dumps(value, protocol=protocol)

        # CPython writes surrogates with 'surrogatepass' (or as \ud800 under protocol 0)
        for name, text in (("lone_surrogate", "\ud800"), ("surrogate_in_text", "a\udc80b")):
            yield name, protocol, "error:invalid_utf8", pickle.dumps(text, protocol=protocol)


def corpus_files():
    def state(text):  # the layout written by encode_pickle_state
        data = text.encode()
        return b"\x80\x03X" + struct.pack("<I", len(data)) + data + b"."

    return {
        "state_topic": state("p|e"),
        "state_empty": state(""),
        "text_p0": pickle.dumps("bybit|candle?interval=1m", protocol=0),
        "text_p2": pickle.dumps("\u00e9\u20ac\U0001F600", protocol=2),
        "text_p4": pickle.dumps("BTCUSDT", protocol=4),
        "bytes_p5": pickle.dumps(b"BTCUSDT", protocol=5),
        "bytearray_p5": pickle.dumps(bytearray(b"x"), protocol=5),
        "text_twice_p2": pickle.dumps(["same", "same"], protocol=2),
        "nested_p1": pickle.dumps(NOT_TEXT["nested"], protocol=1),
        "nested_p0": pickle.dumps(NOT_TEXT["nested"], protocol=0),
        "set_p4": pickle.dumps({1, frozenset({2})}, protocol=4),
        "recursive_p4": pickle.dumps(RECURSIVE, protocol=4),
        "numbers_p0": pickle.dumps([1.5, 2**70, True], protocol=0),
        "bytes_p2": pickle.dumps(b"x", protocol=2),
    }


def main():
    if sys.version_info[:2] != (3, 13):
        sys.exit("run this with CPython 3.13: the fixtures record what its pickler writes")

    lines = [
        "# Pickles written by CPython 3.13's pickle.dumps (and pickletools.optimize), generated by",
        "# tools/gen_pickle_fixtures.py; do not edit by hand.",
        "# <name> <protocol> <expected> <pickle as hex>",
        "# expected is text:<UTF-8 of the decoded text as hex> or error:<PickleError kind>",
    ]
    for name, protocol, expected, data in case_lines():
        lines.append(f"{name} {protocol} {expected} {data.hex()}")
    FIXTURE.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE.write_text("\n".join(lines) + "\n")

    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, data in corpus_files().items():
        (CORPUS / (name + ".pickle")).write_bytes(data)
    print(f"wrote {len(lines) - 4} cases to {FIXTURE.relative_to(ROOT)} "
          f"and {len(corpus_files())} seeds to {CORPUS.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
