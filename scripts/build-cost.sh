#!/usr/bin/env bash
# Measures what a build and a test run cost, the same way every time:
#   scripts/build-cost.sh [BUILD_DIR]            a fresh ./test.sh in BUILD_DIR (default build-cost, emptied
#                                                first) with every compile recorded, then the report
#   scripts/build-cost.sh --report BUILD_DIR     the report on a build made that way before
# The report: compile CPU seconds (user + sys of every compile, by libraries and programs, tests and
# benchmarks), the wall time per unit from .ninja_log with the 20 slowest units, the wall time of each phase
# of ./test.sh and the test time per test binary. Pin it as CI would run it: taskset -c 0,1 scripts/build-cost.sh.
# Arguments after BUILD_DIR go to ctest through ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
report_only=0
if [ "${1:-}" = "--report" ]; then report_only=1; shift; fi
BUILD=${1:-build-cost}
[ $# -gt 0 ] && shift
BUILD=$(realpath -m "$BUILD")

if [ $report_only = 0 ]; then
  rm -rf "$BUILD"
  mkdir -p "$BUILD"
  status=0
  CORVANE_BUILD_DIR="$BUILD" CORVANE_COMPILE_LOG="$BUILD/compile-cost.log" ./test.sh "$@" || status=$?
  echo "build-cost: ./test.sh exited $status"
fi

[ -d "$BUILD" ] || { echo "build-cost: no build in $BUILD" >&2; exit 2; }
tests_json="$BUILD/ctest-tests.json"
ctest --test-dir "$BUILD" --show-only=json-v1 > "$tests_json" 2>/dev/null || echo '{}' > "$tests_json"

python3 - "$BUILD" <<'PY'
import json, os, sys, xml.etree.ElementTree as ET
build = sys.argv[1]

def kind(obj):
    o = obj.replace("\\", "/")
    if o.startswith("bench/") or "/bench/" in o:
        return "benchmarks"
    if "_tests.dir/" in o or "/tests/" in o:
        return "tests"
    return "libraries and programs"

print("== compile CPU (user + sys of every compile)")
log = os.path.join(build, "compile-cost.log")
cpu = {}
if os.path.exists(log):
    for line in open(log):
        parts = line.split(None, 2)
        if len(parts) == 3:
            cpu[parts[2].strip()] = float(parts[0])  # a unit compiled again counts once, at its last cost
    total = sum(cpu.values())
    by_kind = {}
    for obj, s in cpu.items():
        by_kind[kind(obj)] = by_kind.get(kind(obj), 0.0) + s
    print(f"  total {total:9.1f} s over {len(cpu)} compiles")
    for k in ("libraries and programs", "tests", "benchmarks"):
        s = by_kind.get(k, 0.0)
        print(f"  {k:24s} {s:9.1f} s  {100 * s / total if total else 0:5.1f} %")
else:
    print("  (no compile log: the build was not made through scripts/build-cost.sh)")

print("== wall time per unit (.ninja_log)")
units = {}
nl = os.path.join(build, ".ninja_log")
if os.path.exists(nl):
    for line in open(nl):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if len(f) >= 4 and f[3].endswith(".o"):
            units[f[3]] = (int(f[1]) - int(f[0])) / 1000.0  # the last build of an output wins
    if units:
        w = sorted(units.values())
        print(f"  {len(units)} units, wall sum {sum(w):.1f} s, median {w[len(w) // 2]:.1f} s, max {w[-1]:.1f} s")
        print("  the 20 slowest (wall s, CPU s, unit):")
        for obj, s in sorted(units.items(), key=lambda kv: -kv[1])[:20]:
            c = cpu.get(obj)
            print(f"    {s:7.1f} {c if c is not None else float('nan'):7.1f}  {obj}")

print("== phases of ./test.sh (wall)")
ph = os.path.join(build, "test-phases.txt")
if os.path.exists(ph):
    total = 0.0
    for line in open(ph):
        name, secs = line.split()
        total += float(secs)
        print(f"  {name:10s} {float(secs) / 60:6.1f} min")
    print(f"  {'total':10s} {total / 60:6.1f} min")

print("== test time per binary (sum of its tests; the longest test)")
try:
    tests = json.load(open(os.path.join(build, "ctest-tests.json"))).get("tests", [])
except ValueError:
    tests = []
binary_of = {}
limit_of = {}
for t in tests:
    for prop in t.get("properties", []):
        if prop.get("name") == "TIMEOUT":
            limit_of[t["name"]] = float(prop["value"])
    cmd = t.get("command") or []
    exe = next((a for a in cmd if "/" in a and "=" not in a and not a.endswith("/env")), cmd[0] if cmd else "?")
    binary_of[t["name"]] = os.path.basename(exe)
junit = os.path.join(build, "ctest-junit.xml")
if os.path.exists(junit):
    per = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        secs = float(case.get("time") or 0)
        b = binary_of.get(name, "?")
        n, s, top = per.get(b, (0, 0.0, ("", 0.0)))
        per[b] = (n + 1, s + secs, top if top[1] >= secs else (name, secs))
    close = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        limit = limit_of.get(case.get("name"))
        secs = float(case.get("time") or 0)
        if limit and secs > limit / 2:
            close.append((secs, limit, case.get("name")))
    for b, (n, s, top) in sorted(per.items(), key=lambda kv: -kv[1][1]):
        print(f"  {s:8.1f} s {n:5d} tests  {b:28s} longest {top[1]:6.1f} s {top[0]}")
    print("== tests over half of their time limit")
    for secs, limit, name in sorted(close, reverse=True):
        print(f"  {secs:7.1f} s of {limit:5.0f} s  {name}")
    if not close:
        print("  none")
else:
    print("  (no ctest-junit.xml in the build)")
PY
