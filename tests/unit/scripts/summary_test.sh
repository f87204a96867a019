#!/usr/bin/env bash
# Each case is one or more logs and the summary scripts/summary must print
# for them.
# usage: summary_test.sh SUMMARY_SCRIPT
set -uo pipefail
summary=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME STATUS: the expected summary on stdin, the logs written
# beforehand to $work/log.1, $work/log.2, ...
check() {
    cat > "$work/want"
    if ! bash "$summary" "$2" "$work"/log.* > "$work/got" 2>&1; then
        echo "FAIL $1: scripts/summary failed"; failures=$((failures + 1))
    elif ! diff -u "$work/want" "$work/got"; then
        echo "FAIL $1"; failures=$((failures + 1))
    fi
    rm -f "$work"/log.*
}

# A suite with a failure, its rerun, and the noise around them: only the
# count and the failed list's own entries are kept.
cat > "$work/log.1" <<'LOG'
setup: nothing to install
== build-release
[12/40] Building CXX object a.o
      Start  7: Foo.Bar
  7/20 Test  #7: Foo.Bar ..........***Failed    0.10 sec
95% tests passed, 1 tests failed out of 20

Total Test time (real) =   3.00 sec

The following tests FAILED:
	  7 - Foo.Bar (Failed)
	 12 - Foo.Baz (Timeout)
Errors while running CTest
  8 - not a failed entry
== build-release: the failed tests once more, alone
100% tests passed, 0 tests failed out of 2
LOG
check "failed tests and counts" 1 <<'WANT'

== summary (exit status 1)
== build-release
    95% tests passed, 1 tests failed out of 20
    The following tests FAILED:
    	  7 - Foo.Bar (Failed)
    	 12 - Foo.Baz (Timeout)
== build-release: the failed tests once more, alone
    100% tests passed, 0 tests failed out of 2
WANT

# Two runs (the native and the aarch64 one of .ci/run) in order; a failed
# list that ends the first log does not run on into the second.
cat > "$work/log.1" <<'LOG'
== build-fuzz
fuzz: fuzz_http: 100 inputs in 30s, cov: 12, no finding
fuzz: fuzz_data FAILED; the end of build-fuzz/logs/fuzz_data.log:
E: Unable to locate package nosuchpackage
The following tests FAILED:
	  3 - Last.One (Failed)
LOG
cat > "$work/log.2" <<'LOG'
	  4 - not a failed entry
== build-aarch64
100% tests passed, 0 tests failed out of 9
LOG
check "two logs" 1 <<'WANT'

== summary (exit status 1)
== build-fuzz
    fuzz: fuzz_http: 100 inputs in 30s, cov: 12, no finding
    fuzz: fuzz_data FAILED; the end of build-fuzz/logs/fuzz_data.log:
    E: Unable to locate package nosuchpackage
    The following tests FAILED:
    	  3 - Last.One (Failed)
== build-aarch64
    100% tests passed, 0 tests failed out of 9
WANT

# Build errors: only the first twenty.
for i in $(seq 1 25); do echo "daemon/x.cpp:$i:1: error: e$i"; done > "$work/log.1"
echo "ninja: build stopped: subcommand failed." >> "$work/log.1"
check "build errors capped" 2 < <(echo; echo "== summary (exit status 2)"
                                  for i in $(seq 1 20); do echo "    daemon/x.cpp:$i:1: error: e$i"; done)

# A run that left no log (it stopped before its first line) is named.
check "missing log" 1 <<WANT

== summary (exit status 1)
    no log $work/log.*
WANT

[ "$failures" -eq 0 ] || exit 1
echo "all cases pass"
