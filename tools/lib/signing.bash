# Authenticode signing with osslsigncode, for tools/build-tenants (sourced, not run).
#
#   signing_options ...     takes the --sign-* and --timestamp options (see signing_usage)
#   signing_prepare DIR     checks key, certificate, password and timestamp servers by signing a
#                           throwaway exe in DIR; stops the script with the cause if any fails
#   signing_sign IN OUT     signs IN (an exe or MSI) into OUT, SHA-256; with a key file any number
#                           at once, with a token one at a time (--sign-pkcs11-jobs N: N at a
#                           time), a busy token tried again a few times
#   signing_timestamp F     has the signature of F timestamped, when timestamp servers were given
#
# The password or PIN comes from VIMO_SIGN_PASSWORD only. It reaches osslsigncode through a
# pipe (-readpass on a process substitution that bash's builtin printf feeds), so it is on no
# command line that ps shows and in no file. A process's environment stays readable in
# /proc/PID/environ for as long as it runs, even after `unset`, so signing_restart_without_password
# hands the password to a fresh start of the script on an inherited pipe and the variable is in
# the environment of no process that outlives the first moments. Shell tracing (bash -x) is off
# wherever the password is expanded.

signing_usage="[--sign-pkcs12 FILE | --sign-pkcs11-module LIB --sign-pkcs11-key URI --sign-cert CERT.pem [--sign-pkcs11-jobs N]] [--timestamp URL]..."

signing_pkcs12=""
signing_module=""
signing_key=""
signing_cert=""
signing_timestamps=()
signing_token_jobs=""
signing_lock_dir=""
signing_password=""
signing_has_password=0
signing_certificate_file=""

# Takes one signing option at $1 (value at $2); sets signing_shift to how many arguments it
# took, or 0 when $1 is no signing option.
signing_option() {
    signing_shift=0
    case $1 in
        --sign-pkcs12 | --sign-pkcs11-module | --sign-pkcs11-key | --sign-cert | --sign-pkcs11-jobs | --timestamp)
            [ $# -ge 2 ] || fail "$1 needs a value"
            signing_set "$1" "$2"
            signing_shift=2 ;;
        --sign-pkcs12=* | --sign-pkcs11-module=* | --sign-pkcs11-key=* | --sign-cert=* | --sign-pkcs11-jobs=* | --timestamp=*)
            signing_set "${1%%=*}" "${1#*=}"
            signing_shift=1 ;;
    esac
}

signing_set() {
    case $1 in
        --sign-pkcs12) signing_pkcs12=$2 ;;
        --sign-pkcs11-module) signing_module=$2 ;;
        --sign-pkcs11-key) signing_key=$2 ;;
        --sign-cert) signing_cert=$2 ;;
        --sign-pkcs11-jobs) signing_token_jobs=$2 ;;
        --timestamp) signing_timestamps+=("$2") ;;
    esac
}

# Whether a key was given: 0 (yes) or 1.
signing_enabled() {
    [ -n "$signing_pkcs12$signing_module$signing_key$signing_cert" ]
}

