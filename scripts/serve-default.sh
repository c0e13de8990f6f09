#!/usr/bin/env bash
# Serves the embedded default: a folder store under ./data with one ready account, on
# 127.0.0.1:9000. The first run creates the store and the account; later runs reuse them.
set -euo pipefail
hollin="${1:-build/hollin}"
store="${HOLLIN_STORE:-./data}"
access="${HOLLIN_ACCESS:-hollin}"
port="${HOLLIN_PORT:-9000}"

secret_of() { sed -n 's/.*"secret":"\([^"]*\)".*/\1/p'; }

mkdir -p "$store"
if ! account=$("$hollin" account get --folder "$store" "$access" --json 2>/dev/null); then
  account=$("$hollin" account create --folder "$store" "$access" --bucket-deletion --json)
  echo "Created the store $store with the account \"$access\"."
fi
secret=$(printf '%s' "$account" | secret_of)
if [ -z "$secret" ]; then
  echo "Could not read the account \"$access\" of $store:" >&2
  printf '%s\n' "$account" >&2
  exit 1
fi

cat <<INFO

Access key: $access
Secret key: $secret
Try it with aws-cli:
  AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret aws --endpoint-url http://127.0.0.1:$port s3 mb s3://first-bucket
  AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret aws --endpoint-url http://127.0.0.1:$port s3 ls

INFO
exec "$hollin" serve --folder "$store" --ip 127.0.0.1 --port "$port"
