"""The package frame: version, registration order, submodules, class identity, import rules."""

import importlib
import json
import sys
import weakref

import pytest

import quorvex
from quorvex import Symbol, Topic


# --- the package --------------------------------------------------------------------------------


def test_version_and_registration_order():
    assert quorvex.__version__ == "2.0.4"
    assert quorvex.__all__ == ["__version__", "http", "event", "Topic", "Symbol"]
    assert quorvex.__name__ == "quorvex"
    assert isinstance(quorvex.__doc__, str) and quorvex.__doc__.strip()


def test_star_import_gives_exactly_the_listed_names():
    namespace: dict = {}
    exec("from quorvex import *", namespace)
    names = sorted(k for k in namespace if k != "__builtins__")
    assert names == sorted(quorvex.__all__)
    assert namespace["Topic"] is Topic and namespace["Symbol"] is Symbol


@pytest.mark.parametrize("name", ["http", "event"])
def test_submodules_are_registered_in_sys_modules(name):
    sub = getattr(quorvex, name)
    assert sub.__name__ == f"quorvex.{name}"
    assert sys.modules[f"quorvex.{name}"] is sub
    assert importlib.import_module(f"quorvex.{name}") is sub


def test_submodules_import_through_every_statement_form():
    namespace: dict = {}
    exec(
        "import quorvex.http\n"
        "import quorvex.event as ev\n"
        "from quorvex import http, event\n"
        "from quorvex.event import *\n"
        "from quorvex.http import *\n",
        namespace,
    )
    assert namespace["quorvex"] is quorvex
    assert namespace["ev"] is quorvex.event
    assert namespace["http"] is quorvex.http
    assert namespace["event"] is quorvex.event


def test_event_submodule_does_not_expose_stream_iter():
    assert not hasattr(quorvex.event, "StreamIter")


def test_reimport_after_removal_returns_the_same_module():
    http, event = quorvex.http, quorvex.event
    saved = sys.modules.pop("quorvex")
    try:
        again = importlib.import_module("quorvex")
        assert again is saved
        assert again.http is http and again.event is event
        assert sys.modules["quorvex.http"] is http
        assert again.Topic is Topic and again.Symbol is Symbol
    finally:
        sys.modules["quorvex"] = saved


# --- the classes --------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [Topic, Symbol])
def test_class_identity(cls):
    assert cls.__module__ == "quorvex"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'quorvex.{cls.__name__}'>"


@pytest.mark.parametrize("cls", [Topic, Symbol])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize(
    "instance",
    [Topic.from_str("p|e"), Topic("p", "e", {}), Symbol("BTCUSDT")],
    ids=["parsed-topic", "built-topic", "symbol"],
)
def test_instances_have_no_dict_and_no_weakrefs(instance):
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.extra = 1


@pytest.mark.parametrize(
    ("member", "signature"),
    [
        (Topic, "(provider, endpoint, query_params)"),
        (Topic.from_str, "(topic)"),
        (Topic.provider, "($self)"),
        (Topic.endpoint, "($self)"),
        (Topic.endpoint_with_query_params, "($self)"),
        (Topic.query_params, "($self)"),
        (Topic.query_params_str, "($self)"),
        (Topic.interval, "($self)"),
        (Topic.last_closed_time_relative, "($self, timestamp, is_collect)"),
        (Topic.last_closed_time, "($self, is_collect)"),
        (Topic.delay_ms, "($self)"),
        (Topic.is_block, "($self)"),
        (Topic.__copy__, "($self)"),
        (Topic.__deepcopy__, "($self, _memo)"),
        (Topic.__getnewargs__, "()"),
        (Topic.__getstate__, "($self)"),
        (Topic.__setstate__, "($self, state)"),
        (Symbol, "(symbol)"),
        (Symbol.split, "($self)"),
        (Symbol.__copy__, "($self)"),
        (Symbol.__deepcopy__, "($self, _memo)"),
        (Symbol.__getnewargs__, "()"),
        (Symbol.__getstate__, "($self)"),
        (Symbol.__setstate__, "($self, state)"),
    ],
    ids=lambda v: v if isinstance(v, str) else getattr(v, "__qualname__", repr(v)),
)
def test_text_signatures(member, signature):
    assert member.__text_signature__ == signature


@pytest.mark.parametrize("cls", [Topic, Symbol])
@pytest.mark.parametrize(
    ("name", "doc"),
    [
        ("__copy__", "Used by copy.copy"),
        ("__deepcopy__", "Used by copy.deepcopy"),
        ("__getnewargs__", "Required by pickle.load / pickle.loads"),
        ("__getstate__", "Used by pickle.dump / pickle.dumps"),
        ("__setstate__", "Used by pickle.load / pickle.loads"),
    ],
)
def test_copy_and_pickle_docstrings(cls, name, doc):
    assert getattr(cls, name).__doc__ == doc


