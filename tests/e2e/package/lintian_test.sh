#!/usr/bin/env bash
# Runs lintian on the built .deb: any error or warning fails, and so does an
# override that no longer matches anything (it would hide a tag that comes
# back in another place) and a binary without Debian's hardening flags
# (lintian only informs of that).
#
# usage: lintian_test.sh DEB_DIR
set -euo pipefail
deb_dir=$1

debs=("$deb_dir"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single .deb in $deb_dir" >&2; exit 1; }

# Info tags too, for the overrides' own tags. lintian's remark about running
# as root goes to stderr and is not a tag; exit 2 means it found errors.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
report=$(lintian --display-info --no-tag-display-limit "${debs[0]}" 2> "$err") || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    cat "$err" >&2
    echo "FAIL: lintian did not run (exit $status)" >&2; exit 1
fi
echo "$report"
bad=$(grep -E '^[EW]: |^I: [^ ]+ ((unused|mismatched)-override|hardening-)' <<<"$report" || true)
[ -z "$bad" ] || { echo "FAIL: lintian reports:" >&2; echo "$bad" >&2; exit 1; }
echo "lintian: no errors or warnings"
