#!/usr/bin/env bash
# The bridge's first run on a real X server with a window manager, looked at as a monitor shows it: the
# X server's own framebuffer (Xvfb -fbdir) where a window stands must show the window's own image.
# Walks the wizard's first run by keyboard and opens on the way the password-reset sheet, the add-backend
# form and the empty-state sheet; then, with the wizard still up, a window of the tray's (Ctrl+,), which
# must stand above the wizard with the keyboard, and an agent's permission prompt, which must stand above
# both without taking the keyboard. Once the wizard is closed, that window must be an ordinary one again
# (no owner, normal type, in the taskbar, not above other programs, in its place). Last, another program
# has the keyboard and is typed into while an agent's call brings up a prompt: every key must reach that
# program, the call must wait, and once the person turns to the prompt Escape refuses it. A prompt that
# holds keys shows it until its hold ends; one read for 2 s is answered by one click, or a double-click.
# Apart from the machine: a network namespace of its own (the inbound endpoint's fixed port; no model
# server or gateway of the machine's is found), its own session bus, keyring and folders, and its own
# folder of X sockets: in a network namespace of its own Xvfb finds every display's abstract socket free
# and would take over the socket file of a display that another test's server holds (a /tmp of its own,
# gone with it). Run by anyone but root, all of this is in a user namespace where they are root; where no
# namespace can be made, the test is skipped.
# Waits are bounded by states, with bounds a loaded machine keeps (ONSCREEN_WAIT seconds, 60 by default).
# Usage: onscreen_dialogs.sh BRIDGE RELAY_STANDIN [openbox|xfwm4|xfwm4-composited]
set -euo pipefail
bridge=$1 relay=$2 wm=${3:-openbox}
case ${ONSCREEN_INNER:-} in
"")
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
    if ! why=$(unshare "${userns[@]}" --net --mount -- true 2>&1); then
        echo "SKIP: cannot make the namespaces this test runs in (unshare ${userns[*]} --net --mount): $why"
        exit 77
    fi
    exec env ONSCREEN_INNER=1 unshare "${userns[@]}" --net --mount -- "$0" "$@"
    ;;
