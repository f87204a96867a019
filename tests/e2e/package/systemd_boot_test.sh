#!/usr/bin/env bash
# Installs the .deb into a fresh Debian root and boots a real systemd as PID 1
# there, in a PID, mount and network namespace of its own over a chroot of
# the root. What a user relies on is then checked through systemctl: the
# daemon's unit comes up enabled at boot and its daemon, in its sandbox,
# finds, locks and scans a USB scanner (the usbfs stand-in) and scans from a
# network scanner (the network simulator on 127.0.0.2); a stop ends it with
# SIGQUIT and exit 0; a killed daemon is started again, and given up after
# ten failures; an upgrade restarts it and leaves it disabled where the
# administrator disabled it; the eSCL server's unit, not enabled by the
# install, runs the server as a dynamic user in its sandbox, and a scan
# through it comes from the daemon's scanner; the watchdog's unit supervises
# the stand-in printer service; a removal stops and masks the units, and a
# purge leaves no trace of them.
#
# The package is installed while no systemd runs and with systemctl out of
# the way, as in an image being built: the daemon must still be enabled when
# systemd arrives.
#
# The simulators run from the build tree in the booted namespaces (without
# the chroot); the daemon reaches the USB one through its ioctl bridge, which
# a drop-in of the test preloads. systemd's own tree of control groups is
# made below a group of this test in every hierarchy and removed with it, and
# every mount lives in the booted mount namespace, so killing its PID 1
# leaves nothing behind.
#
# usage (in scripts/sandbox):
#   systemd_boot_test.sh DEB_DIR ROOT WORK_DIR NETSIM USBSIM BRIDGE SERVICE_SIM
#   ROOT is the cached root of systemd_root.sh; WORK_DIR gets a fresh copy.
set -euo pipefail
deb_dir=$1 cached_root=$2 work=$3 netsim=$4 usbsim=$5 bridge=$6 service_sim=$7

[ "$(cat /proc/1/comm)" = bwrap ] || { echo "not inside scripts/sandbox: refusing to boot a system" >&2; exit 1; }

fail() {
    echo "FAIL: $*" >&2
    [ -z "${pid1:-}" ] || in_root journalctl --no-pager -n 60 -u zarvscan-daemon.service -u zarvscan-watchdog.service \
        -u zarv-escl.service >&2 || true
    exit 1
}
. "$(dirname "$0")/package_common.sh"

deb=$(single_deb "$deb_dir")
[ -x "$cached_root/lib/systemd/systemd" ] || fail "no systemd in $cached_root"

root=$work/root
log=$work/log
pid1="" boot_pid="" sim_pids=() cgroups=()

# -- control groups --------------------------------------------------------------
# has_all LIST OPTIONS: every comma-separated name of LIST is among OPTIONS.
has_all() {
    local c
    for c in ${1//,/ }; do [[ ",$2," == *",$c,"* ]] || return 1; done
}
# Makes a group named after this test below this process's own group in every
# mounted hierarchy (v1 controllers, the named systemd one and the unified
# one) and lists them in cgroups.
make_cgroups() {
    local id ctrls path mnt fstype opts name
    name=zarv-boot-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d " \n")
    while IFS=: read -r id ctrls path; do
        while read -r mnt fstype opts; do
            if { [ "$id" = 0 ] && [ "$fstype" = cgroup2 ]; } \
               || { [ "$id" != 0 ] && [ "$fstype" = cgroup ] && has_all "$ctrls" "$opts"; }; then
                mkdir "$mnt$path/$name"
                cgroups+=("$mnt$path/$name")
                break
            fi
        done < <(awk '{ for (i = 7; $i != "-"; i++); print $5, $(i + 1), $(i + 3) }' /proc/self/mountinfo)
    done < /proc/self/cgroup
}
remove_cgroups() {
    local dir
    for dir in "${cgroups[@]}"; do
        # Groups empty out as the killed processes are reaped.
        for _ in $(seq 50); do
            find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$dir" ] || break
            sleep 0.1
        done
        [ ! -d "$dir" ] || echo "warning: control group $dir is still in use" >&2
    done
}

cleanup() {
    local p
    for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
    # Ending PID 1 ends every process of its namespace, and with the last of
    # them its mounts.
    [ -z "$pid1" ] || kill -KILL "$pid1" 2>/dev/null || true
    [ -z "$boot_pid" ] || wait "$boot_pid" 2>/dev/null || true
    for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    remove_cgroups
    rm -rf "$root"
}
trap cleanup EXIT

