#!/usr/bin/env bash
# A private two-node RabbitMQ cluster on loopback for the soak runs.
#   scripts/soak-cluster.sh start          starts both nodes (unless both answer), joins them, waits until ready
#   scripts/soak-cluster.sh stop           stops both nodes and their epmd
#   scripts/soak-cluster.sh stop-node N    stops node N (1 or 2) only, as a crash would (SIGKILL)
#   scripts/soak-cluster.sh start-node N   starts node N again (it rejoins the cluster by itself)
#   scripts/soak-cluster.sh status         exit 0 when both web-STOMP endpoints answer
#   scripts/soak-cluster.sh report QUEUE   what the cluster holds for QUEUE: leader, counts, consumers, channels
#   scripts/soak-cluster.sh held QUEUE     one line: QUEUE's leader node, its unacknowledged count, and how many its consumers' channels claim
#
# Ports (node 1 / node 2):  AMQP 5680 / 5681,  Erlang distribution 25680 / 25681,
#   STOMP 61680 / 61681,  web-STOMP 15680 / 15681 (ws://127.0.0.1:1568N/ws);  epmd 4380 (shared
#   by both nodes, private to this cluster); management off. Login guest/guest from loopback.
# Node names qzvsoak1@localhost and qzvsoak2@localhost; data under .run/soak-cluster/ (or
# QZV_SOAK_DIR); the Erlang cookie lives in a private HOME there. Nothing here touches the
# broker of scripts/broker.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="${QZV_SOAK_DIR:-$here/.run/soak-cluster}"
# shellcheck source=scripts/rabbitmq-env.sh
source "$here/scripts/rabbitmq-env.sh"
epmd_port=4380
export PATH="/usr/lib/rabbitmq/bin:/usr/sbin:$PATH"

node_name() { echo "qzvsoak$1@localhost"; }
ws_port() { echo $((15679 + $1)); }
answers() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$(ws_port "$1")/ws"; }

# Sets the environment of node N (every rabbitmq command of this script runs under it).
env_node() {
  local n=$1
  rabbitmq_env "$root/home" "$root/node$1" "$(node_name "$n")" "$epmd_port" $((25679 + n))
}

ctl() { local n=$1; shift; (env_node "$n"; timeout 60 rabbitmqctl -q -n "$(node_name "$n")" "$@"); }

write_config() {
  local n=$1 base="$root/node$1"
  mkdir -p "$base/log" "$base/mnesia"
  cat > "$base/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$((5679 + n))
stomp.listeners.tcp.1 = 127.0.0.1:$((61679 + n))
web_stomp.tcp.ip = 127.0.0.1
web_stomp.tcp.port = $(ws_port "$n")
loopback_users.guest = true
cluster_partition_handling = ignore
CONF
  echo '[rabbitmq_stomp,rabbitmq_web_stomp].' > "$base/enabled_plugins"
}

launch() {
  local n=$1 base="$root/node$1"
  (env_node "$n"; setsid rabbitmq-server >>"$base/log/console.out" 2>&1 & echo $! > "$base/launcher.pid")
}

wait_ready() {
  local n=$1
  for _ in $(seq 1 240); do
    if answers "$n"; then return 0; fi
    sleep 0.25
  done
  echo "soak-cluster: node $n did not come up; see $root/node$n/log" >&2
  tail -n 30 "$root/node$n/log/console.out" >&2 || true
  return 1
}

# Stops node N: with "crash", by SIGKILL of its Erlang VM (what a power cut leaves), else
# through rabbitmqctl.
stop_node() {
  local n=$1 base="$root/node$1" how="${2:-}"
  [ -d "$base" ] || return 0
  if [ "$how" = crash ] && [ -f "$base/rabbit.pid" ]; then
    local pid; pid=$(cat "$base/rabbit.pid")
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  elif [ -f "$base/rabbit.pid" ]; then
    (env_node "$n"; timeout 30 rabbitmqctl -q -n "$(node_name "$n")" stop "$base/rabbit.pid" >/dev/null 2>&1) || true
  fi
  for f in "$base/launcher.pid" "$base/rabbit.pid"; do
    if [ -f "$f" ]; then kill "$(cat "$f")" 2>/dev/null || true; rm -f "$f"; fi
  done
}

