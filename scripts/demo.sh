#!/usr/bin/env bash
# Runs the demo program. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
exec .venv/bin/python examples/topics.py "$@"