# -- the root ------------------------------------------------------------------------
rm -rf "$root" "$log"
mkdir -p "$work" "$log"
cp -a "$cached_root" "$root"
cp "$deb" "$root/root/zarvscan.deb"

# Installed as in an image being built: no systemd runs, and no systemctl.
# /dev and /proc are there as an image builder mounts them, in a mount
# namespace that ends with the install.
mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.away"
unshare --mount --propagation private -- bash -c '
    mount --bind /dev "$1/dev" && mount -t proc proc "$1/proc" &&
    exec chroot "$1" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends /root/zarvscan.deb' install "$root" > "$log/install.log" 2>&1 \
    || { cat "$log/install.log"; mv "$root/usr/bin/systemctl.away" "$root/usr/bin/systemctl"; fail "apt-get install of the .deb"; }
mv "$root/usr/bin/systemctl.away" "$root/usr/bin/systemctl"

pkg=/opt/kelmot/kelmot-printer-q227
cp "$service_sim" "$root$pkg/bin/kelmotQ227Service"
mkdir -p "$root/usr/local/lib/zarv-test"
cp "$bridge" "$root/usr/local/lib/zarv-test/bridge.so"
usb_socket=/run/zarv-usbsim.sock
dropins=$root/etc/systemd/system/zarvscan-daemon.service.d
mkdir -p "$dropins"
# The daemon's usbfs requests go to the USB simulator; nothing else changes.
cat > "$dropins/usbsim.conf" <<EOF
[Service]
Environment=LD_PRELOAD=/usr/local/lib/zarv-test/bridge.so ZARV_USBSIM_SOCKET=$usb_socket
EOF

# -- boot ------------------------------------------------------------------------------
make_cgroups
unshare --pid --mount --net --fork --propagation private -- bash -c '
    r=$1; shift
    for g; do echo 0 > "$g/cgroup.procs"; done
    # The root a mount of its own, so that systemd can remount it read-only
    # for the units'"'"' sandboxes.
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$r/run"
    mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
    exec chroot "$r" env container=other /lib/systemd/systemd --system' boot "$root" "${cgroups[@]}" \
    > "$log/boot.log" 2>&1 &
boot_pid=$!
wait_for 10 pgrep -P "$boot_pid" > /dev/null || fail "the namespace's PID 1 did not appear"
pid1=$(pgrep -P "$boot_pid")
in_root() { nsenter -t "$pid1" -m -p -n chroot "/proc/$pid1/root" "$@"; }
# Outside the chroot, in the booted mount and network namespaces.
in_ns() { nsenter -t "$pid1" -m -n -- "$@"; }
sd() { in_root systemctl "$@"; }
prop() { sd show -p "$2" --value "$1"; }

wait_for 60 bash -c "[ \"\$(nsenter -t $pid1 -m -p chroot /proc/$pid1/root systemctl is-system-running 2>/dev/null)\" = running ]" \
    || { tail -30 "$log/boot.log"; sd --failed --no-pager || true; fail "the system did not come up running"; }

daemon=zarvscan-daemon.service watchdog=zarvscan-watchdog.service escl=zarv-escl.service
[ "$(sd is-enabled $daemon)" = enabled ] || fail "$daemon is not enabled"
[ "$(sd is-active $daemon)" = active ] || fail "$daemon is not active after boot"
for unit in $watchdog $escl; do
    [ "$(sd is-enabled $unit || true)" = disabled ] || fail "$unit is not left disabled"
done

# systemd must know the daemon's final process as the main one: a child of
# its own, in the session the daemon made without leading it. Any other pick
# (the intermediate process, or none) hides a crash from Restart=. Whether a
# start goes wrong depends on how the daemon's processes are scheduled (the
# start command's own test forces the bad orders), so here it is a row of
# starts.
check_main() {
    local main fields
    main=$(prop $daemon MainPID)
    [ "$main" != 0 ] || fail "$1: systemd knows no main process of the daemon"
    fields=$(in_root ps -o comm=,ppid=,sid= -p "$main") || fail "$1: main process $main is gone"
    read -r comm ppid sid <<<"$fields"
    [ "$comm" = ZarvScanDaemon ] && [ "$ppid" = 1 ] && [ "$sid" != "$main" ] \
        || fail "$1: main process $main is not the detached daemon ($fields)"
}
check_main "after boot"
for start in $(seq 5); do
    sd reset-failed $daemon # (the start limit counts these starts too)
    sd restart $daemon
    check_main "start $start"
done

