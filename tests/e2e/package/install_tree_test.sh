#!/usr/bin/env bash
# Installs a build tree into a staging root with DESTDIR and prefix /usr, the
# layout of the .deb, and checks the tree: exactly the expected files with
# their modes, the package tree's directories named by the programs that use
# them, and the systemd units (the keys the package relies on, and
# systemd-analyze verify where systemd is installed).
#
# usage (in scripts/sandbox): install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1

[ "$(cat /proc/1/comm)" = bwrap ] || { echo "not inside scripts/sandbox: refusing to mount over /opt" >&2; exit 1; }

tree=opt/kelmot/kelmot-printer-q227
units=usr/lib/systemd/system
# SANE's backend directory, as the build found it (multiarch: usr/lib/TRIPLET/sane).
sane=$(sed -n 's|^ZARV_SANE_BACKEND_DIR:PATH=/||p' "$build/CMakeCache.txt")
[ -n "$sane" ] || { echo "FAIL: the build names no SANE backend directory" >&2; exit 1; }
# The library is named by the package version (MMmmpp as its last number).
IFS=. read -r major minor patch < <(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$patch" ] || { echo "FAIL: the build names no project version" >&2; exit 1; }
lib=libsane-zarv.so.1.0.$((major * 10000 + minor * 100 + patch))
stage=/opt/.stage
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR=$stage cmake --install "$build" --prefix /usr > /opt/.install.log 2>&1 \
    || { cat /opt/.install.log; echo "FAIL: cmake --install" >&2; exit 1; }

# Every entry of the staging root: mode, type, path.
expected="\
755 d $tree/bin
755 f $tree/bin/ZarvScanDaemon
755 f $tree/bin/scanwatch
755 f $tree/bin/zarv-escl
755 f $tree/bin/zarvscan-daemon-start
755 d $tree/log
755 d $tree/scan
755 d $tree/temp
755 f usr/bin/zarvscan
644 f usr/share/man/man1/zarvscan.1.gz
644 f usr/share/man/man5/sane-zarv.5.gz
644 f usr/share/doc/zarvscan/copyright
644 f usr/share/doc/zarvscan/changelog.Debian.gz
644 f usr/share/lintian/overrides/zarvscan
644 f $units/zarvscan-daemon.service
644 f $units/zarvscan-watchdog.service
644 f $units/zarv-escl.service
755 d etc/zarv
644 f etc/zarv/zarv-escl.conf
755 d $sane
777 l $sane/libsane-zarv.so.1
644 f $sane/$lib
755 d etc/sane.d
755 d etc/sane.d/dll.d
644 f etc/sane.d/dll.d/zarv
644 f etc/sane.d/zarv.conf"
# Parents that only lead to the entries above are left out.
actual=$(cd "$stage" && find . -mindepth 1 \( -type f -o -type d -o -type l \) -printf '%m %y %P\n' \
         | grep -v -E ' d (opt|opt/kelmot|'"$tree"'|usr|usr/bin|usr/lib|usr/lib/systemd|'"$units"'|'"${sane%/sane}"'|etc|usr/share|usr/share/man|usr/share/man/man[15]|usr/share/doc|usr/share/doc/zarvscan|usr/share/lintian|usr/share/lintian/overrides)$' \
         | sort -k3)
if [ "$actual" != "$(sort -k3 <<<"$expected")" ]; then
    fail "staged tree differs from the expected one:"
    diff <(sort -k3 <<<"$expected") <(echo "$actual") >&2 || true
fi
while read -r mode _ path; do
    [ "$(stat -c %a "$stage/$path")" = 755 ] || fail "/$path has mode $mode, not 755"
done < <(cd "$stage" && find . -mindepth 1 -type d -printf '%m d %P\n')

# The directories the package makes are the ones the programs have compiled
# in (the daemon names its scan directory with a doubled slash).
names() { grep -aqF "$2" "$stage/$tree/bin/$1" || fail "$1 does not name $2"; }
names ZarvScanDaemon /opt/kelmot/kelmot-printer-q227//scan
names scanwatch /opt/kelmot/kelmot-printer-q227/temp/
names scanwatch /opt/kelmot/kelmot-printer-q227/log/

# The man page is made from the --help text of every subcommand: options of
# query and scan and the exit codes are in it.
man=$(gzip -dc "$stage/usr/share/man/man1/zarvscan.1.gz" 2>/dev/null || true)
grep -q '^\.TH ZARVSCAN "1"' <<<"$man" || fail "zarvscan.1.gz is no man page"
for text in familytype background 'EXIT STATUS' 'Ctrl\\-C'; do
    grep -q -- "$text" <<<"$man" || fail "the man page lacks '$text'"
done

# The installed zarv.conf names no USB scanner unless the build was given
# their IDs (ZARV_SCANNER_USB_IDS).
conf=$stage/etc/sane.d/zarv.conf
if grep -qx 'ZARV_SCANNER_USB_IDS:STRING=' "$build/CMakeCache.txt"; then
    active=$(grep -nE '^[[:space:]]*usb' "$conf" || true)
    [ -z "$active" ] || fail "zarv.conf of a build without scanner IDs has USB entries: $active"
fi
[ "$(readlink "$stage/$sane/libsane-zarv.so.1")" = "$lib" ] || fail "libsane-zarv.so.1 does not point to $lib"

# unit_key FILE SECTION KEY: the key's last value in that section.
unit_key() {
    awk -v want="[$2]" -v key="$3" '
        /^[ \t]*[#;]/ { next }
        /^\[/ { section = $0; next }
        section == want && index($0, "=") {
            k = substr($0, 1, index($0, "=") - 1); gsub(/[ \t]/, "", k)
            if (k == key) { v = substr($0, index($0, "=") + 1); sub(/^[ \t]+/, "", v); value = v }
        }
        END { print value }' "$1"
}
expect_key() {
    local file=$1 section=$2 key=$3 want=$4 got
    got=$(unit_key "$stage/$units/$file" "$section" "$key")
    [ "$got" = "$want" ] || fail "$file [$section] $key is '$got', not '$want'"
}
expect_number() {
    local got
    got=$(unit_key "$stage/$units/$1" "$2" "$3")
    [[ "$got" =~ ^[1-9][0-9]*(s|min)?$ ]] || fail "$1 [$2] $3 is '$got', not a positive count or time"
}

d=zarvscan-daemon.service
expect_key $d Service Type forking
expect_key $d Service ExecStart "/$tree/bin/zarvscan-daemon-start /$tree/bin/ZarvScanDaemon"
expect_key $d Service KillSignal SIGQUIT
expect_key $d Service Restart on-failure
expect_number $d Unit StartLimitIntervalSec
expect_number $d Unit StartLimitBurst
expect_key $d Install WantedBy multi-user.target
w=zarvscan-watchdog.service
expect_key $w Service Type simple
expect_key $w Service ExecStart /$tree/bin/scanwatch
expect_key $w Service KillMode process
expect_key $w Install WantedBy multi-user.target
e=zarv-escl.service
expect_key $e Service ExecStart "/$tree/bin/zarv-escl --config /etc/zarv/zarv-escl.conf"
expect_key $e Service DynamicUser yes
expect_key $e Install WantedBy multi-user.target

# systemd-analyze checks every key and that ExecStart names an executable,
# so the staged package tree is put where the units expect it.
if command -v systemd-analyze >/dev/null; then
    mkdir -p /opt/kelmot
    mount --bind "$stage/opt/kelmot" /opt/kelmot
    report=$(systemd-analyze verify --man=no "$stage/$units/$d" "$stage/$units/$w" "$stage/$units/$e" 2>&1) \
        || fail "systemd-analyze verify failed"
    # Unknown keys and bad values are only warnings to it; here they fail.
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
else
    echo "systemd-analyze not installed: unit keys checked by name only"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "install tree: all checks passed"
