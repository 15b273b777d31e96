#!/usr/bin/env bash
# A private sound server for the tests that listen to the tuner: PulseAudio, or PipeWire with its
# PulseAudio service and WirePlumber.
# Usage: sound_server.sh start DIR [pulseaudio|pipewire]   (pulseaudio when not given)
#        sound_server.sh stop|kill|pause|resume DIR
# kill ends the server at once (SIGKILL), pause and resume stop and continue it (SIGSTOP, SIGCONT).
# Its PulseAudio socket is DIR/pulse/native and, for PipeWire, its own socket DIR/pipewire-0. Its one
# sink, "tap", writes what it plays to the FIFO DIR/sink.fifo as 16-bit mono at 48 kHz, paced by
# the clock like a sound card: the samples a listener would hear. (A null sink's monitor is no such
# record: recorded with parec, it often missed the first millisecond or two of a stream that the
# sink itself played whole.)
# SOUND_SERVER_KEEPER_MS sets the latency of the silent stream that keeps the sink playing (10 ms
# when not set): on PipeWire the graph's quantum follows the smallest latency asked for, so 100
# leaves it at its default (1024 frames) unless a listener asks for less.
# With PIPEWIRE_ALSA_PLUGIN naming PipeWire's ALSA plugin (libasound_module_pcm_pipewire.so), a
# PipeWire server also writes DIR/alsa.conf: ALSA's configuration with "default" on that plugin,
# for ALSA_CONFIG_PATH.
set -euo pipefail
action=$1
dir=$2
kind=${3:-pulseaudio}
export XDG_RUNTIME_DIR=$dir
export PULSE_SERVER=unix:$dir/pulse/native
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
export PIPEWIRE_RUNTIME_DIR=$dir
unset ALSA_CONFIG_PATH

daemons() {
  for name in keeper pulseaudio pipewire-pulse wireplumber pipewire; do
    if [ -f "$dir/$name.pid" ]; then cat "$dir/$name.pid"; fi
  done
}

signal_all() {
  local pid
  for pid in $(daemons); do kill "-$1" "$pid" 2>/dev/null || true; done
}

stop() {
  [ -d "$dir" ] || return 0
  signal_all CONT
  if [ -f "$dir/pulseaudio.pid" ]; then pactl exit 2>/dev/null || true; fi
  signal_all TERM
  for _ in $(seq 50); do
    local alive=0 pid
    for pid in $(daemons); do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  signal_all KILL
  if [ -f "$dir/dbus.pid" ]; then kill "$(cat "$dir/dbus.pid")" 2>/dev/null || true; fi
  rm -rf "$dir"
}

# Starts a daemon in a session of its own, its pid in DIR/NAME.pid.
spawn() {
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

wait_for_pulse() {
  for _ in $(seq 100); do timeout 2 pactl info >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the sound server did not come up; its logs are in $dir" >&2
  return 1
}

start_pulseaudio() {
  # User mode, no configuration of the machine's; it warns when run as root and works.
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
    --log-target=file:"$dir/server.log" \
    --load="module-pipe-sink sink_name=tap file=$dir/sink.fifo format=s16le rate=48000 channels=1 use_system_clock_for_timing=yes" \
    --load="module-native-protocol-unix auth-anonymous=1" </dev/null >/dev/null 2>&1
  wait_for_pulse
  cp "$dir/pulse/pid" "$dir/pulseaudio.pid"
}

start_pipewire() {
  # WirePlumber wants a session bus; it leaves the machine's devices alone here, so that only the
  # test's sink exists (and a desktop's sound card is not taken from it).
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid >"$dir/dbus.pid"
  mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' >"$dir/config/wireplumber/main.lua.d/51-no-devices.lua"
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/51-no-devices.lua"
  export XDG_CONFIG_HOME=$dir/config
  # At level 3 PipeWire logs "client too slow" when its graph (mostly the test sink itself) falls
  # behind a cycle on a busy machine: the tests then know a gap in their recording for its own.
  spawn pipewire env PIPEWIRE_DEBUG=3 pipewire
  for _ in $(seq 100); do [ -S "$dir/pipewire-0" ] && break; sleep 0.05; done
  spawn wireplumber wireplumber
  spawn pipewire-pulse pipewire-pulse
  wait_for_pulse
  # The sink as on PulseAudio: PipeWire's pipe sink is paced by its graph's clock.
  pactl load-module module-pipe-sink sink_name=tap file="$dir/sink.fifo" format=s16le rate=48000 \
    channels=1 >/dev/null
  for _ in $(seq 100); do pactl list short sinks | grep -q tap && break; sleep 0.05; done
  pactl set-default-sink tap
  if [ -n "${PIPEWIRE_ALSA_PLUGIN:-}" ]; then
    {
      cat /usr/share/alsa/alsa.conf
      echo "pcm_type.pipewire { lib \"$PIPEWIRE_ALSA_PLUGIN\" }"
      echo 'pcm.!default { type pipewire }'
    } >"$dir/alsa.conf"
  fi
}

case $action in
  start)
    stop
    mkdir -p "$dir"
    chmod 700 "$dir"
    echo "$kind" >"$dir/kind"
    "start_$kind"
    # An idle sink sits at a long latency: keep a silent low-latency stream playing so that a new
    # stream starts as it would on a desktop, and so that the FIFO always has data flowing.
    spawn keeper pacat --raw --rate=48000 --channels=1 --format=s16le \
      --latency-msec="${SOUND_SERVER_KEEPER_MS:-10}" /dev/zero
    sleep 2.5
    ;;
  stop) stop ;;
  kill) signal_all KILL ;;
  pause) signal_all STOP ;;
  resume) signal_all CONT ;;
  *)
    echo "usage: $0 start|stop|kill|pause|resume DIR [pulseaudio|pipewire]" >&2
    exit 2
    ;;
esac
