#!/bin/sh
# Stand-in for a container engine's command line. Every call is appended to
# $FAKE_ENGINE_LOG (arguments joined by "|"). Answers come from $FAKE_ENGINE_RULES:
# lines "glob US exit US stdout US stderr" (US: the byte 0x1f) matched against the arguments
# joined by spaces, first match wins ("\n" escapes allowed). Without a match an
# "exec" runs its program on this host (ignoring the container name and
# working folder) and anything else succeeds silently.
joined=""
for a in "$@"; do joined="$joined${joined:+|}$a"; done
[ -n "$FAKE_ENGINE_LOG" ] && printf '%s\n' "$joined" >> "$FAKE_ENGINE_LOG"
if [ -n "$FAKE_ENGINE_RULES" ] && [ -f "$FAKE_ENGINE_RULES" ]; then
    sep=$(printf '\037')
    while IFS="$sep" read -r pattern code out err; do
        [ -z "$pattern" ] && continue
        case "$*" in
            $pattern)
                [ -n "$out" ] && printf '%b' "$out"
                [ -n "$err" ] && printf '%b' "$err" >&2
                exit "$code" ;;
        esac
    done < "$FAKE_ENGINE_RULES"
fi
if [ "$1" = "exec" ]; then
    shift
    while :; do
        case "$1" in
            --workdir) shift 2 ;;
            -i) shift ;;
            *) break ;;
        esac
    done
    shift
    exec "$@"
fi
exit 0
