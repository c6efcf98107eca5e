#!/usr/bin/env bash
# Soak of the persistent WebSocket stream (not part of scripts/test.sh): a websockets peer drops the
# connection every N messages, the client reconnects R times; prints messages, descriptors,
# threads and RSS.   scripts/ws_soak.sh [reconnects=1000] [every=10]
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"
reconnects=${1:-1000}
every=${2:-10}
cmake --build build/tests --target ws_soak >/dev/null
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
.venv/bin/python tests/soak/ws_soak_server.py "$work/port" "$every" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
build/tests/tests/cpp/ws_soak "$(cat "$work/port")" "$reconnects"
