#!/usr/bin/env bash
# Renders the build's man pages as man(1) shows them, 80 columns wide, and
# fails on any groff warning and on the layout faults a generated page can
# have: an option's text run into its option line, help headings of the
# program left in the page, the description said twice, a section missing.
#
# usage: man_pages_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

err=$(mktemp)
trap 'rm -f "$err"' EXIT
# render PAGE: the page as text; groff's warnings fail.
render() {
    local text
    text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$1" 2> "$err") || fail "man -l $1 failed"
    [ ! -s "$err" ] || fail "$(basename "$1"): $(cat "$err")"
    # Overstrikes, should man leave any, are dropped.
    sed 's/.\x08//g' <<<"$text"
}
# sections PAGE_TEXT: the section headings, one a line.
sections() { grep -E '^[A-Z][A-Z ]+$' <<<"$1" | tr '\n' ',' ; }
# section PAGE_TEXT NAME: the body of one section.
section() { awk -v want="$2" '/^[A-Z][A-Z ]+$/ { on = ($0 == want); next } on' <<<"$1"; }

z=$(render "$build/tools/zarvscan/zarvscan.1.gz")
want="NAME,SYNOPSIS,DESCRIPTION,OPTIONS,EXIT STATUS,FILES,EXAMPLES,"
[ "$(sections "$z")" = "$want" ] || fail "zarvscan(1) sections: $(sections "$z"), not $want"
# An option line carries the option and its argument alone; its text is
# indented below it (a long option once took its text along on its line).
jammed=$(section "$z" OPTIONS | grep -E '^ {7}-' | grep -vE '^ {7}(-[[:alnum:]], )?--[[:alnum:]-]+( [^ ]+)?$' || true)
[ -z "$jammed" ] || fail "zarvscan(1) option lines with more than the option: $jammed"
# CLI11's headings belong to the --help text, not to the page.
leaked=$(grep -nE 'Options:|Subcommands:|REQUIRED|Excludes:|Needs:' <<<"$z" || true)
[ -z "$leaked" ] || fail "zarvscan(1) has help-text headings in it: $leaked"
# The description is the include file's: as many paragraphs as it has.
paragraphs=$(section "$z" DESCRIPTION | awk 'NF && !inpar { n++ } { inpar = NF > 0 } END { print n + 0 }')
want_paragraphs=$(awk '/^\[/ { on = ($0 == "[DESCRIPTION]"); next } on && /^\.PP/' "$src/tools/zarvscan/zarvscan.h2m" | wc -l)
[ "$paragraphs" -eq "$want_paragraphs" ] \
    || fail "zarvscan(1) DESCRIPTION has $paragraphs paragraphs, not the include file's $want_paragraphs"
for sub in list status query scan; do
    grep -qE "^ +zarvscan $sub:?$" <<<"$z" || fail "zarvscan(1) has no subsection for $sub"
done

s=$(render "$build/sane-backend/sane-zarv.5.gz")
want="NAME,DESCRIPTION,DEVICE NAMES,CONFIGURATION,OPTIONS,ENVIRONMENT,FILES,SEE ALSO,"
[ "$(sections "$s")" = "$want" ] || fail "sane-zarv(5) sections: $(sections "$s"), not $want"
for text in 'zarv:usb:VVVV:PPPP:SERIAL' 'zarv:net:ADDRESS' 'usb VID [PID]' 'net ADDRESS' SANE_DEBUG_ZARV \
            SANE_CONFIG_DIR /etc/sane.d/zarv.conf; do
    grep -qF -- "$text" <<<"$s" || fail "sane-zarv(5) lacks '$text'"
done
for option in --mode --resolution --source --tl-x --br-y --brightness --contrast; do
    section "$s" OPTIONS | grep -qE -- "^ {7}.*$option( |,|$)" || fail "sane-zarv(5) does not describe $option"
done

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "man pages: all checks passed"
