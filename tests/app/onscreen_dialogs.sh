#!/usr/bin/env bash
# The bridge's first run on a real X server with a window manager, looked at as a monitor shows it:
# the root window's pixels (xwd -root) where a dialog stands must be the dialog's own image.
# Walks the wizard's first run and opens on the way the password-reset sheet, the add-backend form and
# the empty-state sheet.
# Usage: onscreen_dialogs.sh BRIDGE RELAY_STANDIN [openbox|xfwm4|xfwm4-composited]
set -euo pipefail
bridge=$1 relay=$2 wm=${3:-openbox}
# Its own session bus and keyring: pairing stores tokens that no other test may see.
if [ -z "${ONSCREEN_INNER:-}" ]; then
    exec env ONSCREEN_INNER=1 dbus-run-session -- "$0" "$@"
fi
for tool in Xvfb "${wm%-composited}" xdotool xwd xwininfo convert compare gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)"; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
# A home without agent frameworks, so that detection finds nothing and the layout is the same everywhere.
export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache
export XDG_RUNTIME_DIR=$dir/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME/olvara-bridge" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'onscreen\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
unset QT_QPA_PLATFORM

exec 3<> <(:)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 >"$dir/xvfb.log" 2>&1 & pids+=($!)
read -r -t 10 number <&3 || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$number
case $wm in
openbox) openbox >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4) xfwm4 --compositor=off >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4-composited) xfwm4 --compositor=on >"$dir/wm.log" 2>&1 & pids+=($!) ;;
*) echo "unknown window manager $wm"; exit 2 ;;
esac
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done

"$relay" --port 0 --no-stdin --seed-account ada@example.com:password1 >"$dir/relay.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "Listening on" "$dir/relay.log" && break; sleep 0.1; done
host=$(sed -n 's/.*Listening on \([0-9.:]*\).*/\1/p' "$dir/relay.log" | head -1)
printf '{"relayHost":"%s","hasSeenKioskModeNudge":true}\n' "$host" >"$XDG_CONFIG_HOME/olvara-bridge/settings.json"

QT_LOGGING_RULES="chat.olvara.bridge.*.info=true" "$bridge" >"$dir/app.log" 2>&1 & pids+=($!)

fail() { { echo "FAIL: $*"; echo "--- app log"; cat "$dir/app.log"; } >&2; exit 1; }
# Waits up to 15 s for a window named exactly $1 (or, for "", one of the app's windows without a
# title of its own other than the wizard) and prints its id.
window() {
    for _ in $(seq 150); do
        if [ -n "$1" ]; then
            id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
        else
            id=$(xdotool search --onlyvisible --classname "^olvara-bridge\$" 2>/dev/null | grep -vx "$wizard" | head -1)
        fi
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    fail "no window \"$1\""
}
waitlog() {
    for _ in $(seq 150); do grep -q "$1" "$dir/app.log" && return; sleep 0.1; done
    fail "no log line \"$1\""
}
# Waits up to 15 s until the window shows a blue (default) button at a point of its own.
waitblue() {
    for _ in $(seq 75); do
        rgb=$(xwd -id "$1" -silent | convert xwd:- -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.b)]" info:)
        read -r red blue <<<"$rgb"
        [ "$red" -lt 80 ] && [ "$blue" -gt 200 ] && return
        sleep 0.2
    done
    fail "no blue button at $2,$3"
}
# Clicks at a point given in the window's own coordinates.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

# The share of the dialog's own image that the root window shows at the dialog's place.
onscreen() {
    local name=$1 id
    id=$(window "$name") || exit 1
    sleep 1 # drawn, and the window manager done placing it
    xwd -id "$id" -silent | convert xwd:- "$dir/own.png"
    xwd -root -silent | convert xwd:- "$dir/root.png"
    eval "$(xwininfo -id "$id" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}
                                     /Width:/{print "w="$2} /Height:/{print "h="$2}')"
    convert "$dir/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$dir/crop.png"
    differ=$(compare -metric AE -fuzz 2% "$dir/crop.png" "$dir/own.png" null: 2>&1 || true)
    share=$(awk -v d="$differ" -v n=$((w * h)) 'BEGIN { printf "%.3f", 1 - d / n }')
    echo "$wm: \"${name:-empty-state sheet}\" ${w}x${h} at $x,$y: $share of its pixels on the screen"
    [ -n "${ONSCREEN_KEEP:-}" ] && cp "$dir/root.png" "$ONSCREEN_KEEP/$wm-${name:-sheet}.png"
    awk -v s="$share" 'BEGIN { exit !(s >= 0.98) }' || fail "\"$name\" is not on the screen as drawn"
}

wizard=$(window "Olvara Bridge Setup") || exit 1
sleep 0.5
xdotool key --window "$wizard" Return                      # Welcome: Get Started
sleep 0.5
click "$wizard" 259 285                                    # Forgot Password?
onscreen "Reset Password"
xdotool key Escape
sleep 0.5
click "$wizard" 259 212                                    # the Email field
xdotool type --delay 10 ada@example.com
xdotool key Tab
xdotool type --delay 10 password1
xdotool key Return                                         # Sign In
waitblue "$wizard" 195 214
click "$wizard" 259 214                                    # Pair This Computer
waitlog "Built unified QR payload"
waitblue "$wizard" 405 520
click "$wizard" 435 520                                    # Continue
waitlog "Detection complete"
sleep 0.5
[ -n "${ONSCREEN_KEEP:-}" ] && xwd -id "$wizard" -silent | convert xwd:- "$ONSCREEN_KEEP/$wm-agents.png"
click "$wizard" 187 268            # Add OpenAI-compatible endpoint or MCP server
onscreen "Add agent backend"
xdotool key Escape
sleep 0.5
click "$wizard" 65 520                                     # Skip for now: nothing detected nor added
onscreen ""                                                # the empty-state sheet
echo "PASS"
