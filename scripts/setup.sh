#!/usr/bin/env bash
# Installs every Debian package the project needs and fetches the two pinned
# prebuilt runtimes with npm. Safe to run again: it only installs what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t wanted < <(cat "$root"/scripts/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another repository with npm inside; only Debian's needs npm apart.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The runtimes' own install scripts try to download more, hence --ignore-scripts.
rt="$root/third_party/runtimes"
if [ ! -f "$rt/node_modules/.package-lock.json" ] || ! cmp -s "$rt/package-lock.json" "$rt/.installed-lock"; then
  (cd "$rt" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$rt/package-lock.json" "$rt/.installed-lock"
fi