# Checks that the options name one key in one way.
signing_check_options() {
    if [ -n "$signing_pkcs12" ]; then
        if [ -n "$signing_module$signing_key$signing_cert" ]; then
            fail "--sign-pkcs12 goes alone: a PKCS#12 file holds its key and certificate"
        fi
    elif [ -n "$signing_module$signing_key$signing_cert" ]; then
        [ -n "$signing_module" ] || fail "a key in a token needs --sign-pkcs11-module LIB"
        [ -n "$signing_key" ] || fail "a key in a token needs --sign-pkcs11-key URI"
        [ -n "$signing_cert" ] || fail "a key in a token needs --sign-cert CERT.pem"
    elif [ ${#signing_timestamps[@]} -gt 0 ]; then
        fail "--timestamp needs a key to sign with: --sign-pkcs12 or --sign-pkcs11-*"
    fi
    if [ -n "$signing_token_jobs" ]; then
        [ -n "$signing_module" ] || fail "--sign-pkcs11-jobs goes with a key in a token (--sign-pkcs11-*)"
        [[ $signing_token_jobs =~ ^[1-9][0-9]{0,2}$ ]] \
            || fail "--sign-pkcs11-jobs $signing_token_jobs is no number from 1 to 999"
    fi
    local url
    for url in "${signing_timestamps[@]}"; do
        [[ $url =~ ^https?://[^[:space:]]+$ ]] || fail "--timestamp $url is no http:// or https:// address"
    done
}

# Tracing off, for a stretch that expands the password; signing_trace_on puts it back as it was.
# (Both are called with 2>/dev/null, so that tracing shows neither.)
signing_trace_off() {
    signing_tracing=0
    case $- in *x*) signing_tracing=1 ;; esac
    set +x
}
signing_trace_on() {
    [ "$signing_tracing" = 0 ] || set -x
}

# When VIMO_SIGN_PASSWORD is in the environment: starts SCRIPT again with ARGUMENTS, without the
# variable, the password on a pipe that the new start inherits. VIMO_SIGN_PASSWORD_PIPE tells
# the new start the pipe's number and, as the mark of this restart, the process ID, which exec
# keeps: a value inherited from elsewhere names another process and is ignored. Returns when
# there is nothing to hand on.
signing_restart_without_password() {
    local script=$1 pipe options=()
    shift
    [ -n "${VIMO_SIGN_PASSWORD+set}" ] || return 0
    { signing_trace_off; } 2>/dev/null
    # The pipe's buffer takes the whole password, so the writer ends at once.
    exec {pipe}< <(printf '%s' "$VIMO_SIGN_PASSWORD")
    unset VIMO_SIGN_PASSWORD
    export VIMO_SIGN_PASSWORD_PIPE="$pipe:$$"
    [ "$signing_tracing" = 0 ] || options=(-x)
    exec "$BASH" "${options[@]}" "$script" "$@"
}

# Reads the password from the pipe that signing_restart_without_password handed on, if any.
# Only this process's own restart counts, and only a pipe on a descriptor of 3 or more: the
# variable may come from a caller's environment, and 0, 1 and 2 are the script's own.
signing_read_password() {
    local value=${VIMO_SIGN_PASSWORD_PIPE:-} pipe
    unset VIMO_SIGN_PASSWORD_PIPE
    [ -n "$value" ] || return 0
    if ! [[ $value =~ ^([0-9]{1,4}):([0-9]+)$ ]] || [ "${BASH_REMATCH[2]}" != "$$" ] \
            || [ "${BASH_REMATCH[1]}" -lt 3 ] || [ ! -p "/dev/fd/${BASH_REMATCH[1]}" ]; then
        echo "${0##*/}: warning: ignoring VIMO_SIGN_PASSWORD_PIPE from the environment: only the" \
             "script's own restart sets it (the password goes in VIMO_SIGN_PASSWORD)" >&2
        return 0
    fi
    pipe=${BASH_REMATCH[1]}
    { signing_trace_off; } 2>/dev/null
    IFS= read -r -d '' -u "$pipe" signing_password || true
    signing_trace_on
    exec {pipe}<&-
    signing_has_password=1
}

# Runs osslsigncode with ARGUMENTS, the password on a pipe if there is one; its output goes to
# the file $signing_log.
signing_run() {
    if [ "$signing_has_password" = 1 ]; then
        local status=0
        { signing_trace_off; } 2>/dev/null
        osslsigncode "$@" -readpass <(printf '%s' "$signing_password") >"$signing_log" 2>&1 \
            || status=$?
        { signing_trace_on; } 2>/dev/null
        return "$status"
    else
        osslsigncode "$@" >"$signing_log" 2>&1
    fi
}

signing_key_arguments() {
    if [ -n "$signing_pkcs12" ]; then
        signing_arguments=(-pkcs12 "$signing_pkcs12")
    else
        signing_arguments=(-pkcs11module "$signing_module" -certs "$signing_cert" -key "$signing_key")
    fi
    signing_timestamp_arguments=()
    local url
    for url in "${signing_timestamps[@]}"; do
        signing_timestamp_arguments+=(-ts "$url")
    done
}

# Why the last osslsigncode run failed, in words, from its output.
signing_failure() {
    local log=$signing_log
    if [ "$signing_has_password" = 0 ] \
            && grep -q "Wrong password\|mac verify failure\|PIN\|Login failed" "$log"; then
        echo "VIMO_SIGN_PASSWORD is not set, and ${signing_pkcs12:-the token} needs a" \
             "${signing_pkcs12:+password}${signing_pkcs12:-PIN}: put it there"
    elif grep -q "Wrong password\|mac verify failure" "$log"; then
        echo "VIMO_SIGN_PASSWORD does not open $signing_pkcs12 (wrong password)"
    elif grep -q "Failed to read PKCS#12 file\|BIO_new_file:no such file" "$log"; then
        echo "$signing_pkcs12 cannot be read"
    elif grep -q "Failed to parse PKCS#12\|Failed to extract PKCS#12" "$log"; then
        echo "$signing_pkcs12 is no PKCS#12 file"
    elif grep -q "PIN incorrect\|PIN_INCORRECT\|Login failed" "$log"; then
        echo "the token refused the PIN in VIMO_SIGN_PASSWORD"
    elif grep -q "Unable to load module\|Unable to load PKCS#11 module" "$log"; then
        echo "$signing_module is no PKCS#11 module that loads"
    elif grep -q "private key was not found\|Failed to load private key" "$log"; then
        echo "the token holds no private key at $signing_key"
    elif [ -n "$signing_pkcs12" ] && grep -q "X509 certificate: (null)" "$log"; then
        echo "$signing_pkcs12 holds no certificate: a PKCS#12 file for signing holds the key" \
             "and its code-signing certificate"
    elif grep -q "consistency of a private key\|key values mismatch" "$log"; then
        echo "the certificate does not belong to the key"
    elif grep -q "timestamping failed\|Timestamping failed\|HTTP failure" "$log"; then
        echo "no timestamp server answered (${signing_timestamps[*]})"
    else
        echo "osslsigncode says: $(grep -v '^\(Failed\|Connecting to\|Engine .* set\.\)$' "$log" | head -n 3 | tr '\n' ' ')"
    fi
}

# Checks one PEM certificate: readable, valid now, and for code signing if it says what for.
signing_check_certificate() {
    local certificate=$1 what=$2 end start now usage
    if ! openssl x509 -in "$certificate" -noout 2>/dev/null; then
        fail "$what holds no PEM certificate"
    fi
    local subject
    subject=$(openssl x509 -in "$certificate" -noout -subject -nameopt oneline 2>/dev/null)
    subject=${subject#subject=}
    if ! openssl x509 -in "$certificate" -noout -checkend 0 >/dev/null 2>&1; then
        end=$(openssl x509 -in "$certificate" -noout -enddate)
        fail "the certificate of $what ($subject) expired on ${end#notAfter=}"
    fi
    start=$(openssl x509 -in "$certificate" -noout -startdate)
    start=${start#notBefore=}
    now=$(date +%s)
    if [ "$(date -d "$start" +%s)" -gt "$now" ]; then
        fail "the certificate of $what ($subject) is valid only from $start"
    fi
    usage=$(openssl x509 -in "$certificate" -noout -ext extendedKeyUsage 2>/dev/null || true)
    if [ -n "$usage" ] && ! grep -q "Code Signing" <<<"$usage"; then
        fail "the certificate of $what ($subject) is not for code signing:" \
             "its extended key usage lacks Code Signing"
    fi
}

# The PKCS#12 file's own certificate, written to FILE; the password goes in on a pipe.
signing_pkcs12_certificate() {
    local out=$1 legacy
    for legacy in "" -legacy; do
        if [ "$signing_has_password" = 1 ]; then
            { signing_trace_off; } 2>/dev/null
            if openssl pkcs12 -in "$signing_pkcs12" -nokeys -clcerts $legacy -passin fd:3 \
                    -out "$out" 3< <(printf '%s' "$signing_password") 2>/dev/null; then
                { signing_trace_on; } 2>/dev/null
                return 0
            fi
            { signing_trace_on; } 2>/dev/null
        else
            openssl pkcs12 -in "$signing_pkcs12" -nokeys -clcerts $legacy -passin pass: \
                -out "$out" 2>/dev/null && return 0
        fi
    done
    fail "the certificate in $signing_pkcs12 cannot be read"
}

# A C compiler for Windows, for the throwaway exe.
signing_windows_cc() {
    local cc
    for cc in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc; do
        command -v "$cc" >/dev/null && { echo "$cc"; return; }
    done
    fail "no x86_64-w64-mingw32-gcc to build the throwaway exe with"
}

# Signs a throwaway exe with the given key, certificate, password and timestamp servers, so
# that whatever is wrong with them shows before anything is built.
signing_prepare() {
    local folder=$1
    signing_log=$folder/osslsigncode.log
    signing_lock_dir=$folder
    command -v osslsigncode >/dev/null || fail "osslsigncode is not installed"
    if [ -n "$signing_pkcs12" ]; then
        [ -f "$signing_pkcs12" ] || fail "--sign-pkcs12 $signing_pkcs12: no such file"
        [ -r "$signing_pkcs12" ] || fail "--sign-pkcs12 $signing_pkcs12 cannot be read"
    else
        [ -f "$signing_module" ] || fail "--sign-pkcs11-module $signing_module: no such file"
        [ -f "$signing_cert" ] || fail "--sign-cert $signing_cert: no such file"
        signing_check_certificate "$signing_cert" "$signing_cert"
    fi
    signing_key_arguments

    printf 'int probe(void) { return 0; }\n' \
        | "$(signing_windows_cc)" -x c - -nostdlib -s -Wl,--entry=probe -o "$folder/probe.exe" \
        || fail "building the throwaway exe to try the key on failed"
    if ! signing_run sign -h sha256 "${signing_arguments[@]}" \
            -in "$folder/probe.exe" -out "$folder/probe-signed.exe"; then
        fail "signing failed before anything was built: $(signing_failure)"
    fi
    if [ ${#signing_timestamps[@]} -gt 0 ] \
            && ! osslsigncode add -h sha256 "${signing_timestamp_arguments[@]}" \
                -in "$folder/probe-signed.exe" -out "$folder/probe-stamped.exe" >"$signing_log" 2>&1; then
        fail "signing failed before anything was built: $(signing_failure)"
    fi
    local certificate=$signing_cert
    if [ -n "$signing_pkcs12" ]; then
        certificate=$folder/certificate.pem
        signing_pkcs12_certificate "$certificate"
        signing_check_certificate "$certificate" "$signing_pkcs12"
        signing_certificate_file=$certificate
    fi
    if [ ${#signing_timestamps[@]} -eq 0 ]; then
        local end
        end=$(openssl x509 -in "$certificate" -noout -enddate)
        echo "build-tenants: warning: no --timestamp: the signatures stop being valid when the" \
             "certificate expires (${end#notAfter=})" >&2
    fi
}

# Runs COMMAND... holding one of the token's places: --sign-pkcs11-jobs of them, 1 unless told
# otherwise. Many tokens and HSM modules take one signer at a time, and two at once fail in
# ways that name other causes (no key found, no slot). A key file needs no place.
signing_in_token_place() {
    local places=${signing_token_jobs:-1} place status
    if [ -n "$signing_pkcs12" ]; then
        "$@"
        return
    fi
    while :; do
        for ((place = 1; place <= places; place++)); do
            status=0
            # 125: this place is taken (osslsigncode exits with 0 or 1).
            ( flock -n 9 || exit 125; "$@" ) 9>"$signing_lock_dir/token-place-$place.lock" \
                || status=$?
            [ "$status" -eq 125 ] || return "$status"
        done
        # All taken: wait for one in turn.
        place=$((RANDOM % places + 1))
        status=0
        ( flock 9 && "$@" ) 9>"$signing_lock_dir/token-place-$place.lock" || status=$?
        return "$status"
    done
}

# What the token's module said in the last osslsigncode run, on one line.
signing_token_words() {
    grep -v '^[[:space:]]*$' "$signing_log" | grep -v '^Connecting to\|^Engine .* set\.$' \
        | head -n 4 | tr '\n' ' ' | sed 's/ *$//'
}

# Signs IN into OUT; DESCRIPTION is the name Windows shows for what was signed. A token that
# fails after the trial signature worked is taken as busy and tried again, a few times, a
# moment later each time; never after a refused PIN, which a token counts.
signing_sign() {
    local in=$1 out=$2 description=$3 attempt=1 attempts=4
    while ! signing_in_token_place signing_run sign -h sha256 -n "$description" \
            "${signing_arguments[@]}" -in "$in" -out "$out"; do
        rm -f "$out"
        if [ -n "$signing_pkcs12" ] || grep -q "PIN\|Login failed" "$signing_log"; then
            fail "signing $(basename -- "$in") failed: $(signing_failure)"
        fi
        if [ "$attempt" -ge "$attempts" ]; then
            fail "signing $(basename -- "$in") failed $attempts times: the token failed or was" \
                 "busy: $(signing_token_words)"
        fi
        sleep "$attempt"
        attempt=$((attempt + 1))
    done
}

# Whether timestamp servers were given: 0 (yes) or 1.
signing_timestamps_given() {
    [ ${#signing_timestamps[@]} -gt 0 ]
}

# Has the signature of FILE timestamped by the first server that answers; FILE is replaced.
# A step of its own, so that a build can tell how long the servers take.
signing_timestamp() {
    local file=$1
    if ! osslsigncode add -h sha256 "${signing_timestamp_arguments[@]}" \
            -in "$file" -out "$file.stamped" >"$signing_log" 2>&1; then
        rm -f "$file.stamped"
        fail "timestamping $(basename -- "$file") failed: $(signing_failure)"
    fi
    mv -f "$file.stamped" "$file"
}

# The SHA-256 fingerprint of the signing certificate, as openssl prints it (AB:CD:...); call
# after signing_prepare.
signing_certificate_fingerprint() {
    local certificate=${signing_cert:-$signing_certificate_file}
    openssl x509 -in "$certificate" -noout -fingerprint -sha256 | sed 's/^.*=//'
}
