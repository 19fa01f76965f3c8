# Logs that name no customer (sourced): with VIMO_ANONYMOUS_LOG=1, the tool's standard output
# and error go through tools/lib/anonymous.py, which names each launcher by its number in the
# release; without it, nothing changes.
#
#   anonymous_start TOOL     sends the rest of the shell's output through the filter, and says
#                            so in one line
#   anonymous_names NAME...  the release's launchers in order (Vimo first), for the filter
#   anonymous_end            closes the output and waits for the filters to print the rest:
#                            last in the tool's EXIT trap, after its helpers have ended
#
# The filters are spared by processes_end (tools/lib/processes.bash) and ignore INT and TERM:
# they end when the tool and its helpers have closed their output.

anonymous_log=0
[ "${VIMO_ANONYMOUS_LOG:-}" != 1 ] || anonymous_log=1
anonymous_filters=()

anonymous_start() {
    [ "$anonymous_log" = 1 ] || return 0
    local filter
    filter=$(dirname "${BASH_SOURCE[0]}")/anonymous.py
    exec > >(exec python3 "$filter")
    anonymous_filters+=("$!")
    exec 2> >(exec python3 "$filter" >&2)
    anonymous_filters+=("$!")
    processes_spared+=("${anonymous_filters[@]}")
    echo "$1: VIMO_ANONYMOUS_LOG=1: no tenant is named here; launchers are named by number" \
         "(launcher 1 is Vimo, launcher N+1 the N-th tenant of the list), and their names are" \
         "in the release's own BUILDINFO"
}

anonymous_names() {
    [ "$anonymous_log" = 1 ] || return 0
    local line
    line=$(printf '\035vimo-names'; printf ' %s' "$@")
    printf '%s\n' "$line"
    printf '%s\n' "$line" >&2
}

anonymous_end() {
    [ ${#anonymous_filters[@]} -gt 0 ] || return 0
    exec >&- 2>&-
    wait "${anonymous_filters[@]}" 2>/dev/null || true
}
