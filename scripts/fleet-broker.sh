#!/usr/bin/env bash
# A second, private RabbitMQ node for the fleet's tests that stop and start their broker: the
# shared one (scripts/broker.sh, 15674/61613) is never touched.
#   scripts/fleet-broker.sh start     starts it (fresh data) and waits until web-STOMP answers
#   scripts/fleet-broker.sh pause     freezes it (SIGSTOP): its sockets stay open, nothing answers
#   scripts/fleet-broker.sh kill      ends it at once (SIGKILL, as a crash would); epmd stays
#   scripts/fleet-broker.sh stop      ends it and its epmd
#   scripts/fleet-broker.sh status    exit 0 when web-STOMP answers
# Ports (loopback only): QZV_FLEET_WS_PORT (15710) web-STOMP, QZV_FLEET_STOMP_PORT (61710) STOMP,
# QZV_FLEET_DIST_PORT (25710) Erlang distribution, QZV_FLEET_EPMD_PORT (4391) its own epmd
# (the shared broker's is on 4370, the soak cluster's on 4380).
# Every process is stopped by the PID this script recorded.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/rabbitmq-env.sh
source "$here/scripts/rabbitmq-env.sh"
ws_port="${QZV_FLEET_WS_PORT:-15710}"
stomp_port="${QZV_FLEET_STOMP_PORT:-61710}"
dist_port="${QZV_FLEET_DIST_PORT:-25710}"
epmd_port="${QZV_FLEET_EPMD_PORT:-4391}"
base="${QZV_FLEET_BROKER_DIR:-$here/.run/fleet-rabbitmq-$ws_port}"
node="qzvfleet$ws_port@localhost"

answers() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$ws_port/ws"; }

env_setup() {
  rabbitmq_env "$base/home" "$base" "$node" "$epmd_port" "$dist_port"
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

kill_node() {
  # The launcher's process group holds the node and its helpers.
  for f in "$base/launcher.pid" "$base/rabbit.pid"; do
    if alive "$f"; then kill -KILL -- "-$(cat "$f")" 2>/dev/null || kill -KILL "$(cat "$f")" 2>/dev/null || true; fi
    rm -f "$f"
  done
  for _ in $(seq 1 50); do answers || return 0; sleep 0.1; done
}

case "${1:-}" in
  start)
    if answers; then echo "fleet broker: already answering on 127.0.0.1:$ws_port"; exit 0; fi
    mkdir -p "$base"
    rm -rf "$base/mnesia" "$base/log"; mkdir -p "$base/home" "$base/log" "$base/mnesia"
    cat > "$base/rabbitmq.conf" <<CONF
listeners.tcp = none
stomp.listeners.tcp.1 = 127.0.0.1:$stomp_port
web_stomp.tcp.ip = 127.0.0.1
web_stomp.tcp.port = $ws_port
loopback_users.guest = true
CONF
    echo '[rabbitmq_stomp,rabbitmq_web_stomp].' > "$base/enabled_plugins"
    env_setup
    if ! alive "$base/epmd.pid"; then
      epmd_bin=$(ls /usr/lib/erlang/erts-*/bin/epmd 2>/dev/null | head -n 1); epmd_bin=${epmd_bin:-epmd}
      ("$epmd_bin" -address 127.0.0.1 -port "$epmd_port" >/dev/null 2>&1 & echo $! > "$base/epmd.pid")
      sleep 0.2
      # An epmd that could not bind has ended: its PID is not kept, so that nothing is killed
      # by a number that may name another process later.
      if ! alive "$base/epmd.pid"; then rm -f "$base/epmd.pid"; echo "fleet broker: epmd port $epmd_port taken" >&2; exit 1; fi
    fi
    (setsid rabbitmq-server >"$base/log/console.out" 2>&1 & echo $! > "$base/launcher.pid")
    for _ in $(seq 1 240); do
      if answers; then echo "fleet broker: ready on ws://127.0.0.1:$ws_port/ws"; exit 0; fi
      sleep 0.25
    done
    echo "fleet broker: did not come up; see $base/log" >&2
    tail -n 30 "$base/log/console.out" >&2 || true
    exit 1 ;;
  pause)
    alive "$base/rabbit.pid" || { echo "fleet broker: not running" >&2; exit 1; }
    kill -STOP "$(cat "$base/rabbit.pid")"
    echo "fleet broker: paused" ;;
  kill)
    [ -d "$base" ] || exit 0
    kill_node
    echo "fleet broker: killed" ;;
  stop)
    [ -d "$base" ] || exit 0
    # A throwaway node: no orderly shutdown is needed (rabbitmqctl alone takes seconds).
    kill_node
    if alive "$base/epmd.pid"; then kill "$(cat "$base/epmd.pid")" 2>/dev/null || true; fi
    rm -f "$base/epmd.pid"
    echo "fleet broker: stopped" ;;
  status) answers ;;
  *) echo "usage: $0 start|pause|kill|stop|status" >&2; exit 2 ;;
esac
