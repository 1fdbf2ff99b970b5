#!/usr/bin/env bash
# Checks that no include runs up the layers: a file may include headers of its own folder and of the folders
# below it, never of a folder above. The order is the one the design's layout gives, from the ground up; folders
# on one line are peers and may include each other. Tests (any tests/ folder) and bench/ are not checked.
#
# Usage: scripts/check-layers.sh [ROOT]   (default: the repository holding this script)
# Prints one line per upward include ("file:line: includes "header" of <folder>, above <own folder>") and exits 1
# when there is any; a source folder missing from the order below is reported the same way, so a new area is
# placed before it builds on anything.
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
exec /usr/bin/python3 - "$root" <<'PY'
import os, re, sys

# From the ground up. Folder names are those under src/, or top-level folders where marked with a slash.
LAYERS = [
    "util",
    "shell net config",
    "speech",
    "database",
    "audio",
    "whisper_engine parakeet_engine",
    "transcription",
    "finalize",
    "/diarize_core",
    "diarization",
    "jobs import retranscription recordings summary llm api gateway notifications detection analytics desktop"
    " /notifications_panel",
    "app src /llama_helper",
]
# Folders that stand apart: they may include only their own headers.
ISLANDS = {"/cli"}
TOP_LEVEL = [name[1:] for line in LAYERS for name in line.split() if name.startswith("/")] + [
    name[1:] for name in ISLANDS]

rank = {}
for level, line in enumerate(LAYERS):
    for name in line.split():
        rank[name] = level

root = os.path.abspath(sys.argv[1])
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

def folder_of(rel):
    """The layer name of a repository-relative path: 'audio', '/cli', 'src' for files directly in src/."""
    parts = rel.split("/")
    if parts[0] == "src":
        return "src" if len(parts) == 2 else parts[1]
    return "/" + parts[0]

def checked(rel):
    parts = rel.split("/")
    return rel.endswith(SOURCE) and "tests" not in parts[:-1] and parts[0] != "bench"

def resolve(rel, header, quoted):
    """The repository-relative file an include names, or None for a header from outside the repository."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(rel), header))
    candidates += [os.path.join("src", header), header]
    for c in candidates:
        c = os.path.normpath(c)
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c
    return None

files = []
for top in ["src"] + TOP_LEVEL:
    base = os.path.join(root, top)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        for name in sorted(filenames):
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if checked(rel):
                files.append(rel)

problems = []
unplaced = set()
for rel in files:
    own = folder_of(rel)
    if own not in rank and own not in ISLANDS:
        unplaced.add(own)
        continue
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(rel, m.group(2), m.group(1) == '"')
            if target is None:
                continue
            other = folder_of(target)
            if other == own:
                continue
            shown = f'{m.group(1)}{m.group(2)}{">" if m.group(1) == "<" else chr(34)}'
            if own in ISLANDS:
                problems.append(f"{rel}:{number}: includes {shown} of {other.lstrip('/')}, "
                                f"but {own.lstrip('/')} includes only its own headers")
            elif other in ISLANDS or other not in rank:
                problems.append(f"{rel}:{number}: includes {shown} of {other.lstrip('/')}, "
                                f"which {own.lstrip('/')} may not include")
            elif rank[other] > rank[own]:
                problems.append(f"{rel}:{number}: includes {shown} of {other.lstrip('/')}, "
                                f"above {own.lstrip('/')}")

for folder in sorted(unplaced):
    problems.append(f"{folder.lstrip('/')}: folder not in the layer order of scripts/check-layers.sh")
for p in problems:
    print(p)
if problems:
    print(f"check-layers: {len(problems)} upward include(s) or unplaced folder(s)")
    sys.exit(1)
print(f"check-layers: {len(files)} files, no upward include")
PY
