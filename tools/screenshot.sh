#!/usr/bin/env bash
# Makes the README's picture: two copies of the program in a conversation, each in a network
# namespace of its own, the two joined by a veth pair, both shown on one Xvfb display. The
# second copy sends a line to the first, the first answers, both typed with xdotool as a user
# would; then ImageMagick takes an image of the screen.
#
#   tools/screenshot.sh [program] [image]      (defaults: build/dirlako docs/screenshot.png)
#
# Needs root (for the namespaces), Xvfb, xdotool and ImageMagick: `make screenshot` installs
# them and builds the program first. Everything it makes is removed again when it ends.
set -euo pipefail

program=$(realpath "${1:-build/dirlako}")
image=${2:-docs/screenshot.png}
bound=20 # seconds for each thing waited for

[ "$(id -u)" -eq 0 ] || { echo "screenshot.sh: needs root to make network namespaces" >&2; exit 1; }
for tool in Xvfb xdotool import convert ip; do
  command -v "$tool" > /dev/null || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$program" ] || { echo "screenshot.sh: no program at $program" >&2; exit 1; }

work=$(mktemp -d)
ns_a=dlkshot$$a
ns_b=dlkshot$$b
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
  ip netns del "$ns_a" 2> /dev/null || true
  ip netns del "$ns_b" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The window is 259 by 159 pixels; the screen holds two side by side on a white ground.
width=259 height=159 gap=8
screen_w=$((3 * gap + 2 * width)) screen_h=$((2 * gap + height))

# Xvfb picks a free display itself and says which on descriptor 3.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "${screen_w}x${screen_h}x24" -nolisten tcp -wr 3> "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
read -r -t "$bound" number < "$work/display" || { cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$number

# Two machines: A at 10.214.0.1, B at 10.214.0.2. The display's socket is a file, which the
# namespaces share.
ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$ns_a" type veth peer name "$ns_b"
ip link set "$ns_a" netns "$ns_a"
ip link set "$ns_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.214.0.1/24 dev "$ns_a"
ip -n "$ns_b" addr add 10.214.0.2/24 dev "$ns_b"
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set "$ns" up
  ip -n "$ns" link set lo up
done

# Starts the program in a namespace; its window, once shown, goes to the variable named.
start_copy() { # namespace variable
  ip netns exec "$1" env QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-bus \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/dev/null/no-bus \
    "$program" > "$work/$1.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local window
  window=$(timeout "$bound" xdotool search --sync --onlyvisible --pid "$pid" | head -n 1)
  [ -n "$window" ] || { echo "screenshot.sh: no window of the copy in $1" >&2; cat "$work/$1.log" >&2; exit 1; }
  printf -v "$2" %s "$window"
}
start_copy "$ns_a" window_a
start_copy "$ns_b" window_b
xdotool windowmove --sync "$window_a" "$gap" "$gap"
xdotool windowmove --sync "$window_b" $((2 * gap + width)) "$gap"

# Types a line into a window: the host to talk to, then the line into the input box, Enter.
say() { # window host line
  xdotool windowfocus --sync "$1"
  xdotool mousemove --window "$1" 100 12 click 1 # the host box
  xdotool type --delay 20 "$2"
  xdotool mousemove --window "$1" 100 $((height - 10)) click 1 # the input box
  xdotool type --delay 20 "$3"
  xdotool key Return
}

# Whether the part of the screen that shows a window's pane holds blue text.
shows_blue() { # x offset of the window
  import -window root -crop "$((width - 4))x$((height - 50))+$(($1 + 2))+$((gap + 26))" "$work/pane.png"
  [ "$(convert "$work/pane.png" -fx 'b > 0.7 && r < 0.35 && g < 0.35' -format '%[fx:mean > 0]' info:)" = 1 ]
}
wait_for_blue() { # x offset of the window
  local tries=$((bound * 5))
  until shows_blue "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "screenshot.sh: no received line showed up" >&2; exit 1; }
    sleep 0.2
  done
}

say "$window_b" 10.214.0.1 "hola! vienes a comer?"
wait_for_blue "$gap"
say "$window_a" 10.214.0.2 "si, en cinco minutos"
wait_for_blue $((2 * gap + width))

# The picture without the text cursor's blink or the pointer in it.
xdotool mousemove 0 0
mkdir -p "$(dirname "$image")"
import -window root "$image"
echo "screenshot.sh: wrote $image"
