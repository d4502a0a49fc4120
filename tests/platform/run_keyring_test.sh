#!/bin/sh
# Runs a test program in one Secret Service setup (see tst_keyring.cpp):
#   run_keyring_test.sh unlocked|locked|no-service|no-bus <program> [arguments...]
# HOME and the XDG folders point into a throw-away folder, so neither the keyring nor the files of
# the person running the tests are touched. Every setup is bounded by a timeout.
set -eu

mode=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-keyring.XXXXXX")
cleanup() { rm -rf "$work" 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" TESSALY_TEST_KEYRING="$mode"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

limit=100
status=0
case $mode in
unlocked)
    # The daemon creates the login keyring with this password, unlocked, and serves it on the bus.
    timeout -k 5 "$limit" dbus-run-session -- sh -c \
        'printf pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@" ||
        status=$?
    ;;
locked)
    # The bus starts the daemon on demand; it has no keyring and can only ask for a password.
    timeout -k 5 "$limit" dbus-run-session -- "$@" || status=$?
    ;;
no-service)
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    timeout -k 5 "$limit" dbus-run-session --config-file="$work/bus.conf" -- "$@" || status=$?
    ;;
no-bus)
    timeout -k 5 "$limit" "$@" || status=$?
    ;;
*)
    echo "unknown setup: $mode" >&2
    exit 2
    ;;
esac
exit "$status"
