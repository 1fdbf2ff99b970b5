#!/usr/bin/env bash
# Runs a command with the services that the tests need, each in its own runtime folder, and stops them after:
#   - a PulseAudio daemon with two null sinks (rec_sink for the system side, mic_sink behind the virtual
#     microphone "virtmic"), reachable through PULSE_SERVER;
#   - an Xvfb display, reachable through DISPLAY.
# A service that cannot start is reported and left out; the tests that need it then skip themselves.
set -u
RUNTIME=$(mktemp -d /tmp/corvane-test-services.XXXXXX)
chmod 700 "$RUNTIME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$RUNTIME"
}
trap cleanup EXIT

if command -v pulseaudio >/dev/null 2>&1; then
  mkdir -p "$RUNTIME/pulse-runtime" "$RUNTIME/pulse-home" && chmod 700 "$RUNTIME/pulse-runtime"
  XDG_RUNTIME_DIR="$RUNTIME/pulse-runtime" HOME="$RUNTIME/pulse-home" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
      -L "module-native-protocol-unix socket=$RUNTIME/pulse-runtime/native auth-anonymous=1" \
      -L "module-null-sink sink_name=rec_sink" -L "module-null-sink sink_name=mic_sink" \
      -L "module-remap-source source_name=virtmic master=mic_sink.monitor" \
      >"$RUNTIME/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$RUNTIME/pulse-runtime/native" ] && break; sleep 0.1; done
  if [ -S "$RUNTIME/pulse-runtime/native" ]; then
    export PULSE_SERVER="unix:$RUNTIME/pulse-runtime/native"
    export CORVANE_TEST_PULSE=1
  else
    echo "test-services: PulseAudio did not start; audio tests will skip" >&2
  fi
fi

if command -v Xvfb >/dev/null 2>&1; then
  # Xvfb picks a free display itself and writes its number once it accepts connections: two runs on one machine
  # that probed for a free number at the same moment would otherwise share one display, and lose it when the
  # first run ends.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$RUNTIME/xvfb.display" >"$RUNTIME/xvfb.log" 2>&1 &
  pids+=($!)
  n=""
  for _ in $(seq 100); do
    n=$(tr -dc '0-9' <"$RUNTIME/xvfb.display")
    [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ]; then
    export DISPLAY=":$n"
    export CORVANE_TEST_DISPLAY=1
  else
    echo "test-services: Xvfb did not start; window tests will skip" >&2
  fi
fi

"$@"
