#!/usr/bin/env bash
# Runs the Autobahn WebSocket conformance suite (fuzzing server, cases 1 to 10, no compression)
# against a client program, and fails when any case FAILED.
#
#   bash scripts/autobahn.sh CLIENT [ARGS...]
#
# The client is started as `CLIENT [ARGS...] ws://127.0.0.1:PORT AGENT`: it asks /getCaseCount,
# runs every case with /runCase?case=N&agent=AGENT (echoing each message until the server closes),
# and finishes with /updateReports?agent=AGENT.
#
# The suite's server runs only on Python 2.7: it is installed once into .autobahn/ (pyenv's 2.7,
# virtualenv 20.21.1 from a Python 3 venv, then autobahntestsuite from PyPI). When that install
# fails the suite is skipped with a message and the script exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -ge 1 ] || { echo "usage: $0 CLIENT [ARGS...]" >&2; exit 2; }

dir="$root/.autobahn"
agent=quorvex
skip() { echo "Autobahn suite SKIPPED: $*"; exit 0; }

find_python27() {
  local c
  for c in "${PYENV_ROOT:-/root/.pyenv}"/versions/2.7*/bin/python2.7 "${HOME:-/root}"/.pyenv/versions/2.7*/bin/python2.7 \
           "$(command -v python2.7 || true)"; do
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

if [ ! -x "$dir/py27/bin/wstest" ]; then
  py27=$(find_python27) || skip "no Python 2.7 found (the suite's server needs it)"
  rm -rf "$dir" && mkdir -p "$dir"
  {
    "$root/.venv/bin/python" -m venv "$dir/tools" &&
    "$dir/tools/bin/pip" install -q virtualenv==20.21.1 &&
    "$dir/tools/bin/virtualenv" -q -p "$py27" "$dir/py27" &&
    "$dir/py27/bin/pip" install -q autobahntestsuite==25.10.1
  } >"$dir/install.log" 2>&1 || { tail -n 5 "$dir/install.log"; rm -rf "$dir/py27"; skip "could not install autobahntestsuite"; }
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$root/.venv/bin/python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/fuzzingserver.json" <<EOF
{
  "url": "ws://127.0.0.1:$port",
  "outdir": "$work/reports",
  "cases": ["1.*", "2.*", "3.*", "4.*", "5.*", "6.*", "7.*", "8.*", "9.*", "10.*"],
  "exclude-cases": ["12.*", "13.*"],
  "exclude-agent-cases": {}
}
EOF
(cd "$work" && exec "$dir/py27/bin/wstest" -m fuzzingserver -s fuzzingserver.json -u 0 >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

"$@" "ws://127.0.0.1:$port" "$agent"

"$root/.venv/bin/python" - "$work/reports/index.json" "$agent" <<'EOF'
import collections, json, sys

with open(sys.argv[1]) as f:
    results = json.load(f)[sys.argv[2]]
counts = collections.Counter(r["behavior"] for r in results.values())
bad = sorted((k for k, r in results.items() if r["behavior"] not in ("OK", "INFORMATIONAL", "NON-STRICT", "UNIMPLEMENTED")),
             key=lambda k: [int(p) for p in k.split(".")])
print("Autobahn: " + ", ".join(f"{n} {b}" for b, n in sorted(counts.items())) + f" of {len(results)} cases")
for case in bad:
    print(f"  {case}: {results[case]['behavior']}")
non_strict = sorted((k for k, r in results.items() if r["behavior"] == "NON-STRICT"), key=lambda k: [int(p) for p in k.split(".")])
if non_strict:
    print("  NON-STRICT: " + " ".join(non_strict))
sys.exit(1 if bad else 0)
EOF