1)
    ip link set lo up
    case "$(cd "$(dirname "$0")" && pwd -P)/ $(pwd -P)/ $bridge" in
    /tmp/* | *" /tmp/"*)
        # Its own files are under /tmp, which a /tmp of its own would hide: only the X sockets get one.
        mkdir -p -m 1777 /tmp/.X11-unix
        mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
        ;;
    *)
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        mkdir -m 1777 /tmp/.X11-unix
        export TMPDIR=/tmp
        ;;
    esac
    # Xvfb run by root compiles its keymap into /var/lib/xkb under the display's number, which is the
    # same in every test's namespace: two servers starting together would load each other's half-written
    # file and die ("Failed to compile keymap"). Ours get a folder of their own.
    [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb
    # The runtime folder named from outside may be under the /tmp just hidden: the bus gets none
    # ("XDG_RUNTIME_DIR … not available"), and the test makes its own below.
    exec env -u XDG_RUNTIME_DIR ONSCREEN_INNER=2 dbus-run-session -- "$0" "$@"
    ;;
esac
for tool in Xvfb "${wm%-composited}" xdotool xwd xwininfo xprop xev stdbuf convert compare \
    gnome-keyring-daemon secret-tool curl; do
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
# Polls `$@` every 0.1 s until it holds, for up to ONSCREEN_WAIT seconds.
wait_s=${ONSCREEN_WAIT:-60}
until_held() {
    local end=$((SECONDS + wait_s))
    while [ "$SECONDS" -le "$end" ]; do "$@" && return; sleep 0.1; done
    return 1
}

exec 3<> <(:)
# -noreset: a server resets when its last client leaves, dropping one still connecting (the window
# manager, while the check below comes and goes).
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 -fbdir "$dir/fb" >"$dir/xvfb.log" 2>&1 & pids+=($!)
read -r -t "$wait_s" number <&3 || fail "Xvfb did not start"
export DISPLAY=:$number
fb=$dir/fb/Xvfb_screen0
case $wm in
openbox) openbox >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4) xfwm4 --compositor=off >"$dir/wm.log" 2>&1 & pids+=($!) ;;
xfwm4-composited) xfwm4 --compositor=on >"$dir/wm.log" 2>&1 & pids+=($!) ;;
*) echo "unknown window manager $wm"; exit 2 ;;
esac
until_held sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window' || fail "no window manager"
# A window manager names itself before it has finished starting, and a window mapped meanwhile is
# taken in without the focus (seen on a busy machine). Before the bridge starts, a window of our own
# must get the focus on mapping; one taken in unfocused is closed and another tried, for as long as
# the test's waits (a loaded machine may need many). The probe's own start takes seconds on a busy
# machine: the focus is looked for once its window is made (a window mapped while the manager starts
# may never show, so not once it shows).
wm_ready=""
end=$((SECONDS + wait_s))
while [ -z "$wm_ready" ] && [ "$SECONDS" -le "$end" ]; do
    xmessage -title wm-ready ready >/dev/null 2>&1 & probe=$!
    until_held sh -c 'xdotool search --name "^wm-ready\$" >/dev/null 2>&1' || fail "the probe window is never made"
    for _ in $(seq 10); do
        xdotool getactivewindow getwindowname 2>/dev/null | grep -qx wm-ready && { wm_ready=1; break; }
        sleep 0.1
    done
    kill "$probe" 2>/dev/null || true; wait "$probe" 2>/dev/null || true
    until_held sh -c '! xdotool search --name "^wm-ready\$" >/dev/null 2>&1' || fail "the probe window stays"
done
[ -n "$wm_ready" ] || fail "the window manager gives a new window no focus"

"$relay" --port 0 --no-stdin --seed-account ada@example.com:password1 >"$dir/relay.log" 2>&1 & pids+=($!)
until_held grep -q "Listening on" "$dir/relay.log" || fail "the relay stand-in did not start"
host=$(sed -n 's/.*Listening on \([0-9.:]*\).*/\1/p' "$dir/relay.log" | head -1)
printf '{"relayHost":"%s","hasSeenKioskModeNudge":true}\n' "$host" >"$XDG_CONFIG_HOME/olvara-bridge/settings.json"

QT_LOGGING_RULES="chat.olvara.bridge.*.info=true" "$bridge" >"$dir/app.log" 2>&1 & pids+=($!)

# The id of a visible window named exactly $1, or for "" one of the app's windows without a title of
# its own other than the wizard.
find_window() {
    local id
    if [ -n "$1" ]; then
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    else
        id=$(xdotool search --onlyvisible --classname "^olvara-bridge\$" 2>/dev/null | grep -vx "$wizard" | head -1)
    fi
    [ -n "$id" ] && echo "$id"
}
# Waits for that window to be shown and to hold the keyboard, and prints its id: keys typed from then
# on go to it.
active() {
    local id="" end=$((SECONDS + wait_s))
    while [ "$SECONDS" -le "$end" ]; do
        id=$(find_window "$1") || true
        [ -n "$id" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    fail "no active window \"$1\"${id:+ (shown as $id, the active one is $(xdotool getactivewindow 2>/dev/null))}"
}
waitlog() { until_held grep -q "$1" "$dir/app.log" || fail "no log line \"$1\""; }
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
    local s=0 end=$((SECONDS + wait_s))
    while [ "$SECONDS" -le "$end" ]; do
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
until_held stored chat.olvara.bridge.relay >/dev/null || fail "not signed in"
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
key=$(until_held stored chat.olvara.bridge.mcp-api-key default) || fail "no inbound API key stored"
waitlog "MCPEndpoint ready"

# How the window manager is told to treat window $1: its type, whose transient it is, its states.
wm_view() {
    local type owner state
    type=$(xprop -id "$1" _NET_WM_WINDOW_TYPE | sed -n 's/^[^=]*= _NET_WM_WINDOW_TYPE_\([A-Z_]*\).*/\1/p')
    owner=$(xprop -id "$1" WM_TRANSIENT_FOR | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p')
    state=$(xprop -id "$1" _NET_WM_STATE | sed -n 's/.*= //p' | sed 's/_NET_WM_STATE_//g; s/ //g')
    echo "type ${type:-none}, transient for ${owner:-none}, state ${state:-none}"
}
# Whether window $1 is an ordinary top-level window: normal type, nobody's transient, in the taskbar
# and pager, not above other programs.
ordinary() {
    local view
    view=$(wm_view "$1")
    case $view in "type NORMAL, transient for none, "*) ;; *) return 1 ;; esac
    case $view in *SKIP_TASKBAR* | *SKIP_PAGER* | *ABOVE* | *MODAL*) return 1 ;; esac
}
# Where window $1 stands on the screen ("x,y").
place() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} END{print x","y}'; }
# Window $1's place in the stack of managed windows, bottom first.
stacking() {
    xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/, /\n/g' | awk -v id="$(printf '0x%x' "$1")" '$0 == id { print NR }'
}
# Whether window $1 stands above window $2.
above() {
    local a b
    a=$(stacking "$1") b=$(stacking "$2")
    [ -n "$a" ] && [ -n "$b" ] && [ "$a" -gt "$b" ]
}
# Whether the program typed into has had `sent` key presses.
got_all() { [ "$(grep -c '^KeyPress event' "$dir/xev.log")" -ge "$sent" ]; }

