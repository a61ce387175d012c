# Sourced by the window scripts: a fresh home and configuration folders, removed
# on exit, and a software-rendered X11 window (never Wayland) for Xvfb.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"
export SPDLOG_LEVEL=debug WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY
