#!/usr/bin/env bash
# The interface command check on a small tree: it passes when every called command is in the table and the
# README and every uncalled one is listed with its caller, and names the file and the command when one is missing;
# a bridge wrapper counts only when a page uses it; an emitted event no page hears needs its reason in the README.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/check-ui-commands.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
failures=0
mkdir -p "$tree/src/app" "$tree/src/rec" "$tree/ui/src/bridge" "$tree/ui/src/places" "$tree/ui/pill"
printf '%s\n' '{"is_recording", 1, Task},' '{"get_transcription_status", 1, Immediate},' '{"overlay_stop_recording", 33, Task},' \
  > "$tree/src/app/command_table.cpp"
printf '%s\n' "export const a = () => invoke<boolean>('is_recording');" > "$tree/ui/src/bridge/commands.ts"
printf '%s\n' "import { a } from '../bridge/commands';" "a();" "on(EVENTS.STARTED, f);" > "$tree/ui/src/places/Place.tsx"
printf '%s\n' "export const EVENTS = {" "  STARTED: 'recording-started'," "  STOPPED: 'recording-stopped'," "};" \
  > "$tree/ui/src/bridge/events.ts"
printf '%s\n' 'shell.emit("recording-started", p);' 'inline constexpr std::string_view STOPPED_EVENT = "recording-stopped";' \
  > "$tree/src/rec/road.cpp"
printf '%s\n' "const c = paused ? 'overlay_stop_recording' : 'x'; corvane.invoke(c);" > "$tree/ui/pill/main.ts"
printf '%s\n' "# ui" '- meetings: `is_recording`' '- pill: `overlay_stop_recording`' '' '## Commands no page calls' \
  '- `get_transcription_status`: the tray' '' '## Events no page hears' '- "recording-stopped": the pill hides' \
  > "$tree/ui/README.md"

expect() {  # expect pass|fail NAME [TEXT]
  local want="$1" name="$2" out rc=0
  out="$(bash "$check" "$tree" 2>&1)" || rc=$?
  if { [ "$want" = pass ] && [ "$rc" -ne 0 ]; } || { [ "$want" = fail ] && { [ "$rc" -ne 1 ] || ! grep -qF -- "$3" <<<"$out"; }; }; then
    echo "FAIL $name (exit $rc):"; echo "$out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

expect pass "every called command is in the table and the README"
printf '%s\n' "export const b = () => invoke<null>('is_recordnig');" >> "$tree/ui/src/bridge/commands.ts"
expect fail "a misspelled command" 'ui/src/bridge/commands.ts: calls `is_recordnig`, which the command table does not have'
sed -i '$d' "$tree/ui/src/bridge/commands.ts"
printf '%s\n' "export const k = () => ask('is_recordnig', { a: 1 });" >> "$tree/ui/src/bridge/commands.ts"
expect fail "a misspelled command asked for its typed answer" 'ui/src/bridge/commands.ts: calls `is_recordnig`, which the command table does not have'
sed -i '$d' "$tree/ui/src/bridge/commands.ts"
sed -i '/overlay_stop_recording/d' "$tree/ui/README.md"
expect fail "a command the README does not name" 'ui/pill/main.ts: calls `overlay_stop_recording`, which ui/README.md does not name'
printf '%s\n' '- pill: `overlay_stop_recording`' >> "$tree/ui/README.md"
expect pass "the pill's command named again"
printf '%s\n' "export const n = () => invoke<Answer<null>>('get_transcription_status');" >> "$tree/ui/src/bridge/commands.ts"
printf '%s\n' '{"api_save_custom_openai_config", 12, Task},' >> "$tree/src/app/command_table.cpp"
printf '%s\n' "export const s = () => invoke<Answer<null>>('api_save_custom_openai_config');" >> "$tree/ui/src/bridge/commands.ts"
printf '%s\n' "s();" >> "$tree/ui/src/places/Place.tsx"
expect fail "a call with a generic answer type is checked" 'ui/src/bridge/commands.ts: calls `api_save_custom_openai_config`, which ui/README.md does not name'
sed -i '$d' "$tree/ui/src/bridge/commands.ts"
sed -i '$d' "$tree/ui/src/places/Place.tsx"
expect fail "a command no page calls and the README does not place" '`api_save_custom_openai_config` is in the command table, but no page calls it and ui/README.md does not say who does'
printf '%s\n' '# Elsewhere' '- `api_save_custom_openai_config` is named, but outside the section' >> "$tree/ui/README.md"
expect fail "a command named outside the section" '`api_save_custom_openai_config` is in the command table'
printf '%s\n' "export const u = () => invoke<null>('api_save_custom_openai_config');" >> "$tree/ui/src/bridge/commands.ts"
expect fail "a wrapper no page uses calls nothing" '`api_save_custom_openai_config` is in the command table'
printf '%s\n' "u();" >> "$tree/ui/src/places/Place.tsx"
expect pass "the wrapper used by a page"
sed -i '/recording-stopped/d' "$tree/ui/README.md"
expect fail "an emitted event no page hears and the README does not explain" '"recording-stopped" is emitted by the backend, but no page hears it'
printf '%s\n' "on(EVENTS.STOPPED, g);" >> "$tree/ui/src/places/Place.tsx"
expect pass "the event heard through its bridge key"
printf '%s\n' 'emit_to(PILL,' '  "pill-hidden", nullptr);' >> "$tree/src/rec/road.cpp"
expect fail "an emit whose name is on the next line" '"pill-hidden" is emitted by the backend'
printf '%s\n' "listen('pill-hidden', h);" >> "$tree/ui/pill/main.ts"
expect pass "the event heard by its quoted name"
printf '%s\n' 'emit("speech-detected", p);' >> "$tree/src/rec/road.cpp"
printf '%s\n' "const SAID = { 'speech-detected': say };" "for (const [name, f] of Object.entries(SAID)) listen(name, f);" \
  > "$tree/ui/src/places/Said.ts"
expect pass "an event heard through a table of names"
[ "$failures" -eq 0 ]