# A window the app opens while the wizard is up stands above it, with the keyboard.
xdotool key ctrl+comma
backends=$(active "Agent Backends")
onscreen "$backends" "Agent Backends"
echo "$wm: \"Agent Backends\" over the wizard: $(wm_view "$backends")"

mcp() {
    curl -s -D "$dir/head$1" -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
        ${session:+-H "Mcp-Session-Id: $session"} --data "$2" http://127.0.0.1:18790/mcp
}
send_message='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"olvara.send_message","arguments":{"body":"hi"}}}'
# A new agent named $1 (its exchange kept as $2): prints its MCP session id.
agent_session() {
    session="" mcp "$2" "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"$1\"}}}" >/dev/null
    sed -n 's/^Mcp-Session-Id: *\([^\r]*\).*/\1/Ip' "$dir/head$2"
}
session=$(agent_session "Onscreen Agent" 1)
[ -n "$session" ] || fail "no MCP session"

# Clicks at $1 $2 (further arguments go to xdotool's click). The pointer leaves first: a `--sync` move
# to where it already is waits for a motion that never comes, and the click would go seconds late.
click_at() {
    xdotool mousemove 0 0
    xdotool mousemove --sync "$1" "$2" click "${@:3}"
}

# Whether window $1 takes in the point $2,$3.
over() {
    local x y w h
    eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}
                                    /Width:/{print "w="$2} /Height:/{print "h="$2}')"
    [ "$2" -ge "$x" ] && [ "$2" -lt $((x + w)) ] && [ "$3" -ge "$y" ] && [ "$3" -lt $((y + h)) ]
}
# Whether window $1 lets the window manager give it the keyboard (ICCCM's input hint).
takes_focus() { xprop -id "$1" WM_HINTS 2>/dev/null | grep -q "accepts input or input focus: True"; }

# The person turns to prompt $1 with a click on its face (not on a button): it gets the keyboard,
# and Escape, which it takes only after its first second with the keyboard, refuses it. The call
# whose answer goes to $2 is answered "denied by user".
turn_and_refuse() {
    local x y clicked held
    # A prompt that still holds clicks takes no focus on one: the person waits for it, as for its buttons.
    until_held takes_focus "$1" || fail "the prompt never takes the keyboard"
    eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}')"
    click_at $((x + 24)) $((y + 24)) 1
    clicked=$(date +%s%N)
    [ "$(active "Olvara Bridge")" = "$1" ] || fail "the click gave the keyboard to another window"
    while [ -n "$(find_window "Olvara Bridge")" ] && [ $((($(date +%s%N) - clicked) / 1000000000)) -lt "$wait_s" ]; do
        xdotool key Escape
        sleep 1.2                                          # a key held back starts its second again
    done
    held=$((($(date +%s%N) - clicked) / 1000000))
    [ -z "$(find_window "Olvara Bridge")" ] || fail "Escape did not close the prompt"
    [ "$held" -ge 800 ] || fail "the prompt took Escape $held ms after the click that brought it forward"
    wait "$3" || true
    grep -q "denied by user" "$2" || fail "the closed prompt answered: $(cat "$2")"
    echo "$wm: the prompt took no key for $held ms after the click that turned to it, and refused once closed"
}

