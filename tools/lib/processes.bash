# The helper processes of a release tool (sourced, not run): whatever the tool started, and
# what those started in turn, ends with it, on INT, TERM and on exit.
#
#   processes_end             ends every process descended from this shell, but those in
#                             the array processes_spared and theirs (the log's filters,
#                             which end last)
#   processes_trap_signals    INT and TERM end them all, then the shell (130, 143); the EXIT
#                             trap, the tool's own, runs after
#   processes_run COMMAND...  runs COMMAND and waits for it, so that a signal is acted on at
#                             once rather than when COMMAND is done (bash defers its traps
#                             while a command runs in the foreground)

# Every process descended from this shell, by the parent of each: from one reading of the
# process table, so that a child whose parent ends first is still found.
processes_spared=()
processes_descendants() {
    ps -e -o pid= -o ppid= | awk -v root="$$" -v spared=" ${processes_spared[*]} " '
        { parent[$1] = $2 }
        END {
            for (pid in parent) {
                if (pid == root) continue
                ancestor = pid
                for (depth = 0; depth < 64 && ancestor != root && (ancestor in parent); depth++) {
                    if (index(spared, " " ancestor " ")) break
                    ancestor = parent[ancestor]
                }
                if (ancestor == root) print pid
            }
        }'
}

processes_end() {
    local pids round
    for round in 1 2; do
        pids=$(processes_descendants) || return 0
        [ -n "$pids" ] || return 0
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null || true
        # What they started a moment before, in a second round; then the ended are reaped.
        sleep 0.2
    done
    for pid in $(jobs -p); do
        wait "$pid" 2>/dev/null || true
    done
}

processes_trap_signals() {
    trap 'trap - INT; processes_end; exit 130' INT
    trap 'trap - TERM; processes_end; exit 143' TERM
}

processes_run() {
    "$@" &
    wait "$!"
}
