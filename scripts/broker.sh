#!/usr/bin/env bash
# A private, throwaway RabbitMQ node with web-STOMP on loopback.
#   scripts/broker.sh start   starts it (unless something already answers on the port) and waits until ready
#   scripts/broker.sh stop    stops the node this script started
#   scripts/broker.sh status  exit 0 when the web-STOMP endpoint answers
# Ports: QZV_BROKER_WS_PORT (default 15674) for web-STOMP, QZV_BROKER_STOMP_PORT (61613) for STOMP.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/rabbitmq-env.sh
source "$here/scripts/rabbitmq-env.sh"
ws_port="${QZV_BROKER_WS_PORT:-15674}"
stomp_port="${QZV_BROKER_STOMP_PORT:-61613}"
dist_port="${QZV_BROKER_DIST_PORT:-25672}"
epmd_port="${QZV_BROKER_EPMD_PORT:-4370}"
base="${QZV_BROKER_DIR:-$here/.run/rabbitmq-$ws_port}"
node="qzvtest$ws_port@localhost"

answers() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$ws_port/ws"; }

env_setup() {
  rabbitmq_env "$base/home" "$base" "$node" "$epmd_port" "$dist_port"
}

case "${1:-}" in
  start)
    if answers; then echo "broker: already answering on 127.0.0.1:$ws_port"; exit 0; fi
    rm -rf "$base"; mkdir -p "$base/home" "$base/log" "$base/mnesia"
    cat > "$base/rabbitmq.conf" <<CONF
listeners.tcp = none
stomp.listeners.tcp.1 = 127.0.0.1:$stomp_port
web_stomp.tcp.ip = 127.0.0.1
web_stomp.tcp.port = $ws_port
loopback_users.guest = true
CONF
    echo '[rabbitmq_stomp,rabbitmq_web_stomp].' > "$base/enabled_plugins"
    env_setup
    # An epmd of our own on a private port, so that stopping it stops nothing of anybody else's.
    epmd_bin=$(ls /usr/lib/erlang/erts-*/bin/epmd 2>/dev/null | head -n 1); epmd_bin=${epmd_bin:-epmd}
    ("$epmd_bin" -address 127.0.0.1 -port "$epmd_port" >/dev/null 2>&1 & echo $! > "$base/epmd.pid")
    (setsid rabbitmq-server >"$base/log/console.out" 2>&1 & echo $! > "$base/launcher.pid")
    for _ in $(seq 1 120); do
      if answers; then echo "broker: ready on ws://127.0.0.1:$ws_port/ws"; exit 0; fi
      sleep 0.5
    done
    echo "broker: did not come up; see $base/log" >&2
    tail -n 30 "$base/log/console.out" >&2 || true
    exit 1 ;;
  stop)
    [ -d "$base" ] || exit 0
    env_setup
    if [ -f "$RABBITMQ_PID_FILE" ]; then
      timeout 30 rabbitmqctl -n "$node" stop "$RABBITMQ_PID_FILE" >/dev/null 2>&1 || true
    fi
    for f in "$base/launcher.pid" "$RABBITMQ_PID_FILE" "$base/epmd.pid"; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
    echo "broker: stopped" ;;
  status) answers ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
