#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Skips everything already installed, so a second run costs a dpkg query.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config git
  libvterm-dev libssl-dev nlohmann-json3-dev libre2-dev
  libcurl4-openssl-dev libboost-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # install codex: Codex's config.toml read and checked with toml++ (header-only)
  libtomlplusplus-dev
  bash zsh tmux procps coreutils nodejs npm systemd
  # make fuzz: clang and libFuzzer build the fuzz targets, llvm symbolizes their reports
  clang-15 libfuzzer-15-dev llvm
  # lumvane-snapshot: X11, XComposite and XDamage, AT-SPI over D-Bus, PNG, grapheme cuts
  libx11-dev libxcomposite-dev libxdamage-dev libatspi2.0-dev libdbus-1-dev libglib2.0-dev libpng-dev
  # lumvane-snapshot: every window's process as the X server knows it (X-Resource)
  libxres-dev
  # terminal view addon: pane windows drawn with Xft, pointer and smooth scrolling through XInput2
  libxft-dev libxi-dev fonts-dejavu-core
  # terminal view addon tests: pictures of a pane window (xwd)
  x11-apps
  # snapshot tests: a private desktop (Xvfb, openbox, a session bus with the accessibility bus)
  xvfb openbox dbus-daemon dbus-bin at-spi2-core x11-utils xdotool
  # snapshot tests: the GTK test application and the independent accessibility walk
  libgtk2.0-0 libgail-common libatk-bridge2.0-0 python3-gi gir1.2-atspi-2.0
  # snapshot tests: the window list checked against wmctrl, the tree of Debian's GTK 3 demo
  wmctrl gtk-3-examples
  # terminal view addon: its QR images (libqrencode, libpng) and its clipboard (X11) are above;
  # its tests read the X clipboard with xclip and decode the QR images with zbarimg
  xclip zbar-tools
  # terminal view addon tests: a real X input method (uim's XIM bridge) in a locale they compile
  uim uim-xim locales
  # history/ and lumvane-snapshot: Unicode letters, numbers, lower case and grapheme cuts
  libicu-dev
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

# Node packages for the tests, pinned by each folder's package-lock.json;
# installed again only when the lock changed.
npm_ci() {
  local dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$1"
  [[ -e "$dir/node_modules/.package-lock.json" && ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]] && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

# The phone-link test peers and ML-KEM cross-checks (used by the protocol
# tests and bench_crypto).
npm_ci testing/phone-link
# The MCP server's interoperability test: the official TypeScript SDK's
# client (used by lumvane_cmd_test's McpTools.OfficialSDKClient).
npm_ci testing/mcp
# node-addon-api's headers, which the terminal view addon is built with.
npm_ci native/terminal-view
# The real agent programs that the install tests drive (Claude Code's CLI and
# the TypeScript compiler); without the registry the tests that need them skip.
if command -v npm >/dev/null 2>&1; then
  npm_ci testing/agents || echo "setup: couldn't install testing/agents; the tests that need them will skip"
fi
