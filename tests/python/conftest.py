import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def testing_module_dir() -> str:
    """Where the test-only extension `_quorvex_testing` was built (by scripts/test.sh)."""
    path = os.environ.get("QUORVEX_TESTING_DIR", str(ROOT / "build/tests/tests/cpp/python_ext"))
    if not any(p.name.startswith("_quorvex_testing.") for p in pathlib.Path(path).glob("*.so")):
        pytest.fail(f"_quorvex_testing is not built in {path}: run scripts/test.sh")
    return path


@pytest.fixture(scope="session")
def testing_module(testing_module_dir):
    """The test-only extension, imported once (it stays loaded for the session)."""
    sys.path.insert(0, testing_module_dir)
    try:
        return importlib.import_module("_quorvex_testing")
    finally:
        sys.path.remove(testing_module_dir)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter; returns the completed process."""

    def run(code: str, *, env: dict[str, str] | None = None, path: str | None = None, timeout: float = 60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        if path:
            full_env["PYTHONPATH"] = path + os.pathsep + full_env.get("PYTHONPATH", "")
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=full_env, timeout=timeout)

    return run
