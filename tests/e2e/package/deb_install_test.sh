#!/usr/bin/env bash
# Installs the .deb into a fresh root with dpkg, as a package, and runs what
# it installed: the daemon from the installed package tree answers a USB
# find of the installed zarvscan and spools a scan into the installed scan
# directory, and the installed scanwatch starts the printer service. Then the
# package is purged and must leave nothing behind.
#
# The fresh root lives in the sandbox's own /opt, and its package tree is
# bound onto /opt/kelmot, where the programs look for it. The USB bus is the
# simulator of the build tree, reached through its ioctl bridge preloaded into
# the daemon; the installed programs are the packaged ones, unchanged.
#
# usage (in scripts/sandbox): deb_install_test.sh DEB_DIR USBSIM BRIDGE SERVICE_SIM
set -euo pipefail
deb_dir=$1 usbsim=$2 bridge=$3 service_sim=$4

[ "$(cat /proc/1/comm)" = bwrap ] || { echo "not inside scripts/sandbox: refusing to mount over /opt" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/package_common.sh"

deb=$(single_deb "$deb_dir")

# Control fields. The library dependencies come from dpkg-shlibdeps, so a
# package built without it lacks them.
[ "$(dpkg-deb -f "$deb" Package)" = zarvscan ] || fail "package name is not zarvscan"
for field in Version Maintainer Description; do
    [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "no $field field"
done
depends=$(dpkg-deb -f "$deb" Depends)
dep_names=$(tr ',' '\n' <<<"$depends" | sed 's/[(|].*//; s/[[:space:]]//g' | grep -v '^$')
for want in libc6 libstdc++6 libqt6core6 libjpeg62-turbo procps psmisc init-system-helpers; do
    grep -qx "$want" <<<"$dep_names" || fail "Depends ($depends) lacks $want"
done
# Every entry of the data belongs to root. /opt is the system's: an entry
# for it would make dpkg delete /opt on removal when nothing else is in it.
contents=$(dpkg-deb -c "$deb")
others=$(awk '$2 != "root/root"' <<<"$contents")
[ -z "$others" ] || fail "entries not owned by root: $others"
if awk '$6 == "./opt/" { found = 1 } END { exit !found }' <<<"$contents"; then fail "the package claims /opt"; fi

# One version: the package's (less its Debian revision), the one zarvscan
# reports, the SANE backend's library name and the version code it reports
# (both with the package version as MMmmpp); checked below.
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
[[ "$upstream" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "version $version is not X.Y.Z-REVISION"
sane_build=$((BASH_REMATCH[1] * 10000 + BASH_REMATCH[2] * 100 + BASH_REMATCH[3]))
grep -qE "/libsane-zarv\.so\.1\.0\.$sane_build( |$)" <<<"$contents" \
    || fail "no libsane-zarv.so.1.0.$sane_build for version $version"

# A fresh root whose package database knows only the dependencies, taken
# from this machine's, so dpkg checks them as on a real install. It has no
# /opt yet: the package makes it without claiming it.
root=/opt/.pkgroot
db=$root/var/lib/dpkg
mkdir -p "$db/info" "$db/updates" "$db/triggers"
: > "$db/available"
for p in $dep_names; do
    dpkg-query -s "$p" >> "$db/status" 2>/dev/null || fail "dependency $p is not installed on this machine"
    echo >> "$db/status"
    arch=$(dpkg-query -W -f='${Architecture}' "$p")
    multi=$(dpkg-query -W -f='${Multi-Arch}' "$p")
    if [ "$multi" = same ]; then : > "$db/info/$p:$arch.list"; else : > "$db/info/$p.list"; fi
done
# Maintainer scripts run without a chroot (the root has no shell) and see the
# root in DPKG_ROOT.
pkg_dpkg() { dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@"; }
pkg_dpkg -i "$deb" > /opt/.dpkg-install.log 2>&1 || { cat /opt/.dpkg-install.log; fail "dpkg -i"; }

# The postinst enables the daemon's unit in the root and leaves the
# watchdog's alone.
wants=$root/etc/systemd/system/multi-user.target.wants
[ -L "$wants/zarvscan-daemon.service" ] || fail "zarvscan-daemon.service not enabled in the root"
[ ! -e "$wants/zarvscan-watchdog.service" ] || fail "zarvscan-watchdog.service enabled"
[ ! -e "$wants/zarv-escl.service" ] || fail "zarv-escl.service enabled"

pkg=/opt/kelmot/kelmot-printer-q227
mkdir -p /opt/kelmot
mount --bind "$root/opt/kelmot" /opt/kelmot
for dir in scan temp log; do
    got=$(stat -c '%a %U' $pkg/$dir 2>/dev/null || echo missing)
    [ "$got" = "755 root" ] || fail "$pkg/$dir: $got, not 755 root"
done

log=/opt/.log
mkdir -p "$log"
sim_pid=""
cleanup() {
    # The sandbox's pid namespace ends whatever else is left with this script.
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

vid=1209 pid=0001 serial=KQ227-DEB1
socket=/opt/.usbsim.sock
"$usbsim" --socket "$socket" --sheets 1 \
    --device "1:2:$vid:$pid:Kelmot:Q227 Scanner:$serial" > "$log/usbsim.out" 2> "$log/usbsim.err" &
sim_pid=$!
wait_for 10 grep -qx ready "$log/usbsim.out" || { cat "$log/usbsim.err"; fail "zarv-usbsim did not get ready"; }

# The installed daemon detaches; zarvscan waits (bounded) until it accepts.
LD_PRELOAD=$bridge ZARV_USBSIM_SOCKET=$socket $pkg/bin/ZarvScanDaemon || fail "ZarvScanDaemon did not start"
zarvscan=$root/usr/bin/zarvscan
[ -s "$root/usr/share/man/man1/zarvscan.1.gz" ] || fail "no zarvscan man page installed"
[ "$("$zarvscan" --version)" = "zarvscan $upstream" ] || fail "zarvscan --version: $("$zarvscan" --version)"
found=$("$zarvscan" --wait 10000 list --usb "$vid" 2> "$log/list.err") || { cat "$log/list.err"; fail "zarvscan list"; }
echo "$found"
grep -q "serial \"$serial\"" <<<"$found" || fail "the daemon did not report scanner $serial"

out=/opt/.pages
mkdir -p "$out"
"$zarvscan" scan --usb "$vid:$pid" --serial "$serial" --output "$out" > "$log/scan.out" 2>&1 \
    || { cat "$log/scan.out"; fail "zarvscan scan"; }
pages=$(find "$out" -type f -size +0 | wc -l)
[ "$pages" -eq 1 ] || { cat "$log/scan.out"; fail "$pages pages copied out, not 1"; }
[ -z "$(ls -A $pkg/scan)" ] || fail "spool files left in the scan directory: $(ls -A $pkg/scan)"

# The installed SANE backend: SANE's dll backend finds it through the
# installed dll.d entry. The installed zarv.conf names no scanner, so the
# administrator's step comes first: the scanner's ID goes into it. Then
# scanimage lists the scanner and scans from it through the installed daemon.
if command -v scanimage >/dev/null; then
    sane_dir=$(cd "$root" && ls -d usr/lib/*/sane)
    [ -L "$root/$sane_dir/libsane-zarv.so.1" ] || fail "no libsane-zarv.so.1 in /$sane_dir"
    sane_env=(env SANE_CONFIG_DIR=$root/etc/sane.d LD_LIBRARY_PATH=$root/$sane_dir)
    ! grep -qE '^[[:space:]]*usb' "$root/etc/sane.d/zarv.conf" || fail "the installed zarv.conf names USB scanners"
    listed=$("${sane_env[@]}" timeout 60 scanimage -L 2> "$log/sane-list.err") \
        || { cat "$log/sane-list.err"; fail "scanimage -L"; }
    ! grep -qF "zarv:" <<<"$listed" || fail "scanimage listed a scanner zarv.conf does not name: $listed"
    echo "usb 0x$vid 0x$pid" >> "$root/etc/sane.d/zarv.conf"
    listed=$("${sane_env[@]}" SANE_DEBUG_DLL=4 timeout 60 scanimage -L 2> "$log/sane-list.err") \
        || { cat "$log/sane-list.err"; fail "scanimage -L"; }
    grep -qF "zarv:usb:$vid:$pid:$serial" <<<"$listed" || fail "scanimage did not list the scanner: $listed"
    grep -qF "backend \`zarv' is version 1.0.$sane_build" "$log/sane-list.err" \
        || fail "the backend does not report version 1.0.$sane_build: $(grep -F "zarv'" "$log/sane-list.err")"
    "${sane_env[@]}" timeout 60 scanimage -d "zarv:usb:$vid:$pid:$serial" --resolution 100 -x 16.256 -y 12.192 \
        -o "$out/sane.pnm" 2> "$log/sane-scan.err" || { cat "$log/sane-scan.err"; fail "scanimage scan"; }
    [ "$(head -c 2 "$out/sane.pnm")" = P6 ] || fail "scanimage wrote no colour PNM"
    [ -z "$(ls -A $pkg/scan)" ] || fail "spool files left after the SANE scan: $(ls -A $pkg/scan)"
fi

# The installed watchdog starts the printer service (here the stand-in) on its
# first pass. The service belongs to another package; it goes again below.
cp "$service_sim" $pkg/bin/kelmotQ227Service
$pkg/bin/scanwatch > /dev/null 2>&1 &
wd_pid=$!
wait_for 10 test -s $pkg/cfg/service.starts || fail "the installed scanwatch did not start the service"
kill "$wd_pid"; wait "$wd_pid" 2>/dev/null || true
read -r service_pid _ < $pkg/cfg/service.starts
kill "$service_pid" 2>/dev/null || true
wait_for 5 bash -c "! kill -0 $service_pid 2>/dev/null" || fail "the service did not stop"
rm -rf $pkg/bin/kelmotQ227Service $pkg/cfg

# SIGQUIT stops the daemon; with no client left, the oldest daemon process
# is its main one.
main=$(pgrep -o -x ZarvScanDaemon) || fail "the daemon is not running"
kill -QUIT "$main"
wait_for 10 bash -c "! kill -0 $main 2>/dev/null" || fail "the daemon did not stop on SIGQUIT"

# A purge removes the package, its units' enabling and what the programs
# leave in the package tree: spool files of a client that never deleted
# them, the variant marker, a process list of a watchdog killed during its
# check, a log file.
touch $pkg/scan/kelmotscandata_7_0_0.tmp $pkg/scan/kw_ctrl.cfg \
      $pkg/temp/wd_pslist.20240305140709 $pkg/log/log_wd_20240305_140709_0.log
umount /opt/kelmot
pkg_dpkg --purge zarvscan > /opt/.dpkg-purge.log 2>&1 || { cat /opt/.dpkg-purge.log; fail "dpkg --purge"; }
# (systemctl leaves its emptied directories under etc/.) /opt stays.
left=$(cd "$root" && { find opt usr -mindepth 1; find etc ! -type d; } 2>/dev/null || true)
[ -z "$left" ] || fail "left after the purge: $left"
[ -d "$root/opt" ] || fail "the purge removed /opt"
echo "deb install: all checks passed"