# An agent asks to send a message: the prompt comes up above every window of the app, asks for
# attention and leaves the keyboard with the window that has it.
mcp 2 "$send_message" >"$dir/answer" & call=$!
prompt=$(until_held find_window "Olvara Bridge") || fail "no permission prompt"
xdotool key Tab                                            # meant for the window the person is in
onscreen "$prompt" "Olvara Bridge" "a key typed as it appeared answered it"
[ "$(xdotool getactivewindow)" = "$backends" ] ||
    fail "the prompt took the keyboard from \"Agent Backends\" (active: $(xdotool getactivewindow))"
kill -0 "$call" 2>/dev/null || fail "a key typed as the prompt appeared answered it: $(cat "$dir/answer")"
echo "$wm: the prompt over the wizard: $(wm_view "$prompt"); the keyboard stays with \"Agent Backends\""
turn_and_refuse "$prompt" "$dir/answer" "$call"

# The wizard is closed (Alt+F4 asks it to close as its close box does): the window opened over it
# becomes an ordinary window again, where it stood.
at=$(place "$backends")
xdotool windowactivate --sync "$wizard" 2>/dev/null || true
active "Olvara Bridge Setup" >/dev/null
xdotool key alt+F4
until_held sh -c '! xdotool search --onlyvisible --name "^Olvara Bridge Setup\$" >/dev/null 2>&1' ||
    fail "the wizard did not close"
until_held ordinary "$backends" ||
    fail "\"Agent Backends\" is still held to the closed wizard: $(wm_view "$backends")"
until_held sh -c "xwininfo -id $backends | grep -q IsViewable" || fail "\"Agent Backends\" went off the screen"
in_place() { [ "$(place "$backends")" = "$at" ]; }
until_held in_place || fail "\"Agent Backends\" moved from $at to $(place "$backends")"
echo "$wm: \"Agent Backends\" once the wizard closed: $(wm_view "$backends"), at $at"

# Another program has the keyboard, and the person types into it (a path, Tab to complete it, a space)
# while an agent's call brings up a prompt: every key reaches that program, which keeps the keyboard and
# stands above the bridge's ordinary window; the prompt stands on top asking for attention; the call waits.
stdbuf -oL xev -geometry 400x300+40+40 -event keyboard >"$dir/xev.log" 2>&1 & pids+=($!)
typing=$(active "Event Tester")
until_held above "$typing" "$backends" || fail "\"Agent Backends\" stays above the program in use"
mcp 3 "${send_message/\"id\":2/\"id\":3}" >"$dir/answer2" & call=$!
sent=0 prompt="" rounds=0
end=$((SECONDS + wait_s))
while [ "$SECONDS" -le "$end" ] && [ "$rounds" -lt 8 ]; do
    xdotool type --delay 15 "cd doc"
    xdotool key Tab
    xdotool type --delay 15 " ls "
    sent=$((sent + 11))
    [ -n "$prompt" ] || prompt=$(find_window "Olvara Bridge") || true
    [ -z "$prompt" ] || rounds=$((rounds + 1))
done
[ -n "$prompt" ] || fail "no permission prompt while typing"
until_held got_all || true
got=$(grep -c '^KeyPress event' "$dir/xev.log" || true)
active_now=$(xdotool getactivewindow)
state=$(wm_view "$prompt")
echo "$wm: typed $sent keys into another program while the prompt came up: it got $got, the keyboard is with" \
    "$([ "$active_now" = "$typing" ] && echo "that program" || echo "window $active_now"), the call" \
    "$(kill -0 "$call" 2>/dev/null && echo "waits" || echo "got: $(cat "$dir/answer2")"); the prompt: $state"
