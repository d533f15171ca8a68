#!/usr/bin/env bash
# Sets up everything, builds, starts a local STOMP broker on loopback unless one already
# answers, and starts the console. Arguments go to the console (e.g. -server -server.port 4000).
# The broker this script started is stopped when the console ends.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/setup.sh >&2 || exit 1
# Only the console program and what it links: the tests and benchmarks are built by test.sh.
bash scripts/build.sh release qzvSTOMPClient >&2 || exit 1
started=0
if [ "${QZV_NO_BROKER:-0}" != 1 ] && ! bash scripts/broker.sh status; then
  bash scripts/broker.sh start >&2 && started=1
fi
"$here/build/qzvSTOMPClient" "$@"
rc=$?
[ "$started" = 1 ] && bash scripts/broker.sh stop >&2
exit $rc
