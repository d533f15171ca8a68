#!/usr/bin/env bash
# ActiveMQ (Debian's `activemq` package) as a plain STOMP peer on loopback, in a private,
# throwaway folder: no persistence, no JMX, one STOMP connector on 127.0.0.1 at a port the
# system picks. Prints "LISTENING <port>" once the connector accepts connections, then runs
# until it gets SIGTERM or SIGINT, which stop the broker and remove the folder.
#   bash activemq-peer.sh
# Exits 2 at once when the package is not installed, 1 when the broker does not start in time.
set -euo pipefail

home=/usr/share/activemq
if [ ! -f "$home/bin/activemq.jar" ] || ! command -v java >/dev/null 2>&1; then
  echo "activemq-peer: the activemq package is not installed" >&2
  exit 2
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/qzv-activemq.XXXXXX")"
pid=""
stop() {
  if [ -n "$pid" ]; then
    # The broker runs without a shutdown hook: TERM ends the JVM at once. KILL if it lingers.
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
  rm -rf "$dir"
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

mkdir -p "$dir/conf" "$dir/data"
cat >"$dir/conf/activemq.xml" <<EOF
<beans xmlns="http://www.springframework.org/schema/beans"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans-2.0.xsd
  http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="qzvtest" useJmx="false"
          persistent="false" useShutdownHook="false" dataDirectory="$dir/data">
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:0"/>
    </transportConnectors>
  </broker>
</beans>
EOF
# The package's broker logs through log4j 1.2: one line per event to the log file, where the
# connector's bound address appears.
cat >"$dir/conf/log4j.properties" <<EOF
log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$dir/broker.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%p | %m%n
EOF

java -Xms64M -Xmx256M -Djava.awt.headless=true \
  --add-opens java.base/java.lang=ALL-UNNAMED --add-opens java.base/java.util=ALL-UNNAMED \
  -Dactivemq.classpath="$dir/conf:$home/lib/" -Dactivemq.home="$home" -Dactivemq.base="$dir" \
  -Dactivemq.conf="$dir/conf" -Dactivemq.data="$dir/data" \
  -Dlog4j.configuration="file:$dir/conf/log4j.properties" \
  -jar "$home/bin/activemq.jar" start "xbean:file:$dir/conf/activemq.xml" >"$dir/out.log" 2>&1 &
pid=$!

# Ready when the connector names its port (a cold JVM on a busy machine takes several seconds).
port=""
for _ in $(seq 1 1200); do
  port="$(sed -n 's|.*Listening for connections at: stomp://[^:]*:\([0-9][0-9]*\).*|\1|p' \
    "$dir/broker.log" 2>/dev/null | head -n 1 || true)"
  [ -n "$port" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "activemq-peer: the broker ended:" >&2
    tail -n 20 "$dir/out.log" "$dir/broker.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "activemq-peer: the broker did not open its STOMP port within 120 s" >&2
  exit 1
fi
echo "LISTENING $port"
wait "$pid"