[ "$active_now" = "$typing" ] || fail "the prompt took the keyboard from the program in use"
[ "$got" -eq "$sent" ] || fail "the program in use got $got of $sent keys"
kill -0 "$call" 2>/dev/null || fail "keys typed into another program answered the prompt: $(cat "$dir/answer2")"
onscreen "$prompt" "Olvara Bridge" "keys typed into another program answered it"
case $state in *DEMANDS_ATTENTION*) ;; *) xprop -id "$prompt" WM_HINTS _NET_WM_STATE >&2; fail "the prompt does not ask for attention: $state" ;; esac
turn_and_refuse "$prompt" "$dir/answer2" "$call"

# Where a person aims at a prompt's button $2 (its client window $1): the button row at its foot, "Allow"
# leftmost, "Allow Once" in the middle, "Deny" rightmost.
button_at() {
    local x y w h
    eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}
                                    /Width:/{print "w="$2} /Height:/{print "h="$2}')"
    case $2 in
    Allow) echo "$((x + 55)) $((y + h - 22))" ;;
    "Allow Once") echo "$((x + (w + 4) / 2)) $((y + h - 22))" ;;
    Deny) echo "$((x + w - 51)) $((y + h - 22))" ;;
    esac
}
# The urgency flag of window $1's WM_HINTS (ICCCM).
urgent() {
    local flags
    flags=$(xprop -id "$1" -notype -f WM_HINTS 32c ' $0\n' WM_HINTS 2>/dev/null | awk '{print $2}')
    [ -n "$flags" ] && [ $((flags & 256)) -ne 0 ]
}
keys() { grep -c '^KeyPress event' "$dir/xev.log" || true; }
# What call $2 (its answer in $1) got so far.
outcome() { if kill -0 "$2" 2>/dev/null; then echo "waits"; elif grep -q "denied by user" "$1"; then echo "denied"; else echo "answered: $(head -c 200 "$1")"; fi; }
# The window that has the keyboard, by name.
keyboard() { xdotool getactivewindow getwindowname 2>/dev/null || echo none; }

# A click meant for the program in use lands on a prompt that has just appeared (on its Deny), and the
# person types on: the click is held and leaves the keyboard with that program, which gets every key.
xdotool windowactivate --sync "$typing" 2>/dev/null || true
active "Event Tester" >/dev/null
asked=$(date +%s%N)
mcp 4 "${send_message/\"id\":2/\"id\":4}" >"$dir/answer4" & call=$!
prompt=$(until_held find_window "Olvara Bridge") || fail "no permission prompt"
until_held sh -c "xwininfo -id $prompt | grep -q IsViewable" || fail "the prompt is not shown"
# Read while it stands: on a slow machine the click below comes late and answers it.
spot=$(button_at "$prompt" "Allow Once")
before=$(keys)
sleep 0.15
# shellcheck disable=SC2046
click_at $(button_at "$prompt" Deny) 1
# The prompt came up after the call was made: the click came at most this long after it.
since=$((($(date +%s%N) - asked) / 1000000))
sentence="so the plan is to write the report tonight and send it before the deadline tomorrow morning"
xdotool type --delay 60 "$sentence"
sleep 1.5
got=$(($(keys) - before))
echo "$wm: a click on a prompt 150 ms after it appeared (at most $since ms after the call), then" \
    "\"$sentence\" (${#sentence} keys): the program in use got $got, the keyboard is with \"$(keyboard)\"," \
    "the call $(outcome "$dir/answer4" "$call")"
# A machine so slow that the click came later than the prompt's first second cannot tell.
if [ "$since" -lt 900 ]; then
    kill -0 "$call" 2>/dev/null || fail "a click and keys meant for another program answered the prompt: $(outcome "$dir/answer4" "$call")"
    [ "$got" -eq "${#sentence}" ] || fail "a held click took the keyboard: the program in use got $got of ${#sentence} keys"
else
    echo "$wm: the click came $since ms after the call, too late to be one meant for another program"
fi
! kill -0 "$call" 2>/dev/null || turn_and_refuse "$prompt" "$dir/answer4" "$call"

