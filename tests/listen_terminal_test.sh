#!/usr/bin/env bash
# guitar-listen live in a real terminal (tmux), hearing a steady tone from the test sound server:
# the note, the needle and the string appear and are redrawn in place, a resize redraws, q quits
# without Enter, Ctrl+C, Ctrl+\ and Ctrl+Z leave the terminal as they found it, SIGTERM ends it
# while Ctrl+S holds its output, q works with the readings going to a pipe, NO_COLOR and TERM=dumb
# are obeyed, --strum starts and quits, and a sound server that dies and comes back is shown and
# got over.
# Usage: listen_terminal_test.sh program   (SOUND_SERVER_DIR naming the test sound server, and
# SOUND_ROUTE the route from ALSA's "default" to it, as for live_tests)
set -euo pipefail
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
route=${SOUND_ROUTE:-pulseaudio}
kind=pipewire
[ "$route" = pulseaudio ] && kind=pulseaudio
shared=unix:$SOUND_SERVER_DIR/pulse/native
export PULSE_SERVER=$shared
# How the program reaches the server in $1: the environment it is started with (the tmux server
# keeps the environment it started with, so each command says it). pactl and pacat always go to
# PULSE_SERVER, the server's PulseAudio socket (pipewire-pulse's, for PipeWire).
route_env() {
  if [ "$route" = pipewire-alsa ]; then
    echo "PULSE_SERVER=unix:/nonexistent/guitar-listen/native ALSA_CONFIG_PATH=$1/alsa.conf PIPEWIRE_RUNTIME_DIR=$1"
  else
    echo "PULSE_SERVER=unix:$1/pulse/native"
  fi
}
listen="$(route_env "$SOUND_SERVER_DIR") $program"
dir=$(mktemp -d)
sock="$dir/tmux"
sink=listen_terminal
tmux() { command tmux -S "$sock" "$@"; }
pids=()
module=
shared_module=
old_source=$(pactl get-default-source)
private=
cleanup() {
  tmux kill-server 2>/dev/null || true
  if [ -n "$private" ]; then "$here/sound_server.sh" stop "$private"; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$shared_module" ]; then PULSE_SERVER=$shared pactl unload-module "$shared_module" || true; fi
  PULSE_SERVER=$shared pactl set-default-source "$old_source" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A null sink whose monitor is the default source of the server PULSE_SERVER names, playing A2
# sharp by 7.9 cents for as long as the test runs; the default sink stays the other tests'.
sox -n -r 48000 -c 1 -b 16 -e signed -t raw "$dir/tone.raw" synth 120 sine 110.5 vol 0.3
listen_source() {
  local old_sink
  old_sink=$(pactl get-default-sink)
  module=$(pactl load-module module-null-sink sink_name=$sink rate=48000 channels=1 format=s16le)
  pactl set-default-sink "$old_sink"
  pactl set-default-source $sink.monitor
  local raw=(--raw --rate=48000 --channels=1 --format=s16le -d $sink)
  pacat "${raw[@]}" --latency-msec=10 /dev/zero &
  pids+=($!)
  pacat "${raw[@]}" --latency-msec=100 "$dir/tone.raw" &
  pids+=($!)
  sleep 2.5  # a new null sink settles
}
listen_source
shared_module=$module

screen() { tmux capture-pane -p -t "$1"; }
fail() { echo "FAIL: $2"; echo "--- screen:"; screen "$1"; exit 1; }
wait_for() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
shows() { screen "$1" | grep -qF -- "$2"; }
count() { screen "$1" | grep -cF -- "$2" || true; }
widest() { screen "$1" | awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }'; }
# Each window stays open after the program ends, to show its exit status and the terminal
# settings from before and after.
start() {
  local name=$1 width=$2
  shift 2
  tmux -f /dev/null new-session -d -s "$name" -x "$width" -y 24 \
    "stty -g >$dir/$name.before; $*; echo exit=\$?; stty -g >$dir/$name.after; sleep 60"
  tmux pipe-pane -t "$name" -o "cat >$dir/$name.out"
}
same_settings() { cmp -s "$dir/$1.before" "$dir/$1.after"; }

# The display, redrawn in place; q without Enter.
start display 80 "sleep 0.3; $listen"
wait_for shows display "A2  110.50 Hz  +7.9 cents" || fail display "the reading"
wait_for shows display "String 5 (A2): tune down, +7.9 cents" || fail display "the string"
shows display "Tuning: standard (E2 A2 D3 G3 B3 E4)   A4 = 440 Hz" || fail display "the header"
screen display | grep -qE '^ +\^$' || fail display "the needle"
screen display | grep -qF '|' || fail display "the centre of the scale"
sleep 1
[ "$(count display "Tuning:")" = 1 ] || fail display "drawn once, in place"
# (PipeWire's test server plays the tone a few thousandths of a hertz off at times, so the last
# digit may move between 110.50 and 110.51 here: the reading's line is counted, whatever it says.)
[ "$(screen display | grep -cE 'A2  110\.5[0-9] Hz' || true)" = 1 ] ||
  fail display "the reading drawn once, in place"
tmux resize-window -t display -x 40
wait_for shows display "standard  A4 = 440 Hz" || fail display "redrawn for 40 columns"
wait_for shows display "string 5 tune down" || fail display "the string at 40 columns"
[ "$(count display "A4 = 440 Hz")" = 1 ] || fail display "one display after the resize"
[ "$(widest display)" -le 40 ] || fail display "fits 40 columns"
tmux send-keys -t display q
wait_for shows display "exit=0" || fail display "q quits without Enter, status 0"
wait_for test -s "$dir/display.after" || fail display "settings after"
same_settings display || fail display "terminal settings restored after q"
grep -q $'\e\\[3[0-7]m' "$dir/display.out" || fail display "colours on a terminal that has them"

# Ctrl+C.
start interrupt 80 "sleep 0.3; $listen"
wait_for shows interrupt "110.50 Hz" || fail interrupt "the reading"
tmux send-keys -t interrupt C-c
wait_for shows interrupt "exit=0" || fail interrupt "Ctrl+C ends it with status 0"
wait_for test -s "$dir/interrupt.after" || fail interrupt "settings after"
same_settings interrupt || fail interrupt "terminal settings restored after Ctrl+C"

# Ctrl+\ (SIGQUIT): a way out like the others, the terminal as it was.
start sigquit 80 "sleep 0.3; $listen"
wait_for shows sigquit "110.50 Hz" || fail sigquit "the reading"
tmux send-keys -t sigquit 'C-\'
wait_for shows sigquit "exit=0" || fail sigquit "Ctrl+\\ ends it with status 0"
wait_for test -s "$dir/sigquit.after" || fail sigquit "settings after"
same_settings sigquit || fail sigquit "terminal settings restored after Ctrl+\\"

# Ctrl+S stops the terminal's output, and the redraws wait for it: SIGTERM still ends the
# program, and what restores the terminal reaches it.
start xoff 80 "sleep 0.3; sh -c 'echo \$\$ >$dir/xoff.pid; exec env $listen'"
wait_for shows xoff "110.50 Hz" || fail xoff "the reading"
tmux send-keys -t xoff C-s
sleep 1
kill -TERM "$(cat "$dir/xoff.pid")"
wait_for shows xoff "exit=0" || fail xoff "SIGTERM after Ctrl+S ends it with status 0"
wait_for test -s "$dir/xoff.after" || fail xoff "settings after"
same_settings xoff || fail xoff "terminal settings restored after Ctrl+S and SIGTERM"

# The reading lines into a pipe, the keys from the terminal: q and Ctrl+D still quit.
steady='^[0-9.]+ A2 110\.(49[5-9]|50[0-5]) '
for key in q C-d; do
  start "piped$key" 80 "sleep 0.3; $listen | cat >$dir/piped$key.lines"
  # (The first reading of a tone already sounding at the start is made on a window just begun,
  # and may be a few cents off: the key waits for a steady one. 110.5 Hz within the display's
  # 0.005, as PipeWire's test server plays it a few thousandths off at times.)
  wait_for grep -qE "$steady" "$dir/piped$key.lines" || fail "piped$key" "reading lines into the pipe"
  tmux send-keys -t "piped$key" "$key"
  wait_for shows "piped$key" "exit=0" || fail "piped$key" "$key quits with the readings in a pipe"
  wait_for test -s "$dir/piped$key.after" || fail "piped$key" "settings after"
  same_settings "piped$key" || fail "piped$key" "terminal settings restored after $key"
  grep -qE "$steady" "$dir/piped$key.lines" || fail "piped$key" "reading lines in the pipe"
done

# NO_COLOR: the same display without a colour.
start nocolour 80 "sleep 0.3; NO_COLOR=1 $listen"
wait_for shows nocolour "110.50 Hz" || fail nocolour "the reading"
tmux send-keys -t nocolour q
wait_for shows nocolour "exit=0" || fail nocolour "q quits"
if grep -q $'\e\\[3[0-7]m' "$dir/nocolour.out"; then fail nocolour "a colour despite NO_COLOR"; fi

# --strum: starts, shows the tone's offset (as a strum's row, or as the note where strums are not
# read), and q quits.
start strum 80 "sleep 0.3; $listen --strum"
wait_for shows strum "+7.9 cents" || fail strum "the offset with --strum"
shows strum "Tuning: standard (E2 A2 D3 G3 B3 E4)   A4 = 440 Hz" || fail strum "the header with --strum"
tmux send-keys -t strum q
wait_for shows strum "exit=0" || fail strum "q quits with --strum"
wait_for test -s "$dir/strum.after" || fail strum "settings after"
same_settings strum || fail strum "terminal settings restored after --strum"

# TERM=dumb: plain text, not one escape byte.
start dumb 80 "sleep 0.3; TERM=dumb $listen"
wait_for shows dumb "A2  110.50 Hz  +7.9 cents" || fail dumb "the reading on a dumb terminal"
shows dumb "string 5 tune down" || fail dumb "the string on a dumb terminal"
tmux send-keys -t dumb q
wait_for shows dumb "exit=0" || fail dumb "q quits on a dumb terminal"
if grep -q $'\e' "$dir/dumb.out"; then
  fail dumb "escape sequences on TERM=dumb: $(grep -ao $'\e[^a-zA-Z]*[a-zA-Z]' "$dir/dumb.out" | sort -u | head -5 | cat -v)"
fi

# Ctrl+Z in a shell with job control: the terminal is sane while stopped, and fg listens again.
tmux -f /dev/null new-session -d -s shell -x 80 -y 24 "env PS1='$ ' bash --norc --noprofile -i"
tmux send-keys -t shell "stty -g >$dir/shell.before; $listen" Enter
wait_for shows shell "110.50 Hz" || fail shell "the reading"
tmux send-keys -t shell C-z
wait_for shows shell "Stopped" || fail shell "Ctrl+Z stops it"
tmux send-keys -t shell "stty -g >$dir/shell.after" Enter
wait_for test -s "$dir/shell.after" || fail shell "settings while stopped"
same_settings shell || fail shell "terminal settings restored while stopped"
rm "$dir/shell.after"
tmux send-keys -t shell "clear; fg" Enter
wait_for shows shell "110.50 Hz" || fail shell "listening again after fg"
tmux send-keys -t shell q
# The shell's next command only once the program has gone: typed sooner, it could be read by the
# program as keys.
in_front() { test "$(tmux display-message -p -t "$1" '#{pane_current_command}')" = "$2"; }
wait_for in_front shell bash || fail shell "q after fg ends it"
tmux send-keys -t shell "echo exit=\$?; stty -g >$dir/shell.after" Enter
wait_for shows shell "exit=0" || fail shell "q after fg, status 0"
wait_for test -s "$dir/shell.after" || fail shell "settings after"
same_settings shell || fail shell "terminal settings restored after fg and q"
# The sound server dies under the display and comes back: the display says so, and listens again
# by itself. A private server of its own, so that the other tests keep theirs.
private=$(mktemp -d /tmp/guitar-listen-terminal-XXXXXX)
"$here/sound_server.sh" start "$private" $kind
export PULSE_SERVER=unix:$private/pulse/native
listen_source
start dies 80 "sleep 0.3; $(route_env "$private") $program"
wait_for shows dies "110.50 Hz" || fail dies "the reading"
"$here/sound_server.sh" kill "$private"
wait_for shows dies 'No sound comes in from "default": trying again' || fail dies "no sound comes in"
"$here/sound_server.sh" start "$private" $kind
listen_source
wait_for shows dies "110.50 Hz" || fail dies "listening again when the server is back"
tmux send-keys -t dies q
wait_for shows dies "exit=0" || fail dies "q quits, status 0"
echo "listen terminal test passed"
