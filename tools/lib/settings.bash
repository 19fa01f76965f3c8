# The launcher's own build settings, the only CMake definitions that tools/build-tenants takes
# and that tools/verify-release accepts from a BUILDINFO (sourced, not run). Anything else that
# reaches cmake can run commands (a compiler launcher, a toolchain file, a script to include),
# and a BUILDINFO comes from whoever handed over the release.
#
#   settings_check ARGUMENT   sets settings_problem to why ARGUMENT is no -DNAME=VALUE (or
#                             -DNAME:TYPE=VALUE) of a launcher setting, or to "" when it is one
#
# The values are then checked by the configure step's own rules, before anything is compiled.

settings_names=(VIMO_BASE_DOMAIN VIMO_DEFAULT_URL VIMO_ICON VIMO_PUBLISHER VIMO_VERSION)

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