# The person clicks on in another window, once a second, where the last prompt's "Allow Once" stood,
# as a prompt comes up: it comes up elsewhere, and no click answers it.
xdotool windowactivate --sync "$typing" 2>/dev/null || true
active "Event Tester" >/dev/null
# shellcheck disable=SC2086
xdotool mousemove --sync $spot
# An agent of its own: on a slow machine the late click above answered Deny, which lasts for that agent.
session=$(agent_session "Agent 9" i9)
mcp 9 "${send_message/\"id\":2/\"id\":9}" >"$dir/answer9" & call=$!
prompt=""
for _ in $(seq 8); do
    xdotool click 1
    [ -n "$prompt" ] || prompt=$(find_window "Olvara Bridge") || true
    sleep 1
done
[ -n "$prompt" ] || prompt=$(until_held find_window "Olvara Bridge") ||
    fail "no permission prompt after clicks once a second at $spot; the call $(outcome "$dir/answer9" "$call")"
echo "$wm: clicks once a second at $spot where a prompt's \"Allow Once\" stood: the new prompt stands at" \
    "$(place "$prompt"), the call $(outcome "$dir/answer9" "$call")"
kill -0 "$call" 2>/dev/null || fail "clicks meant for another window answered a prompt: $(outcome "$dir/answer9" "$call")"
# shellcheck disable=SC2086
! over "$prompt" $spot || fail "the prompt came up under the pointer"
turn_and_refuse "$prompt" "$dir/answer9" "$call"

# Two agents call 0.4 s apart; the person turns to one prompt with a click, answers Deny 1.4 s later
# and at once goes on typing a shell line, three times, without clicking the program in use first:
# whichever window the keyboard goes to, the other call still waits.
xdotool windowactivate --sync "$typing" 2>/dev/null || true
active "Event Tester" >/dev/null
# Two agents of their own (a lasting answer of the one before would answer them at once).
for n in 5 6; do
    declare "session$n=$(agent_session "Agent $n" "i$n")"
done
session=$session5 mcp 5 "${send_message/\"id\":2/\"id\":5}" >"$dir/answer5" & call5=$!
sleep 0.4
session=$session6 mcp 6 "${send_message/\"id\":2/\"id\":6}" >"$dir/answer6" & call6=$!
two() { [ "$(xdotool search --onlyvisible --name '^Olvara Bridge$' 2>/dev/null | wc -l)" -ge 2 ]; }
until_held two || fail "no two permission prompts"
# Both wait without the keyboard: each carries the urgency flag (set once it is on the screen).
both_urgent() { for p in $(xdotool search --onlyvisible --name '^Olvara Bridge$'); do urgent "$p" || return 1; done; }
flag=unset
for _ in $(seq 50); do both_urgent && { flag=set; break; }; sleep 0.1; done
echo "$wm: two prompts wait, the keyboard with \"$(keyboard)\": their urgency flag is $flag"
[ "$flag" = set ] || fail "a waiting prompt does not set the urgency flag of its WM_HINTS"
# The keyboard goes to the prompt behind (some window managers give it so when asked to show them):
# one that another window stands over takes no key, so Tab, a pause and Space answer nothing.
read -r low high < <(xdotool search --onlyvisible --name '^Olvara Bridge$' | head -2 | tr '\n' ' '; echo)
above "$low" "$high" && { t=$low; low=$high; high=$t; }
until_held takes_focus "$low" || fail "the prompt never takes the keyboard"
xdotool windowfocus --sync "$low" 2>/dev/null || true
sleep 1.2
xdotool key Tab
sleep 1.2
xdotool key space
sleep 1
five=$(outcome "$dir/answer5" "$call5") six=$(outcome "$dir/answer6" "$call6")
echo "$wm: the keyboard on the prompt behind, Tab, 1.2 s, Space: the calls $five, $six"
[ "$five/$six" = waits/waits ] || fail "a key answered a prompt that another stands over: $five, $six"
xdotool windowactivate --sync "$typing" 2>/dev/null || true
active "Event Tester" >/dev/null
first=$(xdotool search --onlyvisible --name '^Olvara Bridge$' | tail -1)
eval "$(xwininfo -id "$first" | awk '/Absolute upper-left X/{print "x="$4} /Absolute upper-left Y/{print "y="$4}')"
until_held takes_focus "$first" || fail "the prompt never takes the keyboard"
click_at $((x + 24)) $((y + 24)) 1
sleep 1.4
# shellcheck disable=SC2046
click_at $(button_at "$first" Deny) 1
before=$(keys)
line="ls -la Doc	; echo done
"
for _ in 1 2; do xdotool type --delay 40 "$line"; done
# Where the keys went: a prompt that holds them shows it (buttons unavailable, a line to take a
# moment), looked at while they still come, until its hold ends.
xdotool type --delay 40 "$line" & typer=$!
typed_into=$(xdotool getactivewindow 2>/dev/null || true)
held_shown=""
if [ -n "$typed_into" ] && [ "$(xdotool getwindowname "$typed_into" 2>/dev/null)" = "Olvara Bridge" ]; then
    xwd -id "$typed_into" -silent | convert xwd:- "$dir/held.png"
    wait "$typer" || true
    sleep 2.5                                              # past its hold
    xwd -id "$typed_into" -silent | convert xwd:- "$dir/free.png"
    [ -z "${ONSCREEN_KEEP:-}" ] || cp "$dir/held.png" "$ONSCREEN_KEEP/$wm-prompt-holds.png"
    differ=$(compare -metric AE "$dir/held.png" "$dir/free.png" null: 2>&1 || true)
    held_shown=$([ "${differ%% *}" != 0 ] && echo yes || echo no)
