#!/usr/bin/env bash
# The bridge's first run on a real X server with a window manager, looked at as a monitor shows it: the
# X server's own framebuffer (Xvfb -fbdir) where a window stands must show the window's own image.
# Walks the wizard's first run by keyboard and opens on the way the password-reset sheet, the add-backend
# form and the empty-state sheet; then, with the wizard still up, a window of the tray's (Ctrl+,), which
# must stand above the wizard with the keyboard, and an agent's permission prompt, which must stand above
# both and which a Return typed as it appears does not answer.
# Apart from the machine: a network namespace of its own (the inbound endpoint's fixed port; no model
# server or gateway of the machine's is found), its own session bus, keyring and folders. Needs root.
# Usage: onscreen_dialogs.sh BRIDGE RELAY_STANDIN [openbox|xfwm4|xfwm4-composited]
set -euo pipefail
bridge=$1 relay=$2 wm=${3:-openbox}
if [ -z "${ONSCREEN_INNER:-}" ]; then
    exec env ONSCREEN_INNER=1 unshare --net -- dbus-run-session -- "$0" "$@"
fi
ip link set lo up
for tool in Xvfb "${wm%-composited}" xdotool xwd xwininfo xprop convert compare gnome-keyring-daemon \
    secret-tool curl; do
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
mkdir -p "$HOME" "$XDG_CONFIG_HOME/olvara-bridge" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$dir/fb"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'onscreen\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
unset QT_QPA_PLATFORM

fail() { { echo "FAIL: $*"; echo "--- app log"; cat "$dir/app.log" 2>/dev/null; } >&2; exit 1; }
# Polls `$@` every 0.1 s for up to 15 s.
until15() {
    for _ in $(seq 150); do "$@" && return; sleep 0.1; done
    return 1
}

exec 3<> <(:)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 -fbdir "$dir/fb" >"$dir/xvfb.log" 2>&1 & pids+=($!)
read -r -t 10 number <&3 || fail "Xvfb did not start"
export DISPLAY=:$number
fb=$dir/fb/Xvfb_screen0
case $wm in
openbox) openbox >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4) xfwm4 --compositor=off >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4-composited) xfwm4 --compositor=on >"$dir/wm.log" 2>&1 & pids+=($!) ;;
*) echo "unknown window manager $wm"; exit 2 ;;
esac
until15 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window' || fail "no window manager"
# A window manager names itself before it has finished starting, and a window mapped meanwhile is
# taken in without the focus (seen on a busy machine). Before the bridge starts, a window of our own
# must get the focus on mapping; one taken in unfocused is closed and another tried.
wm_ready=""
for _ in $(seq 15); do
    xmessage -title wm-ready ready >/dev/null 2>&1 & probe=$!
    for _ in $(seq 10); do
        xdotool getactivewindow getwindowname 2>/dev/null | grep -qx wm-ready && { wm_ready=1; break; }
        sleep 0.1
    done
    kill "$probe"; wait "$probe" 2>/dev/null || true
    until15 sh -c '! xdotool search --name "^wm-ready\$" >/dev/null 2>&1' || fail "the probe window stays"
    [ -n "$wm_ready" ] && break
done
[ -n "$wm_ready" ] || fail "the window manager gives a new window no focus"

"$relay" --port 0 --no-stdin --seed-account ada@example.com:password1 >"$dir/relay.log" 2>&1 & pids+=($!)
until15 grep -q "Listening on" "$dir/relay.log" || fail "the relay stand-in did not start"
host=$(sed -n 's/.*Listening on \([0-9.:]*\).*/\1/p' "$dir/relay.log" | head -1)
printf '{"relayHost":"%s","hasSeenKioskModeNudge":true}\n' "$host" >"$XDG_CONFIG_HOME/olvara-bridge/settings.json"

QT_LOGGING_RULES="chat.olvara.bridge.*.info=true" "$bridge" >"$dir/app.log" 2>&1 & pids+=($!)

