#!/usr/bin/env bash
# Checks the interface's commands and events against the backend.
#
# Commands: every command a page calls exists in src/app/command_table.cpp and ui/README.md names it; every command
# of the table that no page calls is named in the README's section "## Commands no page calls" with who calls it
# instead. A command counts as called only when a page (a file of ui/src or ui/pill outside src/bridge and the
# tests) calls it: directly through `invoke`, or through the bridge's wrapper of it (an exported declaration of
# src/bridge whose body invokes the command) when the page uses that wrapper. A wrapper no page uses calls nothing.
#
# Events: every event the backend emits (a quoted name at an emit site, or an `*_EVENT` constant, under src/
# outside the tests) that no page hears is named in the README's section "## Events no page hears" with its
# reason. A page hears an event when it passes the quoted name to `listen`/`on`, quotes the name in a file that
# listens to a name held in a variable (a table of names), or uses the bridge's declaration that holds the name
# (an `EVENTS.KEY`, or another exported constant of src/bridge).
#
# Usage: scripts/check-ui-commands.sh [ROOT]   (default: the repository holding this script)
# Prints one line per fault and exits 1 when there is any.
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


def section(heading):
    # A section runs from its heading to the next heading of its level or above.
    m = re.search(r"^## " + re.escape(heading) + r"\n(.*?)(?=^##? |\Z)", readme, re.S | re.M)
    return m.group(1) if m else ""


called_elsewhere = set(re.findall(r"`([a-z0-9_]+)`", section("Commands no page calls")))
unheard_listed = set(re.findall(r'"([a-z0-9-]+)"', section("Events no page hears")))

# The answer type may itself be generic one level deep: invoke<ApiResponse<null>>('x', ...); `ask('x', ...)` is
# the bridge's invoke of a command whose answer has a schema.
invoke = re.compile(r"(?:invoke|(?<![A-Za-z0-9_])ask)(?:<(?:[^<>]|<[^<>]*>)*>)?\(\s*'([a-z0-9_]+)'")
listens_by_name = re.compile(r"\b(?:listen|on)(?:<(?:[^<>]|<[^<>]*>)*>)?\(\s*[a-z_]+\s*,")
listen_literal = re.compile(r"\b(?:listen|on)(?:<(?:[^<>]|<[^<>]*>)*>)?\(\s*'([a-z0-9-]+)'")
event_literal = re.compile(r"'([a-z][a-z0-9]*(?:-[a-z0-9]+)+)'")
declaration = re.compile(r"^export\s+(?:async\s+)?(?:const|function|let)\s+([A-Za-z_][A-Za-z0-9_]*)", re.M)
events_key = re.compile(r"^\s*([A-Z][A-Z0-9_]*):\s*'([a-z0-9-]+)'", re.M)
imports = re.compile(r"^import\s[^;]*;", re.M | re.S)
pill_quoted = re.compile(r"'([a-z][a-z0-9_]*_[a-z0-9_]+)'")


def sources():
    for folder in ("ui/src", "ui/pill"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("node_modules", "test")]
            for f in sorted(filenames):
                if f.endswith((".ts", ".tsx")) and ".test." not in f:
                    path = os.path.join(dirpath, f)
                    yield folder, os.path.relpath(path, root), open(path, encoding="utf-8").read()


# The bridge: each exported declaration owns the commands it invokes and the event names it holds.
bridge_dir = os.path.join("ui", "src", "bridge") + os.sep
owned_commands, owned_events, bridge_bodies, owner_file = {}, {}, {}, {}
pages = []
for folder, rel, text in sources():
    if not rel.startswith(bridge_dir):
        pages.append((folder, rel, imports.sub("", text)))
        continue
    starts = list(declaration.finditer(text))
    for i, m in enumerate(starts):
        body = text[m.start(): starts[i + 1].start() if i + 1 < len(starts) else len(text)]
        name = m.group(1)
        bridge_bodies[name] = body[m.end() - m.start():]
        owned_commands.setdefault(name, set()).update(invoke.findall(body))
        owner_file[name] = rel
        if name == "EVENTS":
            for key, event in events_key.findall(body):
                owned_events.setdefault("EVENTS." + key, set()).add(event)
        else:
            owned_events.setdefault(name, set()).update(event_literal.findall(body))

# A bridge declaration is used when a page names it, or when a used declaration of the bridge does.
used = set()
for _, _, text in pages:
    used |= {n for n in owned_commands if re.search(r"\b" + re.escape(n) + r"\b", text)}
    used |= {k for k in owned_events if k.startswith("EVENTS.") and re.search(r"\b" + re.escape(k) + r"\b", text)}
frontier = set(used)
while frontier:
    body = "".join(bridge_bodies.get(n, "") for n in frontier if not n.startswith("EVENTS."))
    new = {n for n in owned_commands if n not in used and re.search(r"\b" + re.escape(n) + r"\b", body)}
    new |= {k for k in owned_events if k.startswith("EVENTS.") and k not in used and re.search(r"\b" + re.escape(k) + r"\b", body)}
    used |= new
    frontier = new

faults = []
all_called, heard, callers = set(), set(), set()
for n in used:
    all_called |= owned_commands.get(n, set())
    callers |= {(c, owner_file[n]) for c in owned_commands.get(n, set())}
    heard |= owned_events.get(n, set())
for folder, rel, text in pages:
    called = set(invoke.findall(text))
    # The pill page picks some commands by a condition before it calls them.
    if folder == "ui/pill":
        called |= {q for q in pill_quoted.findall(text) if q.startswith(("overlay_", "set_overlay_"))}
    all_called |= called
    callers |= {(c, rel) for c in called}
    heard |= set(listen_literal.findall(text))
    # A page that listens through a table of names (name to what it says) hears every name it quotes.
    if listens_by_name.search(text):
        heard |= set(event_literal.findall(text))
    for command in sorted(called):
        if command not in table:
            faults.append(f"{rel}: calls `{command}`, which the command table does not have")
# A wrapper's command must exist whether or not a page uses the wrapper yet.
for n in sorted(owned_commands):
    for command in sorted(owned_commands[n]):
        if command not in table:
            faults.append(f"{owner_file[n]}: calls `{command}`, which the command table does not have")
for command, rel in sorted(callers):
    if command in table and command not in named:
        faults.append(f"{rel}: calls `{command}`, which ui/README.md does not name")

for command in table_order:
    if command not in all_called and command not in called_elsewhere:
        faults.append(f"`{command}` is in the command table, but no page calls it and ui/README.md does not say who does")

# The backend's events: quoted names at emit sites and the values of `*_EVENT` constants.
emit_line = re.compile(r"\bemit\w*\s*\(")
emitted_literal = re.compile(r'"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"')
event_constant = re.compile(r'\b[A-Z0-9_]*_EVENT[A-Z0-9_]*\s*(?:\{|=)\s*"([a-z0-9-]+)"')
emitted = set()
for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
    dirnames[:] = [d for d in dirnames if d != "tests"]
    for f in filenames:
        if not f.endswith((".cpp", ".hpp", ".h")) or f.endswith(("_test.cpp", "_test.hpp", "_test.h")):
            continue
        text = open(os.path.join(dirpath, f), encoding="utf-8").read()
        emitted |= set(event_constant.findall(text))
        # An emit call may spread its name over the next line.
        for m in emit_line.finditer(text):
            emitted |= set(emitted_literal.findall(text[m.end(): m.end() + 120].split(";")[0]))

for event in sorted(emitted - heard - unheard_listed):
    faults.append(f'"{event}" is emitted by the backend, but no page hears it and ui/README.md does not say why')

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
PY
