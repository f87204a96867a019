# shellcheck shell=bash
# Helpers of the package tests, sourced by them (bash). The test defines
# fail MESSAGE before it calls them.

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
    local limit=$(($1 * 10)) t=0
    shift
    until "$@"; do
        [ $t -lt $limit ] || return 1
        sleep 0.1; t=$((t + 1))
    done
}

# single_deb DIR: prints the path of the one .deb in DIR.
single_deb() {
    local debs=("$1"/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single .deb in $1"
    echo "${debs[0]}"
}