# The id of a visible window named exactly $1, or for "" one of the app's windows without a title of
# its own other than the wizard.
find_window() {
    if [ -n "$1" ]; then
        xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1
    else
        xdotool search --onlyvisible --classname "^olvara-bridge\$" 2>/dev/null | grep -vx "$wizard" | head -1
    fi
}
# Waits for that window to be shown and to hold the keyboard, and prints its id: keys typed from then
# on go to it.
active() {
    local id=""
    for _ in $(seq 150); do
        id=$(find_window "$1")
        [ -n "$id" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    fail "no active window \"$1\"${id:+ (shown as $id, the active one is $(xdotool getactivewindow 2>/dev/null))}"
}
waitlog() { until15 grep -q "$1" "$dir/app.log" || fail "no log line \"$1\""; }
# Whether the keyring holds the bridge's secret $1 (account $2; its value on standard output).
stored() { secret-tool lookup service "$1" account "${2:-}" 2>/dev/null | grep .; }

# The share of window $1's own image that the framebuffer shows at its place.
share() {
    local x y w h differ
    xwd -id "$1" -silent | convert xwd:- "$dir/own.png" || return 1
    convert "xwd:$fb" "$dir/screen.png" || return 1
    eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}
                                    /Width:/{print "w="$2} /Height:/{print "h="$2}')"
    convert "$dir/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$dir/crop.png"
    differ=$(compare -metric AE -fuzz 2% "$dir/crop.png" "$dir/own.png" null: 2>&1 || true)
    awk -v d="$differ" -v n=$((w * h)) 'BEGIN { printf "%.3f", 1 - d / n }'
}
# Waits until the screen shows window $1 (named $2 in the report) as it is drawn; $3 says why it would
# go away meanwhile.
onscreen() {
    local s=0
    for _ in $(seq 30); do
        xwininfo -id "$1" >/dev/null 2>&1 || fail "\"$2\" went away${3:+: $3}"
        s=$(share "$1") || s=0
        awk -v s="$s" 'BEGIN { exit !(s >= 0.98) }' && break
        sleep 0.3
    done
    echo "$wm: \"${2:-empty-state sheet}\": $s of its pixels on the screen"
    [ -n "${ONSCREEN_KEEP:-}" ] && cp "$dir/screen.png" "$ONSCREEN_KEEP/$wm-${2:-sheet}.png"
    awk -v s="$s" 'BEGIN { exit !(s >= 0.98) }' || fail "\"$2\" is not on the screen as drawn"
}

wizard=""
wizard=$(active "Olvara Bridge Setup")
xdotool key Return                                         # Welcome: Get Started
xdotool type --delay 10 ada@example.com                    # the focus starts in the Email field
xdotool key Tab
xdotool type --delay 10 password1
xdotool key Tab space                                      # Forgot Password?
sheet=$(active "Reset Password")
onscreen "$sheet" "Reset Password"
xdotool key Escape
active "Olvara Bridge Setup" >/dev/null
xdotool key Return                                         # Sign In, the default button
until15 stored chat.olvara.bridge.relay >/dev/null || fail "not signed in"
xdotool key Return                                         # Pair This Computer, the default button
waitlog "Built unified QR payload"
xdotool key Return                                         # Continue
waitlog "Detection complete"
[ -n "${ONSCREEN_KEEP:-}" ] && xwd -id "$wizard" -silent | convert xwd:- "$ONSCREEN_KEEP/$wm-agents.png"
xdotool key space                                          # Add OpenAI-compatible endpoint or MCP server
sheet=$(active "Add agent backend")
onscreen "$sheet" "Add agent backend"
xdotool key Escape
active "Olvara Bridge Setup" >/dev/null
xdotool key Tab space                                      # Skip for now: nothing detected nor added
sheet=$(active "")
onscreen "$sheet" ""                                       # the empty-state sheet
xdotool key Return                                         # Skip for now
active "Olvara Bridge Setup" >/dev/null
xdotool key shift+Tab shift+Tab space Return               # agents may reach me; Continue
key=$(until15 stored chat.olvara.bridge.mcp-api-key default) || fail "no inbound API key stored"
waitlog "MCPEndpoint ready"

# A window the app opens while the wizard is up stands above it, with the keyboard.
xdotool key ctrl+comma
backends=$(active "Agent Backends")
onscreen "$backends" "Agent Backends"

# An agent asks to send a message: the prompt comes up above every window of the app, and a Return
# typed as it appears (meant for the wizard's Continue) answers nothing.
mcp() {
    curl -s -D "$dir/head$1" -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
        ${session:+-H "Mcp-Session-Id: $session"} --data "$2" http://127.0.0.1:18790/mcp
}
mcp 1 '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Onscreen Agent"}}}' >/dev/null
session=$(sed -n 's/^Mcp-Session-Id: *\([^\r]*\).*/\1/Ip' "$dir/head1")
[ -n "$session" ] || fail "no MCP session"
mcp 2 '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"olvara.send_message","arguments":{"body":"hi"}}}' \
    >"$dir/answer" & call=$!
prompt=$(until15 find_window "Olvara Bridge") || fail "no permission prompt"
shown=$(date +%s%N)
xdotool key Return
onscreen "$prompt" "Olvara Bridge" "a Return typed as it appeared answered it"
kill -0 "$call" 2>/dev/null || fail "a Return typed as the prompt appeared answered it: $(cat "$dir/answer")"
# Escape closes it unanswered once its first second is over; until then it takes no key.
for _ in $(seq 50); do
    [ -z "$(find_window "Olvara Bridge")" ] && break
    xdotool key Escape
    sleep 0.1
done
held=$((($(date +%s%N) - shown) / 1000000))
[ -z "$(find_window "Olvara Bridge")" ] || fail "Escape did not close the prompt"
[ "$held" -ge 800 ] || fail "the prompt took Escape after $held ms"
wait "$call" || true
grep -q "denied by user" "$dir/answer" || fail "the closed prompt answered: $(cat "$dir/answer")"
echo "$wm: the prompt took no key for $held ms and refused once closed"
echo "PASS"
