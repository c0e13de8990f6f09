#!/usr/bin/env bash
# Serves the embedded default: a folder store under ./data on 127.0.0.1:9000.
set -euo pipefail
hollin="${1:-build/hollin}"
exec "$hollin" help
