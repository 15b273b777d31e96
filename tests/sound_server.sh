#!/usr/bin/env bash
# A private PulseAudio server for the tests that listen to the tuner.
# Usage: sound_server.sh start|stop DIR
# Its socket is DIR/pulse/native. Its one sink, "tap", writes what it plays to the FIFO
# DIR/sink.fifo as 16-bit mono at 48 kHz, paced by the clock like a sound card: the samples a
# listener would hear. (A null sink's monitor is no such record: recorded with parec, it often
# missed the first millisecond or two of a stream that the sink itself played whole.)
set -euo pipefail
action=$1
dir=$2
export XDG_RUNTIME_DIR=$dir
export PULSE_SERVER=unix:$dir/pulse/native

stop() {
  if [ -f "$dir/keeper.pid" ]; then kill "$(cat "$dir/keeper.pid")" 2>/dev/null || true; fi
  pactl exit 2>/dev/null || true
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 || break; sleep 0.1; done
  rm -rf "$dir"
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    chmod 700 "$dir"
    # User mode, no configuration of the machine's; it warns when run as root and works.
    pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
      --log-target=file:"$dir/server.log" \
      --load="module-pipe-sink sink_name=tap file=$dir/sink.fifo format=s16le rate=48000 channels=1 use_system_clock_for_timing=yes" \
      --load="module-native-protocol-unix auth-anonymous=1" </dev/null >/dev/null 2>&1
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null
    # An idle sink sits at a long latency: keep a silent low-latency stream playing so that a new
    # stream starts as it would on a desktop, and so that the FIFO always has data flowing.
    setsid pacat --raw --rate=48000 --channels=1 --format=s16le --latency-msec=10 /dev/zero \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/keeper.pid"
    sleep 2.5
    ;;
  stop)
    stop
    ;;
esac