fi
wait "$typer" 2>/dev/null || true
sleep 1.5
got=$(($(keys) - before))
five=$(outcome "$dir/answer5" "$call5") six=$(outcome "$dir/answer6" "$call6")
echo "$wm: two prompts, one answered Deny by a click, then a shell line typed three times ($((${#line} * 3)) keys):" \
    "the program in use got $got, the keyboard is with \"$(keyboard)\"; the calls: $five, $six"
case "$five/$six" in
denied/waits | waits/denied) ;;
*) fail "after one prompt was answered, keys typed on answered the other: $five, $six" ;;
esac
if [ -n "$held_shown" ]; then
    echo "$wm: the prompt that got the keys shows that it holds them, and shows it no more once its hold ends: $held_shown"
    [ "$held_shown" = yes ] || fail "a prompt holding keys looks as it does once it takes them"
fi
for n in 5 6; do
    c=call$n
    ! kill -0 "${!c}" 2>/dev/null || turn_and_refuse "$(find_window "Olvara Bridge")" "$dir/answer$n" "${!c}"
done

# A person who has read a prompt for 2 s, the keyboard still in the program in use, answers it with
# one click on a button (the click that brings it forward), and with a double-click, once.
for n in 7 8; do
    xdotool windowactivate --sync "$typing" 2>/dev/null || true
    active "Event Tester" >/dev/null
    agent=$(agent_session "Agent $n" "i$n")
    session=$agent mcp "$n" "${send_message/\"id\":2/\"id\":$n}" >"$dir/answer$n" & call=$!
    prompt=$(until_held find_window "Olvara Bridge") || fail "no permission prompt"
    until_held sh -c "xwininfo -id $prompt | grep -q IsViewable" || fail "the prompt is not shown"
    sleep 2                                                # read
    clicks=$((n - 6))
    # shellcheck disable=SC2046
    click_at $(button_at "$prompt" Deny) --repeat "$clicks" --delay 150 1
    if until_held test -s "$dir/answer$n"; then wait "$call" 2>/dev/null || true; fi
    result=$(outcome "$dir/answer$n" "$call")
    echo "$wm: $([ "$clicks" = 1 ] && echo "one click" || echo "a double-click") on Deny of a prompt read for 2 s: the call $result"
    [ "$result" = denied ] || fail "a person's click on a prompt read for 2 s did not answer it: $result"
    ! kill -0 "$call" 2>/dev/null || turn_and_refuse "$prompt" "$dir/answer$n" "$call"
done
echo "PASS"
