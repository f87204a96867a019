#!/usr/bin/env bash
# Makes, once, the minimal Debian 12 root that the booted-systemd test copies
# for every run: minbase, systemd, and the libraries and tools the package
# depends on, so that the .deb installs there without a network. The root is
# kept in a cache directory outside the build tree and made again only when
# its package list changes, so a clean clone pays the download once per
# machine (about 60 MB of packages, half a minute). Masked: units that cannot work in a
# container (an ext4 snapshot check), so that a healthy boot is "running",
# and those that would change the kernel or the file system this machine
# shares with the booted system (kernel settings, binary formats, modules,
# the root file system's mount options).
#
# Runs outside the sandbox: it needs Debian's package mirror.
#
# usage: systemd_root.sh CACHE_DIR       (the root goes to CACHE_DIR/root)
set -euo pipefail
cache=$1

# What the package depends on (checked again by the install in the test,
# which fails on anything missing here), and systemd itself.
packages=(systemd init-system-helpers procps psmisc libqt6core6 libjpeg62-turbo libpng16-16 libxml2
          libavahi-client3 libhpdf-2.3.0)
suite=bookworm
masked=(e2scrub_reap.service systemd-sysctl.service systemd-binfmt.service
        proc-sys-fs-binfmt_misc.automount proc-sys-fs-binfmt_misc.mount systemd-modules-load.service
        systemd-remount-fs.service)

die() { echo "systemd_root: $*" >&2; exit 1; }
command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (scripts/setup installs it)"

mkdir -p "$cache"
exec 9> "$cache/lock"
flock -w 600 9 || die "another bootstrap into $cache did not end within 10 minutes"

want="$suite ${packages[*]} masked ${masked[*]}"
stamp=$cache/root.packages
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$cache/root/lib/systemd/systemd" ]; then
    echo "systemd_root: $cache/root is up to date"
    exit 0
fi

# The machine's own Debian sources, so the root comes from where the host's
# packages come from.
sources=
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$f"; then sources=$f; break; fi
done
[ -n "$sources" ] || die "no Debian apt sources found on this machine"

echo "systemd_root: bootstrapping $suite with ${packages[*]} into $cache/root"
rm -rf "$cache/root.new" "$stamp"
include=$(IFS=,; echo "${packages[*]}")
mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$cache/root.new" "$sources" \
    || die "mmdebstrap failed"
systemctl --root="$cache/root.new" mask "${masked[@]}" >/dev/null 2>&1 || die "cannot mask ${masked[*]}"
rm -rf "$cache/root"
mv "$cache/root.new" "$cache/root"
echo "$want" > "$stamp"
