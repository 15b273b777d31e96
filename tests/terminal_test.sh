#!/usr/bin/env bash
# The real program in a real terminal (tmux): the prompt is on screen before the number is typed,
# "c" blanks the screen and "i" draws the help screen again from the top; a terminal that cannot
# clear (TERM=dumb) gets no escape bytes.
# Usage: terminal_test.sh program
set -euo pipefail
program=$(realpath "$1")
dir=$(mktemp -d)
sock="$dir/tmux"
tmux() { command tmux -S "$sock" "$@"; }
cleanup() { tmux kill-server 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

screen() { tmux capture-pane -p -t tuner; }
fail() { echo "FAIL: $1"; echo "--- screen:"; screen; exit 1; }
# Waits up to 10 s until the screen satisfies the check given as arguments.
wait_for() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
shows() { screen | grep -qF -- "$1"; }
blank() { [ -z "$(screen | tr -d ' \n')" ]; }
top_line_is() { [ "$(screen | head -n 1)" = "$1" ]; }

# Each window stays open after the program ends, to show its exit status.
tmux -f /dev/null new-session -d -s tuner -x 100 -y 40 "$program; echo exit=\$?; sleep 30"

wait_for shows " c - clear screen" || fail "help screen at start"
top_line_is "Guitar tuner" || fail "help screen starts at the top"

tmux send-keys -t tuner c Enter
wait_for blank || fail "c leaves a blank screen"

tmux send-keys -t tuner i Enter
wait_for shows " q - quit application" || fail "i shows the help screen"
top_line_is "Guitar tuner" || fail "i draws from the top"

tmux send-keys -t tuner t Enter
wait_for shows "Enter note interval (milliseconds) .." || fail "prompt on screen before the number"
tmux send-keys -t tuner 25 Enter
wait_for shows "Note interval set to: 25 ms" || fail "interval set"

tmux send-keys -t tuner q Enter
wait_for shows "exit=0" || fail "q ends the program with status 0"
tmux kill-session -t tuner

# A terminal type that terminfo does not know still gets a blank screen.
tmux -f /dev/null new-session -d -s tuner -x 100 -y 40 "TERM=no-such-terminal $program; sleep 30"
wait_for shows " c - clear screen" || fail "help screen at start, unknown terminal"
tmux send-keys -t tuner c Enter
wait_for blank || fail "c leaves a blank screen on an unknown terminal"
tmux send-keys -t tuner i Enter
wait_for shows " q - quit application" || fail "i shows the help screen, unknown terminal"
top_line_is "Guitar tuner" || fail "i draws from the top on an unknown terminal"
tmux kill-session -t tuner

# A terminal that terminfo knows cannot clear gets nothing for "c" and "i": escape bytes would
# show there as text. Everything written to the terminal goes to a file; the window waits for a
# first Enter so that the pipe is there before the program starts.
log=$dir/dumb.log
tmux -f /dev/null new-session -d -s tuner -x 100 -y 40 "read _; TERM=dumb $program; sleep 30"
tmux pipe-pane -t tuner "cat >$log"
tmux send-keys -t tuner Enter
wait_for shows " c - clear screen" || fail "help screen at start, dumb terminal"
tmux send-keys -t tuner c Enter i Enter q Enter
logged_twice() { [ "$(grep -c " q - quit application" "$log")" -eq 2 ]; }
wait_for logged_twice || fail "i shows the help screen again, dumb terminal"
if grep -q $'\x1b' "$log"; then
  fail "escape bytes written to a dumb terminal: $(od -c "$log" | grep -m 3 033)"
fi
echo "terminal test passed"
