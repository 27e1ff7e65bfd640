#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Skips everything already installed, so a second run costs a dpkg query.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git
  libvterm-dev libssl-dev nlohmann-json3-dev libre2-dev
  libcurl4-openssl-dev libboost-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bash zsh tmux procps coreutils nodejs npm systemd
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

# node is sometimes present without Debian's package (a binary on PATH).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The real agent programs that the install tests drive (Claude Code's CLI and
# the TypeScript compiler), pinned by testing/agents/package-lock.json. Only
# when the lock changed; without the registry the tests that need them skip.
agents="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/testing/agents"
if command -v npm >/dev/null 2>&1 &&
   [[ ! -e "$agents/node_modules/.package-lock.json" || "$agents/package-lock.json" -nt "$agents/node_modules/.package-lock.json" ]]; then
  (cd "$agents" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "setup: couldn't install testing/agents; the tests that need them will skip"
fi
