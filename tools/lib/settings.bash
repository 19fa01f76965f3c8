# The launcher's own build settings, the only CMake definitions that tools/build-tenants takes
# and that tools/verify-release accepts from a BUILDINFO (sourced, not run). Anything else that
# reaches cmake can run commands (a compiler launcher, a toolchain file, a script to include),
# and a BUILDINFO comes from whoever handed over the release.
#
#   settings_check ARGUMENT   sets settings_problem to why ARGUMENT is no -DNAME=VALUE (or
#                             -DNAME:TYPE=VALUE) of a launcher setting, or to "" when it is one
#
# The values are then checked by the configure step's own rules, before anything is compiled.

# One a line in launcher-settings.txt, which tools/vimo_release/settings.py reads too.
mapfile -t settings_names <"$(dirname "${BASH_SOURCE[0]}")/launcher-settings.txt"

settings_check() {
    local argument=$1 name
    settings_problem=""
    if [[ $argument == *[$'\n\r']* ]]; then
        settings_problem="a setting holds a line break"
        return
    fi
    if ! [[ $argument =~ ^-D([A-Za-z0-9_]+)(:(STRING|FILEPATH|PATH))?= ]]; then
        settings_problem="\"$argument\" is no -DNAME=VALUE setting of the launcher"
        return
    fi
    name=${BASH_REMATCH[1]}
    case " ${settings_names[*]} " in
        *" $name "*) ;;
        *) settings_problem="$name is no setting of the launcher (those are ${settings_names[*]})"
           return ;;
    esac
    # The icon is read by the configure step: a pipe or a device there would block it. (Its
    # content is the configure step's to check; -f and -e do not open the file.)
    local value=${argument#*=}
    if [ "$name" = VIMO_ICON ] && [ -n "$value" ] && [ -e "$value" ] && [ ! -f "$value" ] \
            && [ ! -d "$value" ]; then
        settings_problem="VIMO_ICON is \"$value\", which is no regular file (a pipe, device or socket):"
        settings_problem+=" VIMO_ICON names the .ico file of the launcher's icon"
    fi
}

# Every setting of the launcher's build that CMake keeps in its cache, the shorthands and the
# release's tenant list included. tools/build and tools/test configure with `-U NAME` for each
# (settings_fresh_arguments), then what they were given: a setting applies to the run it was
# given to, never to a later one through the cache.
settings_cached_names=(VIMO_DEFAULT_URL VIMO_BASE_DOMAIN VIMO_TENANT_BUILD VIMO_TENANT VIMO_ICON
                       VIMO_VERSION VIMO_PUBLISHER VIMO_SKIP_SETTINGS_CHECKS VIMO_RELEASE_TENANTS)

# Sets the array settings_fresh to the -U arguments that drop every cached launcher setting.
settings_fresh_arguments() {
    local name
    settings_fresh=()
    for name in "${settings_cached_names[@]}"; do
        settings_fresh+=(-U "$name")
    done
}
