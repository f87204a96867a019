#!/usr/bin/env bash
# The daemon unit's start command (zarvscan-daemon-start) returns only once
# the daemon has detached completely: what is left of it then is its final
# process alone, outside the start command's session and leading none. The
# daemon here is a stand-in of the same name that detaches as the real one
# does (fork, the parent leaves; setsid; fork, the intermediate leaves), with
# a pause at the step a row names, so that a start command returning early
# leaves the intermediate still there. The final process writes its pid to
# final.pid. A daemon that fails before detaching fails the start.
#
# usage (in scripts/sandbox): daemon_start_test.sh START_COMMAND
set -euo pipefail
start=$1

[ "$(cat /proc/1/comm)" = bwrap ] || { echo "not inside scripts/sandbox" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; exit 1; }

dir=$(mktemp -d)
trap 'pkill -KILL -x ZarvScanDaemon 2>/dev/null || true; rm -rf "$dir"' EXIT
daemon=$dir/ZarvScanDaemon
# Stages: first (the process the start command runs), intermediate (before
# and after its setsid), final. PAUSE_AT names the stage that dawdles.
cat > "$daemon" <<'STANDIN'
#!/bin/bash
pause() { [ "$PAUSE_AT" != "$1" ] || sleep 0.5; }
case "${1:-first}" in
    first) [ "$PAUSE_AT" != fail ] || exit 1
           ( pause before-setsid; exec setsid "$0" intermediate ) & exit 0 ;;
    intermediate) pause after-setsid; "$0" final & exit 0 ;;
    final) echo $$ > "${0%/*}/final.pid"; while :; do sleep 1; done ;;
esac
STANDIN
chmod 755 "$daemon"

# The pids of the daemon's processes.
daemon_processes() { ps -e -o pid= -o comm= | awk '$2 == "ZarvScanDaemon" { print $1 }'; }

# The start command runs as systemd runs it, leading a session of its own.
for pause_at in none before-setsid after-setsid; do
    PAUSE_AT=$pause_at setsid -w "$start" "$daemon" || fail "$pause_at: start failed"
    left=$(daemon_processes)
    pid=$(cat "$dir/final.pid" 2>/dev/null || true)
    [ -n "$pid" ] && [ "$left" = "$pid" ] \
        || fail "$pause_at: the start returned with daemon processes '$left', not the final one alone"
    rm "$dir/final.pid"
    kill "$pid"
    wait_gone() { ! kill -0 "$pid" 2>/dev/null; }
    for _ in $(seq 50); do wait_gone && break; sleep 0.1; done
    wait_gone || fail "$pause_at: the stand-in did not stop"
done

PAUSE_AT=fail "$start" "$daemon" 2> /dev/null && fail "a daemon that failed did not fail the start"
echo "daemon start: all checks passed"
