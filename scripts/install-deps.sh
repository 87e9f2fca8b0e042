#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and nothing else.
# Each area of the program lists its packages in scripts/packages/*.txt; this script
# asks dpkg which of them are missing and runs apt-get only when something is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=$(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The browser tests drive Debian's chromium through playwright-core from npm.
if [ -f "$here/../tests/web/e2e/package.json" ] && [ ! -d "$here/../tests/web/e2e/node_modules/playwright-core" ]; then
  (cd "$here/../tests/web/e2e" && npm install --no-audit --no-fund --silent >/dev/null)
fi
