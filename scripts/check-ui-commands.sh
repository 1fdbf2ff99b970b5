#!/usr/bin/env bash
# Checks the interface's commands against the command table: every command a page calls (a quoted name handed to
# `invoke`, or a quoted command name in the pill page) exists in src/app/command_table.cpp, and ui/README.md
# names it, so the README's list of places and their commands stays true; and every command of the table that no
# page calls is named in the README's section "## Commands no page calls" with who calls it instead.
#
# Usage: scripts/check-ui-commands.sh [ROOT]   (default: the repository holding this script)
# Prints one line per fault ("ui/src/bridge/commands.ts: calls `x`, which the command table does not have",
# "`y` is in the command table, but no page calls it and ui/README.md does not say who does") and exits 1 when
# there is any.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
exec /usr/bin/python3 - "$root" <<'PY'
import os, re, sys

root = sys.argv[1]
table_text = open(os.path.join(root, "src/app/command_table.cpp"), encoding="utf-8").read()
table_order = re.findall(r'\{"([a-z0-9_]+)",\s*\d+,\s*(?:Task|Immediate)\}', table_text)
table = set(table_order)
readme = open(os.path.join(root, "ui/README.md"), encoding="utf-8").read()
named = set(re.findall(r"`([a-z0-9_]+)`", readme))
# The section that lists the commands no page calls runs from its heading to the next heading of its level or above.
elsewhere_section = re.search(r"^## Commands no page calls\n(.*?)(?=^##? |\Z)", readme, re.S | re.M)
called_elsewhere = set(re.findall(r"`([a-z0-9_]+)`", elsewhere_section.group(1))) if elsewhere_section else set()

faults = []
# The answer type may itself be generic one level deep: invoke<ApiResponse<null>>('x', ...).
invoke = re.compile(r"invoke(?:<(?:[^<>]|<[^<>]*>)*>)?\(\s*'([a-z0-9_]+)'")
all_called = set()
quoted = re.compile(r"'([a-z][a-z0-9_]*_[a-z0-9_]+)'")
for folder in ("ui/src", "ui/pill"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames[:] = [d for d in dirnames if d != "node_modules"]
        for f in sorted(filenames):
            if not f.endswith((".ts", ".tsx")) or ".test." in f or dirpath.endswith(os.sep + "test"):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root)
            text = open(path, encoding="utf-8").read()
            called = set(invoke.findall(text))
            all_called |= called
            # The pill page picks some commands by a condition before it calls them.
            if folder == "ui/pill":
                called |= {q for q in quoted.findall(text) if q.startswith(("overlay_", "set_overlay_"))}
                all_called |= called
            for command in sorted(called):
                if command not in table:
                    faults.append(f"{rel}: calls `{command}`, which the command table does not have")
                elif command not in named:
                    faults.append(f"{rel}: calls `{command}`, which ui/README.md does not name")

for command in table_order:
    if command not in all_called and command not in called_elsewhere:
        faults.append(f"`{command}` is in the command table, but no page calls it and ui/README.md does not say who does")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
PY
