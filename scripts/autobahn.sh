#!/usr/bin/env bash
# Runs the Autobahn WebSocket conformance suite (cases 1 to 10, no compression) against our echo
# client: autobahntestsuite's fuzzing server needs Python 2.7, so a 2.7 virtualenv is made with
# virtualenv 20.21.1 (the last that can) from pyenv's 2.7.18. Prints the counts per outcome and
# fails when a case FAILED. Skips, saying why, only when the suite cannot be installed.
#   scripts/autobahn.sh <echo client binary>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
client=${1:?usage: scripts/autobahn.sh <echo client binary>}
work="$root/build/autobahn"
python27=${QUORVEX_PYTHON27:-$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/2.7*/bin/python2.7 2>/dev/null | tail -n 1)}
mkdir -p "$work"

if [ ! -x "$work/py27/bin/wstest" ]; then
  if [ -z "$python27" ] || ! {
      python3 -m venv "$work/venv3" >/dev/null &&
      "$work/venv3/bin/pip" install -q virtualenv==20.21.1 >/dev/null &&
      "$work/venv3/bin/virtualenv" -q -p "$python27" "$work/py27" >/dev/null &&
      "$work/py27/bin/pip" install -q autobahntestsuite==25.10.1 >"$work/install.log" 2>&1; }; then
    echo "SKIPPED: the Autobahn suite could not be installed (needs Python 2.7 at ${python27:-<none found>}; see $work/install.log)"
    exit 0
  fi
fi

port=$("$work/venv3/bin/python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rm -rf "$work/reports"
cat >"$work/fuzzingserver.json" <<JSON
{
  "url": "ws://127.0.0.1:$port",
  "outdir": "$work/reports",
  "cases": ["1.*", "2.*", "3.*", "4.*", "5.*", "6.*", "7.*", "8.*", "9.*", "10.*"],
  "exclude-cases": ["12.*", "13.*"],
  "exclude-agent-cases": {}
}
JSON
(cd "$work" && exec "$work/py27/bin/wstest" -m fuzzingserver -s "$work/fuzzingserver.json" -u 0 >"$work/server.log" 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
# Once reading through the runtime, once reading and writing on the client's own thread.
"$client" "$port" quorvex
"$client" "$port" quorvex-direct direct
"$work/venv3/bin/python" - "$work/reports/index.json" <<'PY'
import collections, json, sys
index = json.load(open(sys.argv[1]))
failed_any = False
for agent in ("quorvex", "quorvex-direct"):
    results = index[agent]
    counts = collections.Counter(r["behavior"] for r in results.values())
    close = collections.Counter(r["behaviorClose"] for r in results.values())
    print("Autobahn cases 1-10 (%s): %d run; %s; close handshake: %s" % (
        agent, len(results), ", ".join("%s %d" % kv for kv in sorted(counts.items())),
        ", ".join("%s %d" % kv for kv in sorted(close.items()))))
    failed = sorted((k for k, r in results.items() if r["behavior"] == "FAILED" or r["behaviorClose"] == "FAILED"),
                    key=lambda k: [int(p) for p in k.split(".")])
    if failed:
        print("FAILED (%s): %s" % (agent, " ".join(failed)))
        failed_any = True
sys.exit(1 if failed_any else 0)
PY