case "${1:-}" in
  start)
    if answers 1 && answers 2; then echo "soak-cluster: already answering on 15680 and 15681"; exit 0; fi
    "$0" stop >/dev/null 2>&1 || true
    rm -rf "$root"; mkdir -p "$root/home"
    # One cookie for both nodes and their rabbitmqctl: the nodes of a cluster must share it.
    head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' > "$root/home/.erlang.cookie"
    chmod 400 "$root/home/.erlang.cookie"
    write_config 1; write_config 2
    # An epmd of our own on a private port, so that stopping it stops nothing of anybody else's.
    epmd_bin=$(ls /usr/lib/erlang/erts-*/bin/epmd 2>/dev/null | head -n 1); epmd_bin=${epmd_bin:-epmd}
    ("$epmd_bin" -address 127.0.0.1 -port "$epmd_port" >/dev/null 2>&1 & echo $! > "$root/epmd.pid")
    launch 1; launch 2
    wait_ready 1; wait_ready 2
    ctl 2 stop_app
    ctl 2 join_cluster "$(node_name 1)"
    ctl 2 start_app
    wait_ready 2
    echo "soak-cluster: ready on ws://127.0.0.1:15680/ws and ws://127.0.0.1:15681/ws" ;;
  stop)
    [ -d "$root" ] || exit 0
    stop_node 2; stop_node 1
    if [ -f "$root/epmd.pid" ]; then kill "$(cat "$root/epmd.pid")" 2>/dev/null || true; rm -f "$root/epmd.pid"; fi
    echo "soak-cluster: stopped" ;;
  stop-node)
    stop_node "${2:?node 1 or 2}" crash ;;
  start-node)
    n="${2:?node 1 or 2}"
    if ! answers "$n"; then launch "$n"; wait_ready "$n"; fi ;;
  status) answers 1 && answers 2 ;;
  report)
    # The listings cover the whole cluster: the first node that answers gives them.
    q="${2:?queue name}"
    for n in 1 2; do
      answers "$n" || { echo "node $n: down"; continue; }
      echo "queue (name leader ready unacked consumers):"
      ctl "$n" list_queues name leader messages_ready messages_unacknowledged consumers | awk -v q="$q" '$1 == q' || true
      echo "consumers (channel tag ack prefetch):"
      ctl "$n" list_consumers queue_name channel_pid consumer_tag ack_required prefetch_count | awk -v q="$q" '$1 == q' || true
      echo "channels (pid connection consumers unacked):"
      ctl "$n" list_channels pid connection consumer_count messages_unacknowledged || true
      break
    done ;;
  held)
    # One line: "LEADER n UNACKED u CLAIMED c": the node that leads QUEUE, the unacknowledged
    # messages the queue counts, and those its consumers' channels count. More held than
    # claimed means deliveries to a consumer the queue has lost track of.
    # The listings cover the whole cluster: the first node that answers gives them.
    q="${2:?queue name}"; leader=0; unacked=0; claimed=0
    for n in 1 2; do
      answers "$n" || continue
      line=$(ctl "$n" list_queues name leader messages_unacknowledged | awk -v q="$q" '$1 == q')
      case "$line" in *qzvsoak1@*) leader=1 ;; *qzvsoak2@*) leader=2 ;; esac
      unacked=$(echo "$line" | awk '{print $3 + 0}')
      claimed=$(ctl "$n" list_channels consumer_count messages_unacknowledged | awk '$1 > 0 {s += $2} END {print s + 0}')
      break
    done
    echo "LEADER $leader UNACKED ${unacked:-0} CLAIMED $claimed" ;;
  *) echo "usage: $0 start|stop|stop-node N|start-node N|status|report QUEUE|held QUEUE" >&2; exit 2 ;;
esac
