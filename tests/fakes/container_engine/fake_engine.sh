#!/bin/sh
# Stand-in for a container engine's command line. Every call is appended to
# $FAKE_ENGINE_LOG (arguments joined by "|"). Answers come from $FAKE_ENGINE_RULES:
# lines "glob US exit US stdout US stderr" (US: the byte 0x1f) matched against the arguments
# joined by spaces, first match wins ("\n" escapes allowed; an exit of "sleepN"
# sleeps N seconds instead of answering). Without a match an "exec" runs its
# program on this host (ignoring the container name and working folder) and
# anything else succeeds silently.
# A web helper run (arguments ending in "-K -") reads its curl configuration
# from standard input first, appends it to $FAKE_ENGINE_LOG.stdin and is then
# matched again with " url=" and the configuration's url value appended; with
# $FAKE_HELPER_CURL set (curl --connect-to routes, space-separated), an
# unmatched helper run hands the configuration to the host's curl.
joined=""
for a in "$@"; do joined="$joined${joined:+|}$a"; done
[ -n "$FAKE_ENGINE_LOG" ] && printf '%s\n' "$joined" >> "$FAKE_ENGINE_LOG"

answer() {
    [ -n "$FAKE_ENGINE_RULES" ] && [ -f "$FAKE_ENGINE_RULES" ] || return 1
    sep=$(printf '\037')
    while IFS="$sep" read -r pattern code out err; do
        [ -z "$pattern" ] && continue
        case "$1" in
            $pattern)
                case "$code" in
                    sleep*) sleep "${code#sleep}"; exit 0 ;;
                esac
                [ -n "$out" ] && printf '%b' "$out"
                [ -n "$err" ] && printf '%b' "$err" >&2
                exit "$code" ;;
        esac
    done < "$FAKE_ENGINE_RULES"
    return 1
}

answer "$*"
last=""
prev=""
for a in "$@"; do prev="$last"; last="$a"; done
if [ "$1" = "run" ] && [ "$prev" = "-K" ] && [ "$last" = "-" ]; then
    log="${FAKE_ENGINE_LOG:-${TMPDIR:-/tmp}/fake-engine.log}"
    current="$log.config.$$"
    cat > "$current"
    cat "$current" >> "$log.stdin"
    url=$(sed -n 's/^url = "\(.*\)"$/\1/p' "$current")
    answer "$* url=$url"
    if [ -n "$FAKE_HELPER_CURL" ]; then
        set -- -K "$current"
        for route in $FAKE_HELPER_CURL; do set -- "$@" --connect-to "$route"; done
        exec curl "$@"
    fi
    exit 0
fi
if [ "$1" = "exec" ]; then
    shift
    while :; do
        case "$1" in
            --workdir) shift 2 ;;
            --env) shift 2 ;;
            -i) shift ;;
            *) break ;;
        esac
    done
    shift
    exec "$@"
fi
exit 0