def test_members_without_docstring_carry_only_their_signature():
    assert not Topic.__doc__
    for name in ("from_str", "provider", "query_params", "last_closed_time_relative", "is_block"):
        assert not getattr(Topic, name).__doc__, name
    assert not Symbol.split.__doc__


# --- what needs a fresh interpreter -------------------------------------------------------------


def test_failed_first_import_leaves_nothing_and_the_retry_panics(run_python):
    # The first build fails when it registers "quorvex.http"; the logging bridge was installed
    # before that, so a second build in the same process fails installing it again.
    result = run_python(
        """
        import json, logging, sys  # already loaded, as in most processes

        class Refusing(dict):
            def __setitem__(self, key, value):
                if key == "quorvex.http":
                    raise RuntimeError("refused quorvex.http")
                super().__setitem__(key, value)

        def attempt():
            try:
                import quorvex
            except Exception as e:
                return {"kind": "Exception", "type": type(e).__name__, "message": str(e)}
            except BaseException as e:
                return {"kind": "BaseException", "type": type(e).__name__, "message": str(e)}
            return {"kind": "ok"}

        real = sys.modules
        sys.modules = Refusing(real)
        try:
            first = attempt()
            left = [k for k in sys.modules if k.startswith("quorvex")]
        finally:
            sys.modules = real
        left += [k for k in sys.modules if k.startswith("quorvex")]
        second = attempt()
        print(json.dumps({"first": first, "left": left, "second": second}))
        """
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["first"] == {
        "kind": "Exception",
        "type": "RuntimeError",
        "message": "refused quorvex.http",
    }
    assert outcome["left"] == []
    assert outcome["second"]["kind"] == "BaseException", outcome["second"]
    assert outcome["second"]["type"] not in ("KeyboardInterrupt", "SystemExit", "GeneratorExit")


def test_topic_hash_does_not_depend_on_the_interpreter_hash_seed(run_python):
    code = """
        import quorvex
        texts = ["bybit|candle?interval=1m&symbol=BTCUSDT", "p|e", "|", "cryptoquant|btc/x?window=day"]
        print([hash(quorvex.Topic.from_str(t)) for t in texts], hash("seed-dependent"))
    """
    runs = [run_python(code, env={"PYTHONHASHSEED": seed}) for seed in ("1", "2")]
    for run in runs:
        assert run.returncode == 0, run.stderr
    (hashes_1, str_1), (hashes_2, str_2) = (run.stdout.rsplit(" ", 1) for run in runs)
    assert str_1 != str_2  # the seeds really differ
    assert hashes_1 == hashes_2
    assert eval(hashes_1)[0] == hash(Topic.from_str("bybit|candle?interval=1m&symbol=BTCUSDT"))


def test_import_in_a_sub_interpreter_is_refused(run_python):
    result = run_python(
        """
        import json
        import quorvex  # the main interpreter initialises the library first

        try:
            import _interpreters
        except ImportError:
            _interpreters = None

        if _interpreters is not None:
            interp = _interpreters.create("legacy")
            try:
                err = _interpreters.exec(interp, "import quorvex")
            finally:
                _interpreters.destroy(interp)
            outcome = {"type": None, "message": None} if err is None else {
                "type": err.type.__name__, "message": err.msg}
        else:
            import _testcapi, os, tempfile
            path = tempfile.mktemp()
            _testcapi.run_in_subinterp(
                "import json\\n"
                "try:\\n"
                "    import quorvex\\n"
                "    r = {'type': None, 'message': None}\\n"
                "except BaseException as e:\\n"
                "    r = {'type': type(e).__name__, 'message': str(e)}\\n"
                f"open({path!r}, 'w').write(json.dumps(r))\\n"
            )
            outcome = json.load(open(path))
            os.unlink(path)

        assert quorvex.Topic.from_str("p|e").provider() == "p"  # still usable here
        print(json.dumps(outcome))
        """
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["type"] == "ImportError", outcome
    assert "interpreter" in outcome["message"].lower()


def test_the_library_loaded_under_its_other_entry_points(run_python):
    """The submodules' own entry points, and the asyncio bridge's module, share the package's types."""
    result = run_python("""
import importlib.machinery, importlib.util
import quorvex, quorvex.http

def load(name):
    loader = importlib.machinery.ExtensionFileLoader(name, quorvex.__file__)
    module_spec = importlib.util.spec_from_file_location(name, quorvex.__file__, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module

http, event, bridge = load("http"), load("event"), load("quorvex_asyncio")
print(http.__name__, repr(http.__doc__), http.__all__, http.Client is quorvex.http.Client, http.Response is quorvex.http.Response)
print(event.__name__, repr(event.__doc__), event.__all__, event.WsSender is quorvex.event.WsSender, event.ws_stream.__module__)
print(sorted(n for n in dir(bridge) if not n.startswith("_")), issubclass(bridge.NativePanic, Exception))
print(hasattr(http, "__version__"), hasattr(event, "__version__"))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "http '' ['Client', 'Response'] True True",
        "event '' ['ws_stream', 'WsSender'] True event",
        "['NativePanic'] True",
        "False False",
    ]