# -- the daemon finds, locks and scans in its sandbox ---------------------------------
zarvscan() { in_root timeout 60 zarvscan "$@"; }
vid=1209 pid=0001 serial=KQ227-BOOT
in_ns "$usbsim" --socket "$root$usb_socket" --sheets 1 \
    --device "1:2:$vid:$pid:Kelmot:Q227 Scanner:$serial" > "$log/usbsim.out" 2> "$log/usbsim.err" &
sim_pids+=($!)
in_ns "$netsim" --address 127.0.0.2 --sheets 1 > "$log/netsim.out" 2> "$log/netsim.err" &
sim_pids+=($!)
for sim in usbsim netsim; do
    wait_for 10 grep -qx ready "$log/$sim.out" || { cat "$log/$sim.err"; fail "zarv-$sim did not get ready"; }
done

found=$(zarvscan --wait 10000 list --usb $vid --net 127.0.0.2 2>&1) || fail "zarvscan list: $found"
grep -q "serial \"$serial\"" <<<"$found" || fail "the daemon did not find scanner $serial: $found"
grep -q "summary:" <<<"$found" || fail "the daemon did not query 127.0.0.2: $found"
for source in "--usb $vid:$pid --serial $serial" "--net 127.0.0.2"; do
    out=/root/pages-${source%% *}
    # shellcheck disable=SC2086
    zarvscan scan $source --output "$out" > "$log/scan.out" 2>&1 || { cat "$log/scan.out"; fail "zarvscan scan $source"; }
    pages=$(find "$root$out" -type f -size +0 | wc -l)
    [ "$pages" -eq 1 ] || { cat "$log/scan.out"; fail "zarvscan scan $source: $pages pages, not 1"; }
done
[ -z "$(ls -A "$root$pkg/scan")" ] || fail "spool files left: $(ls -A "$root$pkg/scan")"

# -- the eSCL server scans through the daemon, as a dynamic user ----------------------
printf 'usb 0x%s 0x%s\nport 8090\n' $vid $pid > "$root/etc/zarv/zarv-escl.conf"
sd enable --now $escl 2> /dev/null
# An eSCL client's flatbed job: the capabilities (once the server has found
# the scanner), a start, the page as PNG, and the end of the job.
escl_scan() {
    in_ns timeout 60 python3 -c '
import time, urllib.error, urllib.request
base = "http://127.0.0.1:8090/eSCL"
for _ in range(100):
    try:
        urllib.request.urlopen(base + "/ScannerCapabilities", timeout=5).read()
        break
    except (urllib.error.URLError, ConnectionError):
        time.sleep(0.2)
else:
    raise SystemExit("the server never offered the scanner")
settings = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings"
            " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
            " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.63</pwg:Version>"
            "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
            "</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
            "<pwg:Width>600</pwg:Width><pwg:Height>300</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
            "<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>"
            "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt><scan:XResolution>100</scan:XResolution>"
            "<scan:YResolution>100</scan:YResolution></scan:ScanSettings>")
post = urllib.request.Request(base + "/ScanJobs", data=settings.encode(), method="POST",
                              headers={"Content-Type": "text/xml"})
started = urllib.request.urlopen(post, timeout=30)
if started.status != 201:
    raise SystemExit("start: %d" % started.status)
job = started.headers["Location"]
page = urllib.request.urlopen(job + "/NextDocument", timeout=30).read()
if page[:8] != b"\x89PNG\r\n\x1a\n" or int.from_bytes(page[16:20], "big") != 200:
    raise SystemExit("not a PNG 200 pixels wide: %r" % page[:24])
try:
    urllib.request.urlopen(job + "/NextDocument", timeout=30)
    raise SystemExit("a second page")
except urllib.error.HTTPError as e:
    if e.code != 404:
        raise SystemExit("after the page: %d" % e.code)
'
}
escl_scan || fail "a scan through $escl"
user=$(in_root ps -o user= -p "$(prop $escl MainPID)")
[ -n "$user" ] && [ "$user" != root ] || fail "$escl runs as '$user', not as a dynamic user"
[ -z "$(ls -A "$root$pkg/scan")" ] || fail "spool files left by the eSCL job: $(ls -A "$root$pkg/scan")"

# -- a stop is SIGQUIT, and the daemon exits 0 ----------------------------------------
sd stop $daemon
[ "$(prop $daemon ExecMainCode)/$(prop $daemon ExecMainStatus)" = 1/0 ] \
    || fail "the stopped daemon did not exit 0 (code $(prop $daemon ExecMainCode), status $(prop $daemon ExecMainStatus))"
