#!/usr/bin/env bash
# The installed zarv.conf's USB entries come from the build setting
# ZARV_SCANNER_USB_IDS: each row configures the source tree anew with a value
# (configuring is enough: the file is written then) and compares the active
# lines of the zarv.conf it writes, or expects the configure to fail with the
# faulty ID named.
#
# usage: scanner_ids_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# value | expected active lines ("\n" between them), or "error: TEXT"
cases=(
    "|"
    "1209:0001;1209|usb 0x1209 0x0001\nusb 0x1209"
    "0X1209:a;f|usb 0x1209 0x000a\nusb 0x000f"
    "12345|error: '12345'"
    "1209:|error: '1209:'"
    "1209:1:2|error: '1209:1:2'"
    "1209;;|error: ''"
    "12g9|error: '12g9'"
)

# Every row configures at once; then the results are read in order.
i=0
for row in "${cases[@]}"; do
    ( rc=0
      cmake -S "$src" -B "$work/$i" -G Ninja "-DZARV_SCANNER_USB_IDS=${row%%|*}" > "$work/$i.log" 2>&1 || rc=$?
      echo $rc > "$work/$i.rc" ) &
    i=$((i + 1))
done
wait

failures=0
i=0
for row in "${cases[@]}"; do
    value=${row%%|*} want=${row#*|}
    rc=$(cat "$work/$i.rc")
    if [[ "$want" == error:* ]]; then
        if [ "$rc" -eq 0 ]; then
            echo "FAIL: [$value] configured, though it is no list of VID[:PID]" >&2; failures=$((failures + 1))
        elif ! tr -s ' \n' ' ' < "$work/$i.log" | grep -qF "ZARV_SCANNER_USB_IDS: ${want#error: }"; then
            echo "FAIL: [$value] failed without naming ${want#error: }:" >&2; cat "$work/$i.log" >&2
            failures=$((failures + 1))
        fi
    else
        conf=$work/$i/sane-backend/zarv.conf
        if [ "$rc" -ne 0 ] || [ ! -f "$conf" ]; then
            echo "FAIL: [$value] did not configure:" >&2; tail -20 "$work/$i.log" >&2; failures=$((failures + 1))
        else
            active=$(grep -vE '^[[:space:]]*(#|$)' "$conf" || true)
            if [ "$active" != "$(printf "$want")" ]; then
                echo "FAIL: [$value] zarv.conf has active lines '$active', not '$(printf "$want")'" >&2
                failures=$((failures + 1))
            fi
            # Without IDs it shows how to add one.
            if [ -z "$value" ] && ! grep -qxE '#usb 0x[0-9a-f]{4} 0x[0-9a-f]{4}' "$conf"; then
                echo "FAIL: [] zarv.conf has no commented example entry" >&2; failures=$((failures + 1))
            fi
        fi
    fi
    i=$((i + 1))
done
[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "scanner IDs: all cases passed"
