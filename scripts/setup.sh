#!/usr/bin/env bash
# Installs everything the build, the tests and the test peers need on a Debian 12 machine.
# Safe to run again: packages already present are not fetched a second time.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(build-essential cmake ninja-build g++ clang libclang-rt-14-dev
          clang-format libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev libedit-dev pkg-config openssl python3-websockets
          rabbitmq-server curl ca-certificates procps libboost-dev libwebsocketpp-dev
          tinyproxy microsocks dante-server activemq
          # the browser tests (driven by puppeteer-core)
          chromium
          # the manual page (scdoc); the Debian packages and their checks (dpkg-dev, file, man-db)
          scdoc dpkg-dev file man-db)
have_node=0
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  [ "$major" -ge 18 ] && have_node=1
fi
[ "$have_node" = 1 ] || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # The broker and proxy packages must not start system-wide services of their own: the tests
  # start private instances on loopback.
  if printf '%s\n' "${missing[@]}" | grep -qxE 'rabbitmq-server|tinyproxy|dante-server|microsocks|activemq'; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  $SUDO rm -f /usr/sbin/policy-rc.d
fi

# npm packages of the test peers (ws servers and clients, a STOMP-over-WebSocket client, the
# driver of the browser tests: puppeteer-core, which drives Debian's chromium and downloads none).
if [ ! -d "$here/tests/peers/node_modules/ws" ] || [ ! -d "$here/tests/peers/node_modules/@stomp/stompjs" ] ||
   [ ! -d "$here/tests/peers/node_modules/puppeteer-core" ]; then
  (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ready"
