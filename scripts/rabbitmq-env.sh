# The environment of one private RabbitMQ node on loopback, sourced by the scripts that run
# one (broker.sh, fleet-broker.sh, soak-cluster.sh):
#   rabbitmq_env HOME_DIR BASE_DIR NODE_NAME EPMD_PORT DIST_PORT
# Its data, logs, configuration and Erlang cookie (in HOME_DIR) stay in the given folders.
rabbitmq_env() {
  local home="$1" base="$2" node="$3" epmd="$4" dist="$5"
  export HOME="$home"
  export RABBITMQ_BASE="$base" RABBITMQ_MNESIA_BASE="$base/mnesia" RABBITMQ_LOG_BASE="$base/log"
  export RABBITMQ_PID_FILE="$base/rabbit.pid" RABBITMQ_CONFIG_FILE="$base/rabbitmq"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$base/enabled_plugins" RABBITMQ_NODENAME="$node"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$epmd"
  export RABBITMQ_DIST_PORT="$dist"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export PATH="/usr/lib/rabbitmq/bin:/usr/sbin:$PATH"
}
