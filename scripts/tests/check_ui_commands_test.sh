#!/usr/bin/env bash
# The interface command check on a small tree: it passes when every called command is in the table and the
# README and every uncalled one is listed with its caller, and names the file and the command when one is missing.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/check-ui-commands.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
failures=0
mkdir -p "$tree/src/app" "$tree/ui/src/bridge" "$tree/ui/pill"
printf '%s\n' '{"is_recording", 1, Task},' '{"get_transcription_status", 1, Immediate},' '{"overlay_stop_recording", 33, Task},' \
  > "$tree/src/app/command_table.cpp"
printf '%s\n' "export const a = () => invoke<boolean>('is_recording');" > "$tree/ui/src/bridge/commands.ts"
printf '%s\n' "const c = paused ? 'overlay_stop_recording' : 'x'; corvane.invoke(c);" > "$tree/ui/pill/main.ts"
printf '%s\n' "# ui" '- meetings: `is_recording`' '- pill: `overlay_stop_recording`' '' '## Commands no page calls' \
  '- `get_transcription_status`: the tray' > "$tree/ui/README.md"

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
sed -i '/overlay_stop_recording/d' "$tree/ui/README.md"
expect fail "a command the README does not name" 'ui/pill/main.ts: calls `overlay_stop_recording`, which ui/README.md does not name'
printf '%s\n' '- pill: `overlay_stop_recording`' >> "$tree/ui/README.md"
expect pass "the pill's command named again"
printf '%s\n' "export const n = () => invoke<Answer<null>>('get_transcription_status');" >> "$tree/ui/src/bridge/commands.ts"
printf '%s\n' '{"api_save_custom_openai_config", 12, Task},' >> "$tree/src/app/command_table.cpp"
printf '%s\n' "export const s = () => invoke<Answer<null>>('api_save_custom_openai_config');" >> "$tree/ui/src/bridge/commands.ts"
expect fail "a call with a generic answer type is checked" 'ui/src/bridge/commands.ts: calls `api_save_custom_openai_config`, which ui/README.md does not name'
sed -i '$d' "$tree/ui/src/bridge/commands.ts"
expect fail "a command no page calls and the README does not place" '`api_save_custom_openai_config` is in the command table, but no page calls it and ui/README.md does not say who does'
printf '%s\n' '# Elsewhere' '- `api_save_custom_openai_config` is named, but outside the section' >> "$tree/ui/README.md"
expect fail "a command named outside the section" '`api_save_custom_openai_config` is in the command table'
[ "$failures" -eq 0 ]
