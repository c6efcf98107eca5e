#!/usr/bin/env bash
# Runs the demo: live candles over a persistent WebSocket stream from a simulated exchange on
# 127.0.0.1, with a forced disconnect and the reconnect. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
exec .venv/bin/python examples/live_feed.py "$@"