[ "$(prop $daemon Result)" = success ] || fail "stop result $(prop $daemon Result)"
in_root pgrep -x ZarvScanDaemon > /dev/null && fail "daemon processes left after the stop"

# -- a killed daemon is started again --------------------------------------------------
# main_changed OLD: the unit runs again with a main process other than OLD.
main_changed() {
    local now
    now=$(prop $daemon MainPID)
    [ "$now" != 0 ] && [ "$now" != "$1" ] && [ "$(prop $daemon ActiveState)" = active ]
}
sd start $daemon
main=$(prop $daemon MainPID)
in_root kill -KILL "$main"
wait_for 30 main_changed "$main" || fail "the daemon was not started again after kill -9 (state $(prop $daemon ActiveState))"
check_main "after the restart"
zarvscan --wait 10000 list --usb $vid > /dev/null 2>&1 || fail "the restarted daemon does not answer"

# -- ten failures within the interval and it is given up ------------------------------
# Only the pause before a restart is shortened; the limit is the unit's own.
cat > "$dropins/restart-soon.conf" <<EOF
[Service]
RestartSec=100ms
EOF
sd daemon-reload
sd stop $daemon
sd reset-failed $daemon
sd start $daemon
for kill in $(seq 10); do
    main=$(prop $daemon MainPID)
    in_root kill -KILL "$main"
    if [ "$kill" -lt 10 ]; then
        wait_for 10 main_changed "$main" || fail "no restart after failure $kill"
    fi
done
given_up() { [ "$(prop $daemon ActiveState)" = failed ]; }
wait_for 10 given_up || fail "still restarting after 10 failures (state $(prop $daemon ActiveState))"
# Given up: a start is refused until the failure is reset.
sd start $daemon 2> /dev/null && fail "a start after 10 failures was not refused"
given_up || fail "the daemon runs again after 10 failures (state $(prop $daemon ActiveState))"
rm "$dropins/restart-soon.conf"
sd daemon-reload
sd reset-failed $daemon
sd start $daemon

# -- an upgrade restarts the daemon and keeps the administrator's choice --------------
sd disable $daemon 2> /dev/null
main=$(prop $daemon MainPID)
in_root env DEBIAN_FRONTEND=noninteractive dpkg -i /root/zarvscan.deb > "$log/upgrade.log" 2>&1 \
    || { cat "$log/upgrade.log"; fail "dpkg -i over the installed package"; }
[ "$(sd is-enabled $daemon || true)" = disabled ] || fail "the upgrade enabled the daemon's unit again"
main_changed "$main" || fail "the upgrade did not restart the daemon"
check_main "after the upgrade"
sd enable $daemon 2> /dev/null

# -- the watchdog supervises the printer service --------------------------------------
starts=$root$pkg/cfg/service.starts
count_starts() { [ "$(cat "$starts" 2>/dev/null | wc -l)" -ge "$1" ]; }
sd enable --now $watchdog 2> /dev/null
wait_for 10 count_starts 1 || fail "the watchdog did not start the printer service"
touch "$root$pkg/cfg/service.exit"
wait_for 5 bash -c "! pgrep -x kelmotQ227Servi > /dev/null" || fail "the printer service did not exit"
rm "$root$pkg/cfg/service.exit"
wait_for 10 count_starts 2 || fail "the watchdog did not start the printer service again"
[ "$(sd is-enabled $watchdog)" = enabled ] || fail "$watchdog not enabled"

# -- a removal stops and masks both units, a purge forgets them -----------------------
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zarvscan > "$log/remove.log" 2>&1 \
    || { cat "$log/remove.log"; fail "apt-get remove"; }
for unit in $daemon $watchdog $escl; do
    state=$(sd is-active $unit || true)
    [ "$state" = inactive ] || fail "$unit is $state after the removal"
    enabled=$(sd is-enabled $unit 2>/dev/null || true)
    [ "$enabled" = masked ] || fail "$unit is '$enabled' after the removal, not masked"
done
for program in ZarvScanDaemon scanwatch zarv-escl; do
    in_root pgrep -x $program > /dev/null && fail "$program still runs after the removal"
done
in_root dpkg --purge zarvscan > "$log/purge.log" 2>&1 || { cat "$log/purge.log"; fail "dpkg --purge"; }
left=$(cd "$root" && find etc/systemd var/lib/systemd \( -name 'zarvscan-*' -o -name 'zarv-escl*' \) \
    ! -path '*/zarvscan-daemon.service.d*')
[ -z "$left" ] || fail "left after the purge: $left"
echo "systemd boot: all checks passed"
